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

# Seconds per call of f() and of g(), measured in turn: each in batches of
# at least 20 ms, the best of `rounds` batches each, the order of the two
# swapped every round, so that a change of the host's load falls on both
# alike (rows whose ratio is close to 1, or an overhead of a few per cent).
paired_time <- function(f, g, rounds = 15L) {
  now <- function() as.double(Sys.time())
  clock <- function(h, n) {
    t0 <- now()
    for (i in seq_len(n)) h()
    (now() - t0) / n
  }
  inner <- function(h) {
    h(); n <- 1L
    repeat {
      el <- clock(h, n) * n
      if (el >= 0.02 || n >= 1e5) return(n)
      n <- n * max(2L, as.integer(ceiling(0.025 / max(el, 1e-5))))
    }
  }
  nf <- inner(f); ng <- inner(g)
  tf <- tg <- Inf
  for (r in seq_len(rounds)) {
    if (r %% 2L) {
      tf <- min(tf, clock(f, nf)); tg <- min(tg, clock(g, ng))
    } else {
      tg <- min(tg, clock(g, ng)); tf <- min(tf, clock(f, nf))
    }
  }
  c(tf, tg)
}

ROWS <- list()
add_row <- function(case, ours, peer_name, peer, agree) {
  ROWS[[length(ROWS) + 1L]] <<- data.frame(
    case = case, ours_ms = signif(1000 * ours, 3), peer = peer_name,
    peer_ms = signif(1000 * peer, 3), ratio = round(peer / ours, 1),
    agree = agree)
}

# BENCH_CASES, if set, picks the cases by a regular expression on their
# names (the files' names between "case-" and ".R"), such as
# BENCH_CASES=busy make bench.
source("bench/common.R")
pick <- Sys.getenv("BENCH_CASES")
for (f in sort(list.files("bench", pattern = "^case-.*\\.R$", full.names = TRUE)))
  if (!nzchar(pick) || grepl(pick, sub("^case-(.*)\\.R$", "\\1", basename(f))))
    source(f, local = new.env())

tab <- do.call(rbind, ROWS)
options(width = 250)
cat(sprintf("\nmorvelan benchmark, %d cores detected\n", parallel::detectCores()))
cat("ratio = peer time / morvelan time (higher is better)\n\n")
print(format(tab, digits = 3), row.names = FALSE, right = FALSE)
if (!all(tab$agree)) { cat("\nSOME CASES DISAGREE\n"); quit(status = 1) }
