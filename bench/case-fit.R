# A fit of the threshold and G to a curve of 1500 individuals, 40
# repetitions and 50 steps (from a start 20 % off, with its profiles),
# against the plain loop of simulate_population() calls an R user would
# write for as many evaluations, each call on the same inputs with its own
# checks. Both on the default threads. The row gives the fit's time and its
# evaluations per second; the ratio is that rate against the loop's.
m <- 1500L; k <- 40L; steps <- 50L
set.seed(24)
xy <- matrix(runif(2 * m), m)
fixed <- list(U0 = matrix(rnorm(m * k, 0, 0.1), m, k), Ic = rnorm(m, 0.5, 0.3),
              W = neighbour_weights(xy, radius = 0.06, p = 0.1, scale = 15),
              Anc = matrix(rep(seq(0.3, 1.5, length.out = steps), each = m) + rnorm(m * steps, 0, 0.3), m, steps),
              Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.8)
share_curve <- function(r) rowMeans(sweep(apply(r$counts, 2L, cumsum), 2L, r$switched0, `+`) / r$m)
run_at <- function(threshold, G)
  do.call(simulate_population, c(fixed, list(threshold = threshold, G = G, steps = steps, progress = FALSE)))
observed <- share_curve(run_at(1, 0.9))
fit <- function()
  do.call(fit_population, c(list(observed, start = c(threshold = 1.2, G = 1.08),
                                 lower = c(threshold = 0.5, G = 0.5), upper = c(threshold = 1.5, G = 1.5)), fixed))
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
