# A fit of the threshold and G to a curve of 1500 individuals, 40
# repetitions and 50 steps (from a start 20 % off, with its profiles),
# against the plain loop of simulate_population() calls an R user would
# write for as many evaluations, each call on the same inputs with its own
# checks. Both on the default threads. The row gives the fit's time and its
# evaluations per second; the ratio is that rate against the loop's.
fc <- fit_bench_case()
m <- fc$m; k <- fc$k; steps <- fc$steps
observed <- fc$observed
share_curve <- fc$curve
run_at <- fc$run_at
fit <- function() fc$fit()
f <- fit()
n <- f$evaluations + f$profile_evaluations
# the loop: as many runs, over the profiles' parameter values
pts <- rbind(cbind(f$profiles$threshold$value, coef(f)[["G"]]),
             cbind(coef(f)[["threshold"]], f$profiles$G$value))
pts <- pts[rep_len(seq_len(nrow(pts)), n), , drop = FALSE]
loop <- function() for (i in seq_len(n)) sum((observed - share_curve(run_at(pts[i, 1], pts[i, 2])))^2)
agree <- identical(sum((observed - share_curve(run_at(coef(f)[[1]], coef(f)[[2]])))^2), f$value)
t_fit <- best_time(fit, 3L)
t_loop <- best_time(loop, 3L)
add_row(sprintf("fit of threshold and G, m=%d k=%d T=%d: %d evaluations in %.2f s, %.0f per s",
                m, k, steps, n, t_fit, n / t_fit),
        t_fit, sprintf("loop of %d simulate_population()", n), t_loop, agree)
