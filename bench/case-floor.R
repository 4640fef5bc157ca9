# A large sparse population's step against the memory floor of its run:
# points at random in the unit square, neighbour_weights() with about 10
# ties each (and its kept order), k = 16 repetitions, one anchor value. A
# step must move at least the ties once (12 bytes each: a row number and a
# weight), the levels read once and written once (16 bytes a level) and the
# own levels (8 bytes an individual); the floor is those bytes at the
# bandwidth of the triad (bench/case-bandwidth.R), measured here next to
# each run on the same threads. Rows: a whole run of 40 steps per step, and
# the step of a long run alone (the difference of runs of 40 and 10 steps,
# each the best of three), on 8 threads and all cores; the ratio is floor /
# ours (0.5: twice the floor). On a shared machine the triad of all cores
# swings with the load as the runs do: read the rows of one run together.
#
# 10^7 individuals run in a child process of their own (about 7.5 GB): its
# 60-step run per step against the floor, and the peak of the whole study
# (building the weights included, /proc/self/status VmHWM) against its
# weights and state (levels, statuses, switch steps, influences and targets,
# 32 bytes a level; the ratio is 1.5 x that / the peak: at least 1 meets a
# peak of 1.5 times).
#
# Sizing (environment): MORVELAN_BENCH_FLOOR individuals (1e6; 0 skips),
# MORVELAN_BENCH_FLOOR_LARGE those of the child (1e7; 0 skips; skipped
# where the system has less than 12 GB available).
M <- as.integer(Sys.getenv("MORVELAN_BENCH_FLOOR", "1000000"))
ML <- as.integer(Sys.getenv("MORVELAN_BENCH_FLOOR_LARGE", "10000000"))
floor_triad <- function(th) 24 * 2^24 / bk("bk_triad", 2^24, as.integer(th), 10L)
floor_case <- function(M, k = 16L, seed = 41) {
  set.seed(seed)
  xy <- matrix(runif(2 * M), ncol = 2)
  W <- neighbour_weights(xy, sqrt(10 / (pi * M)), p = 0.2, scale = 10)
  list(W = W, U0 = rnorm(M, 0, 0.1), Ic = rnorm(M, 0.5, 0.3), k = k,
       bytes = 12 * as.double(length(W[[2]])) + 16 * as.double(M) * k + 8 * M)
}
floor_run <- function(cs, steps, th)
  simulate_population(cs$U0, cs$Ic, W = cs$W, G = 0.9, Anc = 0.3, threshold = 0.305,
                      Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), steps = steps,
                      k = cs$k, threads = th, progress = FALSE)
# a run's first steps switch the counts of a shorter run of the same
# population (on one thread, or in the child the run of 5 steps), and some
# levels switch: a check that the runs did their work
floor_agree <- function(a, b) identical(a$counts[seq_len(nrow(b$counts)), ], b$counts) && sum(a$counts) > 0

if (!is.na(M) && M > 0L && benchkit_possible()) local({
  cs <- floor_case(M)
  ref <- floor_run(cs, 3L, 1L)
  for (th in unique(c(min(8L, parallel::detectCores()), parallel::detectCores()))) {
    t10 <- t40 <- bw <- numeric(3)
    for (r in 1:3) {
      bw[r] <- floor_triad(th)
      t10[r] <- system.time(a <- floor_run(cs, 10L, th))[["elapsed"]]
      t40[r] <- system.time(a <- floor_run(cs, 40L, th))[["elapsed"]]
    }
    agree <- floor_agree(a, ref)
    fl <- cs$bytes / max(bw)
    add_row(sprintf("floor m=%d k=16, %d threads: a run of 40 steps, per step (floor %.0f MB at %.0f GB/s, triad %.0f-%.0f)",
                    M, th, cs$bytes / 1e6, max(bw) / 1e9, min(bw) / 1e9, max(bw) / 1e9),
            min(t40) / 40, "floor: bytes / triad", fl, agree)
    add_row(sprintf("floor m=%d k=16, %d threads: a step of a long run (runs of 40 and 10 steps)", M, th),
            (min(t40) - min(t10)) / 30, "floor: bytes / triad", fl, agree)
    a <- NULL
    invisible(gc())
  }
})

avail_gb <- local({
  f <- "/proc/meminfo"
  if (!file.exists(f)) return(0)
  l <- grep("^MemAvailable:", readLines(f), value = TRUE)
  if (!length(l)) 0 else as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", l)) / 2^20
})
if (!is.na(ML) && ML > 0L && benchkit_possible() && file.exists("/proc/self/status") && avail_gb >= 12) local({
  out <- tempfile(fileext = ".rds")
  child <- tempfile(fileext = ".R")
  th <- parallel::detectCores()
  writeLines(c(
    "suppressPackageStartupMessages(library(morvelan))",
    sprintf("source(%s)", deparse(normalizePath("bench/case-floor.R"))),
    "hwm <- function() { l <- grep('^VmHWM:', readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(sub('^[^0-9]*([0-9]+).*$', '\\\\1', l)) * 1024 }",
    sprintf("cs <- floor_case(%dL, seed = 43)", ML),
    sprintf("t5 <- system.time(a <- floor_run(cs, 5L, %dL))[['elapsed']]", th),
    "ref <- list(counts = a$counts); a <- NULL",
    sprintf("t60 <- system.time(a <- floor_run(cs, 60L, %dL))[['elapsed']]", th),
    "saveRDS(list(t5 = t5, t60 = t60, agree = floor_agree(a, ref), bytes = cs$bytes,",
    "  weights = as.double(utils::object.size(cs$W)), state = 32 * as.double(length(cs$U0)) * cs$k,",
    sprintf("  peak = hwm()), %s)", deparse(out))), child)
  # the child runs the case file's definitions only (its sizes 0: no rows)
  env <- c("MORVELAN_BENCH_FLOOR=0", "MORVELAN_BENCH_FLOOR_LARGE=0")
  st <- system2(file.path(R.home("bin"), "Rscript"), child, env = env, stdout = FALSE, stderr = FALSE)
  if (!file.exists(out)) {
    cat(sprintf("floor m=%d: the child process failed (status %s)\n", ML, st))
    return(invisible())
  }
  res <- readRDS(out)
  bw <- max(vapply(1:3, function(r) floor_triad(th), 0))
  add_row(sprintf("floor m=%d k=16, %d threads: a run of 60 steps, per step (floor %.2f GB at %.0f GB/s; a run of 5 steps %.2f s)",
                  ML, th, res$bytes / 1e9, bw / 1e9, res$t5),
          res$t60 / 60, "floor: bytes / triad", res$bytes / bw, res$agree)
  add_row(sprintf("memory (GB): study m=%d k=16, peak %.2f against weights %.2f + state %.2f (target <= 1.5 x)",
                  ML, res$peak / 2^30, res$weights / 2^30, res$state / 2^30),
          res$peak / 2^30 / 1000, "1.5 x (weights + state)", 1.5 * (res$weights + res$state) / 2^30 / 1000,
          res$agree)
})
