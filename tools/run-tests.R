# Runs the testthat suite against the installed package and closes with a
# plain "N passed, N failed" line; exits non-zero on any failure.
library(testthat)
Sys.setenv(NOT_CRAN = "true")
library(morvelan)
res <- as.data.frame(test_dir("tests/testthat", package = "morvelan",
                              load_package = "installed",
                              reporter = ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error)
passed <- sum(res$nb) - sum(res$failed) - sum(res$skipped)
cat(sprintf("\ntests: %d passed, %d failed, %d skipped\n",
            passed, failed, sum(res$skipped)))
quit(status = if (failed > 0) 1 else 0)
