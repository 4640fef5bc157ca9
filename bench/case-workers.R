# Workers that pay for themselves. Two rows:
#
# - A fit (the case of case-fit.R) under plan(multisession, workers = 3)
#   against the same fit in one process on the same total threads (each
#   worker takes its share of the machine: a third of this process's
#   default). The ratio is the one process's time over the plan's: at
#   least 1 is the goal (rounds too small for the trip stay here).
# - A sweep of 12 sets of 50,000 individuals x 16 repetitions x 100 steps
#   on 3 workers of a cluster against 1 worker, each worker on the same
#   threads: at least 2.5 is the goal.
#
# Both sides agree when their results are identical.
if (requireNamespace("future", quietly = TRUE)) {
  fc <- fit_bench_case()
  m <- fc$m; k <- fc$k; steps <- fc$steps
  fit <- fc$fit
  per_worker <- max(1L, default_threads() %/% 3L)
  total <- 3L * per_worker
  old <- future::plan(future::multisession, workers = 3)
  on_plan <- fit()
  t_plan <- best_time(fit, 3L)
  future::plan(future::sequential)
  here <- fit(threads = total)
  t_here <- best_time(function() fit(threads = total), 3L)
  future::plan(old)
  same <- c("coefficients", "value", "curve", "evaluations", "profile_evaluations")
  add_row(sprintf("fit m=%d k=%d T=%d on plan(multisession, workers = 3), %d threads each (%d of %d rounds there)",
                  m, k, steps, per_worker, on_plan$rounds_on_workers, on_plan$rounds),
          t_plan, sprintf("one process, %d threads", total), t_here, identical(on_plan[same], here[same]))
}

local({
  m <- 50000L; k <- 16L; steps <- 100L
  set.seed(5)
  xy <- matrix(runif(2 * m), m)
  W <- neighbour_weights(xy, radius = 0.008, p = 0.1, scale = 15)
  U0 <- matrix(rnorm(m * k, 0, 0.1), m, k)
  Ic <- rnorm(m, 0.5, 0.3)
  Anc <- matrix(rep(seq(0.3, 1.5, length.out = steps), each = m) + rnorm(m * steps, 0, 0.3), m, steps)
  sets <- expand.grid(threshold = c(0.8, 0.9, 1, 1.1), G = c(0.9, 1, 1.1))
  thr <- max(1L, default_threads() %/% 3L)
  sweep_on <- function(cl)
    simulate_sweep(sets, U0, Ic, W = W, Anc = Anc, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.1,
                   steps = steps, threads = thr, progress = FALSE, cl = cl)
  cl3 <- parallel::makePSOCKcluster(3L)
  cl1 <- parallel::makePSOCKcluster(1L)
  on.exit({
    parallel::stopCluster(cl3)
    parallel::stopCluster(cl1)
  })
  a <- sweep_on(cl3)
  b <- sweep_on(cl1)
  agree <- identical(a$outcome, b$outcome) &&
    all(vapply(seq_along(a$runs), function(i) identical(a$runs[[i]]$U, b$runs[[i]]$U), TRUE))
  t3 <- best_time(function() sweep_on(cl3), 3L)
  t1 <- best_time(function() sweep_on(cl1), 3L)
  add_row(sprintf("sweep of 12 sets, m=%d k=%d T=%d, 3 workers of %d threads", m, k, steps, thr),
          t3, sprintf("1 worker of %d threads", thr), t1, agree)
})
