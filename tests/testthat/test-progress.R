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
