# Tests of tools/check-log.R, the filter of R CMD check's log: a log of
# R CMD check (the one given, else a small one written here), with every
# check that did not pass taken out (make check judges the log itself), then
# NOTEs and WARNINGs planted into it, each to pass or fail as it should.
# Closes with "tests: N passed, M failed" and exits non-zero when M is not 0.
#
#   Rscript tools/test-check-log.R [path/to/00check.log]
sys.source(file.path("tools", "check-log.R"), envir = environment())

args <- commandArgs(trailingOnly = TRUE)
base <- if (length(args)) readLines(args[1], warn = FALSE, encoding = "UTF-8") else c(
  "* using log directory '/tmp/pkg.Rcheck'",
  "* using options '--as-cran'",
  "* checking for file 'pkg/DESCRIPTION' ... OK",
  "* checking CRAN incoming feasibility ... Note_to_CRAN_maintainers",
  "Maintainer: 'A Person <a@example.org>'",
  "* checking whether package 'pkg' can be installed ... [22s/22s] OK",
  "* checking for future file timestamps ... NOTE",
  "unable to verify current time",
  "* checking R code for possible problems ... OK",
  "* checking pragmas in C/C++ headers and code ... OK",
  "* checking examples ... OK",
  "* checking tests ...",
  "  Running 'testthat.R' [37s/38s]",
  " [38s/38s] OK",
  "* checking running R code from vignettes ...",
  " OK",
  "* DONE",
  "",
  "Status: 1 NOTE",
  "See",
  "  '/tmp/pkg.Rcheck/00check.log'",
  "for details.")

# The lines without the check named `check` (every time it stands there).
without <- function(lines, check) {
  starts <- grep("^\\* ", lines)
  hits <- starts[startsWith(sub("^\\* ", "", lines[starts]), check)]
  if (!length(hits)) stop("no check '", check, "' in the log")
  drop <- unlist(lapply(hits, function(i) {
    j <- starts[starts > i]
    i:(if (length(j)) j[1] - 1L else length(lines))
  }))
  lines[-drop]
}
# A check's lines put in before "* DONE".
with_check <- function(lines, block) {
  d <- grep("^\\* DONE$", lines)
  append(lines, block, after = d[length(d)] - 1L)
}
# The closing line counted anew from the checks, as R CMD check writes it.
restatus <- function(lines) {
  kinds <- vapply(check_results(lines), `[[`, "", "result")
  n <- c(ERROR = sum(kinds == "ERROR"), WARNING = sum(kinds == "WARNING"), NOTE = sum(kinds == "NOTE"))
  parts <- sprintf("%d %s%s", n, names(n), ifelse(n > 1, "s", ""))[n > 0]
  lines[grep("^Status: ", lines)] <- paste("Status:", if (length(parts)) paste(parts, collapse = ", ") else "OK")
  lines
}

res <- check_results(base)
bad <- vapply(res, function(r) r$result %in% c("NOTE", "WARNING", "ERROR"), NA)
for (ck in unique(vapply(res[bad], `[[`, "", "check"))) base <- without(base, ck)
clean <- restatus(base)
time_note <- c("* checking for future file timestamps ... NOTE", "unable to verify current time")

cases <- list(
  # name, lines, whether they pass
  list("no NOTE at all", clean, TRUE),
  list("the time server out of reach", restatus(with_check(clean, time_note)), TRUE),
  list("a NOTE planted in the R code's check",
       restatus(with_check(clean, c("* checking R code for possible problems ... NOTE",
                                    "f: no visible binding for global variable 'x'"))), FALSE),
  list("a planted NOTE beside the time server's",
       restatus(with_check(with_check(clean, time_note), c("* checking installed package size ... NOTE",
                                   "  installed size is 12.1Mb"))), FALSE),
  list("a planted WARNING",
       restatus(with_check(clean, c("* checking pragmas in C/C++ headers and code ... WARNING",
                                    "File which contains pragma(s) suppressing diagnostics:",
                                    "  'src/init.cc'"))), FALSE),
  list("an ERROR", restatus(with_check(clean, c("* checking whether package 'pkg' can be installed ... ERROR",
                                                "Installation failed."))), FALSE),
  list("files stamped in the future",
       restatus(with_check(clean, c("* checking for future file timestamps ... NOTE",
                                    "Files with future time stamps:", "  'R/a.R'"))), FALSE),
  list("the time server's NOTE saying more",
       restatus(with_check(clean, c(time_note, "Files with future time stamps:", "  'R/a.R'"))), FALSE),
  list("incoming feasibility: a first submission",
       restatus(with_check(without(clean, "checking CRAN incoming feasibility"),
                           c("* checking CRAN incoming feasibility ... NOTE",
                             "Maintainer: 'A Person <a@example.org>'", "", "New submission"))), TRUE),
  list("incoming feasibility with a fault of the package",
       restatus(with_check(without(clean, "checking CRAN incoming feasibility"),
                           c("* checking CRAN incoming feasibility ... NOTE",
                             "Maintainer: 'A Person <a@example.org>'",
                             "The Title field should be in title case."))), FALSE),
  list("failing tests, the result on a line of its own",
       restatus(with_check(clean, c("* checking tests ...", "  Running 'testthat.R' [3s/3s]",
                                    " [3s/3s] ERROR", "Running the tests in 'tests/testthat.R' failed."))), FALSE),
  list("a NOTE on a line of its own after the times",
       restatus(with_check(clean, c("* checking examples ...", " [12s/12s] NOTE",
                                    "Examples with CPU (user + system) or elapsed time > 10s"))), FALSE),
  list("a planted NOTE the closing line does not count",
       with_check(clean, c("* checking Rd files ... NOTE", "prepare_Rd: a.Rd:3: unknown macro")), FALSE),
  list("no closing line (the check died)", clean[!grepl("^Status: ", clean)], FALSE),
  list("a closing line that cannot be read",
       sub("^Status: .*$", "Status: 1 PROBLEM", clean), FALSE))

passed <- 0L
failed <- 0L
for (cs in cases) {
  p <- check_log_problems(cs[[2]])
  ok <- (length(p) == 0L) == cs[[3]]
  if (ok) passed <- passed + 1L else {
    failed <- failed + 1L
    cat(sprintf("FAILED: %s: the filter %s\n", cs[[1]], if (cs[[3]]) "refused it" else "let it through"))
    if (length(p)) cat(paste0("  ", p, "\n"), sep = "")
  }
}
cat(sprintf("the check log's filter on %s\n",
            if (length(args)) paste("the log", args[1]) else "a log written by the test"))
cat(sprintf("tests: %d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0L) 1 else 0)
