# One progress bar per sweep on workers, moved as the sets come back,
# through progressr.

progress_case <- function(m = 200, k = 3, steps = 8) {
  set.seed(8)
  list(sets = data.frame(threshold = c(0.8, 0.9, 1, 1.1, 1.2)), U0 = matrix(rnorm(m * k, 0, 0.2), m, k),
       Ic = rnorm(m, 0.5, 0.3), steps = steps)
}

progress_sweep <- function(cs, ...)
  simulate_sweep(cs$sets, cs$U0, cs$Ic, Anc = 0.8, Ra = 0.3, Rb = 0.5, Rc = 0.1, steps = cs$steps,
                 threads = 1L, ...)

# The progress conditions of expr, by type, and the amount of the updates
# (what a bar would show, the bar itself drawn into a sink).
progressions <- function(expr) {
  seen <- list()
  # (invisible: capture.output() would print the sweep into the test's output)
  utils::capture.output(invisible(withCallingHandlers(expr, progression = function(p) seen[[length(seen) + 1L]] <<- p)),
                        type = "message")
  list(types = vapply(seen, `[[`, "", "type"),
       amount = sum(vapply(Filter(function(p) p$type == "update", seen), `[[`, 0, "amount")))
}

test_that("a sweep on workers moves one progressr bar set by set, from its checkpoint on, and none without progress", {
  skip_if_not_installed("progressr")
  skip_if_not(identical(Sys.getenv("NOT_CRAN"), "true"), "PSOCK workers are new R processes")
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  cs <- progress_case()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  p <- progressions(progress_sweep(cs, progress = TRUE, cl = cl))
  expect_identical(sum(p$types == "initiate"), 1L)
  expect_identical(sum(p$types == "update"), 5L)
  expect_identical(p$amount, 5)
  expect_identical(sum(p$types == "finish"), 1L)
  expect_length(progressions(progress_sweep(cs, progress = FALSE, cl = cl))$types, 0L)
  # resumed from a checkpoint, the sets it holds count at once
  dir <- tempfile("progress")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  progress_sweep(cs, progress = FALSE, checkpoint = dir, cl = cl)
  unlink(file.path(dir, c("set-000002.rds", "set-000004.rds")))
  p <- progressions(progress_sweep(cs, progress = TRUE, checkpoint = dir, cl = cl))
  expect_identical(p$amount, 5)
  expect_identical(sum(p$types == "update"), 3L)
})

test_that("a fit moves one progressr bar over its budget, here and set by set on workers, and none without progress", {
  skip_if_not_installed("progressr")
  fc <- fit_case(profile = 5L)
  # the budget: maxeval 40, then 2 profiles of 6 points, 7 halvings of
  # each of their 4 edges, and the 4 corners of their pair
  budget <- 40 + 2 * 6 + 4 * 7 + 4
  same <- c("coefficients", "value", "curve", "evaluations", "profile_evaluations", "rounds")
  plain <- fc$fit(threads = 1L, progress = FALSE)
  old <- Sys.getenv("MORVELAN_TRIP_SECONDS", NA)
  Sys.setenv(MORVELAN_TRIP_SECONDS = "0")  # every round of several sets to the workers
  on.exit(if (is.na(old)) Sys.unsetenv("MORVELAN_TRIP_SECONDS") else Sys.setenv(MORVELAN_TRIP_SECONDS = old),
          add = TRUE)
  opt <- options(progressr.enable = TRUE)  # as an interactive session shows it
  on.exit(options(opt), add = TRUE)
  cl <- NULL
  if (identical(Sys.getenv("NOT_CRAN"), "true")) {
    cl <- parallel::makePSOCKcluster(2)
    on.exit(parallel::stopCluster(cl), add = TRUE)
  }
  for (where in c("here", if (!is.null(cl)) "workers")) {
    on <- if (where == "workers") cl
    f <- NULL
    p <- progressions(f <- fc$fit(threads = 1L, cl = on, progress = TRUE))
    expect_identical(f[same], plain[same], info = where)
    expect_identical(sum(p$types == "initiate"), 1L, info = where)
    expect_identical(sum(p$types == "finish"), 1L, info = where)
    expect_identical(p$amount, budget, info = where)
    # the rounds' evaluations, each round's on the workers as its sets come back
    ups <- sum(p$types == "update")
    expect_gte(ups, if (where == "workers") f$rounds_on_workers * 2L else 2L)
    expect_length(progressions(fc$fit(threads = 1L, cl = on, progress = FALSE))$types, 0L)
    # a session that is not interactive shows nothing
    options(progressr.enable = FALSE)
    expect_length(progressions(fc$fit(threads = 1L, cl = on, progress = TRUE))$types, 0L)
    options(progressr.enable = TRUE)
  }
  expect_error(fc$fit(progress = NA), "'progress'", fixed = TRUE)
})
