# A large sparse population, as a new user builds it: points at random in
# the unit square, neighbour_weights() with about 10 ties each, k = 16
# repetitions, one anchor value. The whole run (simulate_population, per
# step) against the expert's fused C loop (bench/lib/expert.cc,
# ex_large_run: levels side by side, threads over blocks of individuals,
# its steps alone timed), on the user's order and on the same points sorted
# by grid cell, at 1 thread, all cores and the default count. (What such a
# run adds to the process's memory: bench/case-memory.R.)
#
# Sizing (environment): MORVELAN_BENCH_LARGE individuals (1e6; 0 skips the
# case), MORVELAN_BENCH_LARGE_STEPS steps of the timed runs on several
# threads (100, as a user's run; a fifth of them, at least 3, on 1 thread).
M <- as.integer(Sys.getenv("MORVELAN_BENCH_LARGE", "1000000"))
if (!is.na(M) && M > 0L) local({
  source("bench/lib/expert.R", local = TRUE)
  cores <- parallel::detectCores()
  k <- 16L
  steps_n <- as.integer(Sys.getenv("MORVELAN_BENCH_LARGE_STEPS", "100"))
  steps_1 <- max(3L, steps_n %/% 5L)
  radius <- sqrt(10 / (pi * M))  # about 10 ties each
  set.seed(41)
  xy <- matrix(runif(2 * M), ncol = 2)
  U0 <- matrix(rnorm(M * k, 0, 0.1), M, k)
  Ic <- rnorm(M, 0.5, 0.3)
  pars <- list(G = 1, anc = 0.3, thr = 0.305, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
               Rc = c(0.1, 0.05))
  grid <- order(floor(xy[, 2] / radius), floor(xy[, 1] / radius))
  orders <- list(`user's (random)` = seq_len(M), `grid cell` = grid)
  thread_counts <- unique(c(1L, cores, default_threads()))
  a <- b <- NULL

  ours_run <- function(W, U, ic, steps, th)
    simulate_population(U, ic, W = W, G = pars$G, Anc = pars$anc,
                        threshold = pars$thr, Ra = pars$Ra, Rb = pars$Rb,
                        Rc = pars$Rc, steps = steps, record = 1:3,
                        threads = th, progress = FALSE)
  for (nm in names(orders)) {
    o <- orders[[nm]]
    set.seed(42)
    W <- neighbour_weights(xy[o, , drop = FALSE], radius, p = 0.2, scale = 10)
    U <- U0[o, , drop = FALSE]; ic <- Ic[o]
    cp <- c(0L, cumsum(lengths(W[[1]])))
    ri <- unlist(W[[1]], use.names = FALSE)
    theirs_run <- function(steps, th)
      ex("ex_large_run", cp, ri, W[[2]], U, ic, pars$anc, pars$G, pars$thr,
         pars$Ra, pars$Rb, pars$Rc, as.integer(steps), as.integer(th))
    for (th in thread_counts) {
      steps <- if (th == 1L) steps_1 else steps_n
      rounds <- if (th == 1L) 2L else 3L
      to <- te <- numeric(rounds)
      for (r in seq_len(rounds)) {
        one <- function() to[r] <<- system.time(a <<- ours_run(W, U, ic, steps, th))[["elapsed"]]
        two <- function() { b <<- theirs_run(steps, th); te[r] <<- b[[4]] }
        if (r %% 2L) { one(); two() } else { two(); one() }
      }
      agree <- identical(unname(a$counts), b[[3]]) && identical(unname(a$U), b[[1]]) &&
        identical(unname(a$S), b[[2]]) && sum(a$counts) > 0
      a <- b <- NULL
      ratio <- to / te
      case <- sprintf("large m=%d k=%d, %s order, %d thread%s (per step; %d steps, ratios %.2f-%.2f)",
                      M, k, nm, th, if (th > 1L) "s" else "", steps, min(ratio), max(ratio))
      expert_row(case, min(to) / steps, "fused C loop, its steps alone",
                 min(te) / steps, agree)
      invisible(gc())
    }
    rm(W, U, ri, cp); invisible(gc())
  }
})
