# make bench: every case measured in this one R process against the peer an
# R user would otherwise use; each row also checks that both sides agree.
suppressPackageStartupMessages(library(morvelan))

# Seconds per call of f(): the best of `reps` batches, each batch long enough
# (>= 50 ms) for the clock (best-of is the least noisy on a shared machine).
best_time <- function(f, reps = 5L) {
  f()  # warm-up
  inner <- 1L
  repeat {
    el <- system.time(for (i in seq_len(inner)) f())[["elapsed"]]
    if (el >= 0.05 || inner >= 1e6) break
    inner <- inner * max(2L, as.integer(ceiling(0.06 / max(el, 1e-3))))
  }
  min(vapply(seq_len(reps), function(i)
    system.time(for (j in seq_len(inner)) f())[["elapsed"]], 0)) / inner
}

# Seconds per call of f() and of g(), their batches timed in turn (the order
# swapped each round), the best of `reps` each: on a shared machine a change
# of the host's load then falls on both sides alike. For rows whose ratio is
# a small overhead.
paired_time <- function(f, g, reps = 9L) {
  calibrate <- function(h) {
    h()
    inner <- 1L
    repeat {
      el <- system.time(for (i in seq_len(inner)) h())[["elapsed"]]
      if (el >= 0.05 || inner >= 1e6) return(inner)
      inner <- inner * max(2L, as.integer(ceiling(0.06 / max(el, 1e-3))))
    }
  }
  nf <- calibrate(f)
  ng <- calibrate(g)
  tf <- tg <- numeric(reps)
  for (r in seq_len(reps)) {
    timef <- function() system.time(for (j in seq_len(nf)) f())[["elapsed"]] / nf
    timeg <- function() system.time(for (j in seq_len(ng)) g())[["elapsed"]] / ng
    if (r %% 2L) { tf[r] <- timef(); tg[r] <- timeg() } else { tg[r] <- timeg(); tf[r] <- timef() }
  }
  c(min(tf), min(tg))
}

ROWS <- list()
add_row <- function(case, ours, peer_name, peer, agree) {
  ROWS[[length(ROWS) + 1L]] <<- data.frame(
    case = case, ours_ms = signif(1000 * ours, 3), peer = peer_name,
    peer_ms = signif(1000 * peer, 3), ratio = round(peer / ours, 1),
    agree = agree)
}

source("bench/common.R")
for (f in sort(list.files("bench", pattern = "^case-.*\\.R$", full.names = TRUE)))
  source(f, local = new.env())

tab <- do.call(rbind, ROWS)
options(width = 250)
cat(sprintf("\nmorvelan benchmark, %d cores detected\n", parallel::detectCores()))
cat("ratio = peer time / morvelan time (higher is better)\n\n")
print(format(tab, digits = 3), row.names = FALSE, right = FALSE)
if (!all(tab$agree)) { cat("\nSOME CASES DISAGREE\n"); quit(status = 1) }
