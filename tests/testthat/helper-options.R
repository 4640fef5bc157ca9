# Helpers for the options, the framework, and the kit's readers.

# morvelan's options, as the framework reads them.
mv_opts <- function() Corvenkit::ckoptions()$morvelan

mv_defaults <- list(
  ymax = c(1.3, 3, 6.7, 0.02, 6), buttons2right = NA, join_models = NA,
  wait = 5000L, fontsize = NA_integer_, Tstart = 1L, showNindiv = 10L,
  screenshot = "xfce4-screenshooter -w -s .", filename = "morvelan",
  startwith = 1L, numberSteps = 20L, extension = "rda",
  sliderColumn = NA_integer_, cumfit = TRUE, fit_repetitions = 100L,
  fit_operators = FALSE, ratio = NA, tracefit = 0L, pgtol = 0.1,
  factr = 1e14, fit_m = FALSE, windows = NA, max_increasing = 3L,
  simuOnTheFly = 2L, gui = TRUE)

# What evaluating `expr` raised: the error text (NULL if none), the warning
# texts, and what it printed on the console.
conds <- function(expr) {
  err <- NULL
  warns <- character()
  out <- utils::capture.output(withCallingHandlers(
    tryCatch(expr, error = function(e) err <<- conditionMessage(e)),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))
  list(error = err, warnings = warns, output = paste(out, collapse = "\n"))
}

# The error text of `expr`, NULL if it raised none.
err_text <- function(expr) conds(expr)$error

# Runs `code`, then puts back every option of the framework and of morvelan
# (attached again, should the code have detached it) and the strict handling
# of unknown names, so that no test leaks into another.
with_restored <- function(code) {
  old <- Corvenkit::ckoptions()
  on.exit({
    .C("attachmorvelan", PACKAGE = "morvelan")
    kt("kt_relax", 0L)
    kt("kt_seterrorloc", "")
    Corvenkit::ckoptions(old$morvelan, cores = old$cores,
                         printlevel = old$printlevel)
  })
  force(code)
}

# Runs R code in a fresh R process with the libraries of this one; returns
# the value that the code saved with save_result().
in_fresh_r <- function(code) {
  res <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("save_result <- function(x) saveRDS(x, %s)", deparse(res)),
               code), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 env = paste0("R_LIBS=", shQuote(libs)), stdout = TRUE, stderr = TRUE)
  if (!file.exists(res)) stop("the fresh R failed:\n", paste(out, collapse = "\n"))
  readRDS(res)
}
