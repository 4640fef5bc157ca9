# The R packages that the tests, the vignettes and R CMD check need: any that
# is missing comes from the CRAN mirror that R is configured with (the
# machine's Rprofile.site or the user's own). Exits non-zero when one is still
# missing, listing it.
#
# With --browser=DIR: the packages of the browser tests (make
# test-browser) into DIR, a library of their own: shinytest2 and chromote,
# and every package of theirs that the libraries do not hold in the
# version they ask for (shinytest2 asks for a newer testthat than
# Debian's, and testthat for newer rlang, cli and more), so that the rest
# of the run keeps the machine's. Packages built from source on up to
# four processors at once.
args <- commandArgs(trailingOnly = TRUE)
browser <- sub("^--browser=", "", grep("^--browser=", args, value = TRUE))
if (length(browser)) {
  lib <- normalizePath(browser[1L], mustWork = FALSE)
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(lib, .libPaths()))
  targets <- c("shinytest2", "chromote", "shiny", "callr", "png")
  repos <- getOption("repos")
  ap <- utils::available.packages(repos = repos)
  inst <- utils::installed.packages()
  inst <- inst[!duplicated(inst[, "Package"]), , drop = FALSE]  # the first library's
  rownames(inst) <- inst[, "Package"]
  base <- rownames(inst)[inst[, "Priority"] %in% "base"]
  deps <- function(s) {
    if (is.na(s)) return(list())
    parts <- trimws(strsplit(gsub("\n", " ", s), ",")[[1L]])
    lapply(parts[nzchar(parts)], function(p) list(
      name = sub("^([A-Za-z0-9.]+).*$", "\\1", p),
      min = if (grepl(">=", p)) package_version(sub("^.*>=[[:space:]]*([^) ]+).*$", "\\1", p))))
  }
  have <- function(p) if (p %in% rownames(inst)) package_version(inst[p, "Version"])
  ok <- function(p, min) !is.null(have(p)) && (is.null(min) || have(p) >= min)
  # the versions asked for, over the packages that will be used: an
  # installed one that is new enough by its own description, else CRAN's
  minv <- list()
  seen <- character(0)
  queue <- targets
  while (length(queue)) {
    p <- queue[1L]
    queue <- queue[-1L]
    if (p %in% c(seen, "R", base)) next
    seen <- c(seen, p)
    src <- if (ok(p, minv[[p]]) && !p %in% c("shinytest2", "chromote")) inst else ap
    if (!p %in% rownames(src)) next
    for (f in c("Depends", "Imports", "LinkingTo")) for (d in deps(src[p, f])) {
      if (d$name %in% c("R", base)) next
      if (!is.null(d$min) && (is.null(minv[[d$name]]) || d$min > minv[[d$name]])) {
        minv[[d$name]] <- d$min
        seen <- setdiff(seen, d$name)  # looked at again with the new minimum
      }
      queue <- c(queue, d$name)
    }
  }
  need <- Filter(function(p) !ok(p, minv[[p]]), seen)
  if (length(need)) {
    cat("from CRAN into", lib, ":", need, "\n")
    # side by side, on the processors this process may use (at most 4)
    ncpus <- length(tryCatch(parallel::mcaffinity(), error = function(e) NULL))
    if (ncpus < 1L) ncpus <- parallel::detectCores()
    ncpus <- max(1L, min(4L, ncpus), na.rm = TRUE)
    utils::install.packages(need, lib = lib, repos = repos, dependencies = FALSE, Ncpus = ncpus)
  }
  bad <- Filter(function(p) !requireNamespace(p, lib.loc = .libPaths(), quietly = TRUE), targets)
  if (length(bad)) {
    cat("missing R packages for the browser tests:", bad, "\n")
    quit(status = 1)
  }
  quit(status = 0)
}

need <- c("testthat", "Matrix", "knitr", "markdown", "future", "future.apply", "batchtools",
          "future.batchtools", "progressr")
missing <- need[!vapply(need, requireNamespace, NA, quietly = TRUE)]
repos <- getOption("repos")
# packages built side by side, one on each processor this process may use
ncpus <- length(tryCatch(parallel::mcaffinity(), error = function(e) NULL))
if (ncpus < 1L) ncpus <- max(1L, parallel::detectCores(), na.rm = TRUE)
if (length(missing) && length(repos) && !all(repos %in% c("", "@CRAN@")))
  install.packages(missing, repos = repos, Ncpus = ncpus)
missing <- need[!vapply(need, requireNamespace, NA, quietly = TRUE)]
if (length(missing)) {
  cat("missing R packages:", missing, "\n")
  quit(status = 1)
}
