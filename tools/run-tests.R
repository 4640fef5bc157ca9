# Runs every file of the testthat suite against the installed package,
# whatever fails, and closes with the line "tests: N passed, M failed" (N
# expectations that passed; M expectations that failed, tests that ended in
# an error, and files that did not run to their end). Exits non-zero when M
# is not 0.
#
#   --filter=REGEX   only the files whose names match (as test_dir() takes it)
#   --no-skips       a skip counts as a failure (a stage whose tests must run)
library(testthat)
Sys.setenv(NOT_CRAN = "true")
library(morvelan)
testthat::set_max_fails(Inf)  # the default stops the run after 10 failures

args <- commandArgs(trailingOnly = TRUE)
filter <- sub("^--filter=", "", grep("^--filter=", args, value = TRUE))
filter <- if (length(filter)) filter[length(filter)] else NULL
no_skips <- "--no-skips" %in% args

dir <- "tests/testthat"
files <- list.files(dir, pattern = "^test.*\\.[rR]$")
if (!is.null(filter))
  files <- files[grepl(filter, sub("^test-?(.*)\\.[rR]$", "\\1", files))]

# Notes which files began and which ran to their end, and counts the skips
# (a skip outside test_that() skips the rest of its file and has no row in
# the results).
FileTracker <- R6::R6Class("FileTracker", inherit = Reporter, public = list(
  started = character(0), ended = character(0), skips = 0,
  start_file = function(filename) self$started <- c(self$started, basename(filename)),
  end_file = function() self$ended <- c(self$ended, self$started[length(self$started)]),
  add_result = function(context, test, result)
    if (inherits(result, "expectation_skip")) self$skips <- self$skips + 1
))
tracker <- FileTracker$new()
# Into a pipe or a log (CI), a line per file rather than the spinner's
# line every 0.1 s.
progress <- ProgressReporter$new(show_praise = FALSE,
                                 update_interval = if (isatty(stdout())) 0.1 else Inf)
reporter <- MultiReporter$new(list(progress, tracker))
res <- tryCatch(
  as.data.frame(test_dir(dir, package = "morvelan", load_package = "installed",
                         reporter = reporter, stop_on_failure = FALSE, filter = filter,
                         stop_on_warning = FALSE)),
  error = function(e) {
    cat("\nthe test run stopped:", conditionMessage(e), "\n")
    NULL
  })
if (is.null(res)) res <- data.frame(nb = 0, failed = 0, skipped = FALSE, error = FALSE)

unfinished <- setdiff(files, tracker$ended)
failed <- sum(res$failed) + sum(res$error) + length(unfinished) +
  if (no_skips) tracker$skips else 0
passed <- sum(res$nb) - sum(res$failed) - sum(res$skipped)
if (no_skips && passed == 0) {
  cat("\nno test passed, and this run's tests must run\n")
  failed <- failed + 1
}
if (length(unfinished))
  cat(sprintf("\nfiles that did not run to their end: %s\n", paste(unfinished, collapse = ", ")))
cat(sprintf("\nskipped: %d%s\n", tracker$skips, if (no_skips && tracker$skips) " (counted as failed)" else ""))
if (!is.null(filter) && !length(files)) {
  cat(sprintf("no test file matches --filter=%s\n", filter))
  failed <- failed + 1
}
cat(sprintf("tests: %d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
