# The R packages that the tests, the vignettes and R CMD check need: any that
# is missing comes from the CRAN mirror that R is configured with (the
# machine's Rprofile.site or the user's own). Exits non-zero when one is still
# missing, listing it.
need <- c("testthat", "Matrix", "knitr", "markdown", "future", "future.apply", "batchtools",
          "future.batchtools")
missing <- need[!vapply(need, requireNamespace, NA, quietly = TRUE)]
repos <- getOption("repos")
if (length(missing) && length(repos) && !all(repos %in% c("", "@CRAN@")))
  install.packages(missing, repos = repos)
missing <- need[!vapply(need, requireNamespace, NA, quietly = TRUE)]
if (length(missing)) {
  cat("missing R packages:", missing, "\n")
  quit(status = 1)
}
