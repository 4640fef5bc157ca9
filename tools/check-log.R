# Reads the log of R CMD check --as-cran (00check.log) and fails on every
# ERROR and WARNING, and on every NOTE except those that a machine without
# network cannot avoid:
#   - "checking for future file timestamps" saying only "unable to verify
#     current time" (the check asks a time server for the time);
#   - "checking CRAN incoming feasibility" saying only what takes CRAN's
#     database or is said of every first submission ("Maintainer: ...",
#     "New submission").
# A NOTE of either kind that says anything more fails too. The counts of
# the log's closing "Status:" line must agree with the checks found, and a
# log without one (a check that died) fails.
#
#   Rscript tools/check-log.R path/to/00check.log
#
# prints each problem with the lines the check gave, then a line of counts,
# and exits 1 when there is a problem (0 otherwise). Sourced, it defines
# check_log_problems() and runs nothing (tools/test-check-log.R).

# The offline NOTEs: a check's heading, and the lines it may say.
offline_notes <- list(
  list(check = "checking for future file timestamps",
       lines = "^unable to verify current time$"),
  list(check = "checking CRAN incoming feasibility",
       lines = c("^Maintainer: ", "^New submission$")))

# The result of a check: the word after " ... " on its heading, or (a check
# that prints as it goes, such as the tests) the first line of its own that
# holds only a result, perhaps after its times.
.result_re <- "^\\s*(\\[[^]]*\\]\\s*)?(OK|NOTE|WARNING|ERROR|SKIPPED|NONE|INFO)\\s*$"

check_results <- function(lines) {
  starts <- grep("^\\* ", lines)
  ends <- c(starts[-1] - 1L, length(lines))
  lapply(seq_along(starts), function(i) {
    head <- lines[starts[i]]
    body <- if (ends[i] > starts[i]) lines[(starts[i] + 1L):ends[i]] else character(0)
    body <- body[!grepl("^Status: ", body)]
    rest <- if (grepl(" \\.\\.\\. ", head)) sub("^.*? \\.\\.\\. ", "", head, perl = TRUE) else ""
    result <- if (grepl(.result_re, rest, perl = TRUE)) {
      sub(.result_re, "\\2", rest, perl = TRUE)
    } else {
      hit <- grep(.result_re, body, perl = TRUE, value = TRUE)
      if (length(hit)) sub(.result_re, "\\2", hit[1], perl = TRUE) else rest
    }
    check <- sub("^\\* ", "", sub(" \\.\\.\\..*$", "", head))
    list(check = check, result = result, head = head,
         said = trimws(body[nzchar(trimws(body)) & !grepl(.result_re, body, perl = TRUE)]))
  })
}

# The counts of the closing line "Status: OK" or "Status: 1 ERROR, 2
# WARNINGs, 1 NOTE" (NA: no such line).
status_counts <- function(lines) {
  st <- grep("^Status: ", lines, value = TRUE)
  if (!length(st)) return(NULL)
  st <- sub("^Status: ", "", st[length(st)])
  n <- c(ERROR = 0L, WARNING = 0L, NOTE = 0L)
  if (identical(trimws(st), "OK")) return(n)
  for (part in strsplit(st, ",\\s*")[[1]]) {
    num <- as.integer(sub("^(\\d+) .*$", "\\1", part))
    kind <- sub("s$", "", sub("^\\d+ ", "", trimws(part)))
    if (is.na(num) || !kind %in% names(n)) return(NA)
    n[[kind]] <- num
  }
  n
}

offline_note <- function(r) {
  for (o in offline_notes)
    if (identical(r$check, o$check))
      return(length(r$said) > 0 &&
             all(vapply(r$said, function(l) any(vapply(o$lines, grepl, NA, l, perl = TRUE)), NA)))
  FALSE
}

# The problems of a log (its lines): a character vector, empty when none;
# attribute "counts": errors, warnings, notes, and the notes allowed.
check_log_problems <- function(lines) {
  res <- check_results(lines)
  kinds <- vapply(res, `[[`, "", "result")
  problems <- character(0)
  allowed <- 0L
  for (r in res[kinds %in% c("ERROR", "WARNING", "NOTE")]) {
    if (r$result == "NOTE" && offline_note(r)) {
      allowed <- allowed + 1L
      next
    }
    problems <- c(problems, paste(c(r$head, paste0("  ", r$said)), collapse = "\n"))
  }
  found <- c(ERROR = sum(kinds == "ERROR"), WARNING = sum(kinds == "WARNING"),
             NOTE = sum(kinds == "NOTE"))
  st <- status_counts(lines)
  if (is.null(st)) {
    problems <- c(problems, "the log has no closing 'Status:' line: the check did not end")
  } else if (anyNA(st)) {
    problems <- c(problems, "the log's 'Status:' line cannot be read")
  } else if (!identical(as.integer(st), as.integer(found))) {
    problems <- c(problems, sprintf(
      "the log's 'Status:' line counts %d errors, %d warnings, %d notes; its checks show %d, %d, %d",
      st[["ERROR"]], st[["WARNING"]], st[["NOTE"]],
      found[["ERROR"]], found[["WARNING"]], found[["NOTE"]]))
  }
  attr(problems, "counts") <- c(found, allowed = allowed)
  problems
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  if (length(args) != 1L || !file.exists(args[1])) {
    cat("usage: Rscript tools/check-log.R path/to/00check.log\n")
    quit(status = 2)
  }
  lines <- readLines(args[1], warn = FALSE, encoding = "UTF-8")
  p <- check_log_problems(lines)
  n <- attr(p, "counts")
  if (length(p)) cat("R CMD check: problems\n", paste0(p, "\n"), sep = "")
  cat(sprintf("R CMD check: %d errors, %d warnings, %d notes (%d of them the offline ones allowed); %s\n",
              n[["ERROR"]], n[["WARNING"]], n[["NOTE"]], n[["allowed"]],
              if (length(p)) "FAILED" else "ok"))
  quit(status = if (length(p)) 1 else 0)
}
