# Sweeps on the workers of a future plan.

plan_case <- function(m = 60, k = 4, steps = 12) {
  set.seed(17)
  list(sets = data.frame(threshold = c(0.7, 0.9, 1.1), G = c(1, 0.9, 1.1)),
       U0 = matrix(rnorm(m * k, 0, 0.2), m, k), Ic = rnorm(m, 0.5, 0.3),
       W = neighbour_weights(matrix(runif(2 * m), m), radius = 0.2, p = 0.2, scale = 8),
       Anc = matrix(rep(seq(0, 1.3, length.out = steps), each = m) + rnorm(m * steps, 0, 0.2), m, steps),
       steps = steps)
}

plan_sweep <- function(cs, ...)
  simulate_sweep(cs$sets, cs$U0, cs$Ic, W = cs$W, Anc = cs$Anc, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                 Rc = 0.1, steps = cs$steps, progress = FALSE, ...)

test_that("a sweep runs on the workers of a future plan, each set as in one process", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not(identical(Sys.getenv("NOT_CRAN"), "true"), "multisession workers are new R processes")
  cs <- plan_case()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  here <- plan_sweep(cs)
  expect_identical(here$workers, 0L)
  future::plan(future::multisession, workers = 2)
  # a set run in this process would fail: the sets run on the plan's workers
  ns <- asNamespace("morvelan")
  # (set by set, or side by side in one run)
  suppressMessages(trace(".sweep_run", quote(stop("ran in this process")), where = ns, print = FALSE))
  on.exit(suppressMessages(untrace(".sweep_run", where = ns)), add = TRUE, after = FALSE)
  suppressMessages(trace(".sweep_together", quote(stop("ran in this process")), where = ns, print = FALSE))
  on.exit(suppressMessages(untrace(".sweep_together", where = ns)), add = TRUE, after = FALSE)
  sw <- plan_sweep(cs)
  expect_identical(sw$workers, 2L)
  expect_identical(lapply(sw$runs, run_data), lapply(here$runs, run_data))
  expect_identical(sw$outcome, here$outcome)
  expect_true(any(grepl("on 2 workers", capture.output(print(sw)))))
  # a set's error comes back as in one process, naming the set
  # (finite anchors drive a level to -Inf, where a rate of 0 keeps it)
  bad <- cs
  bad$Anc[4, 1:2] <- c(-1.7e308, 1.7e308)
  bad$W <- NULL
  bad$sets <- data.frame(Rb = c(0, 0.5, 0), threshold = 2)
  expect_error(plan_sweep(bad, check_na = TRUE),
               "^set 2: the level of individual 4 in repetition 1 became NaN in step 3$")
  # without a plan of several workers the sets run here
  future::plan(future::sequential)
  expect_error(plan_sweep(cs), "ran in this process")
})
