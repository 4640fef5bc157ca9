# First and short runs of a large sparse population: what a run costs
# beyond its steps (checks, the run's vectors, the weights' layout, the
# order, the first batch), paid by every evaluation of a fit at this scale.
# 10^6 individuals, about 10 ties each, k = 16, one anchor value, points
# sorted by grid cell (as in bench/case-large.R), at 1 thread and all cores:
#  - the fixed cost of a run: a in t = a + b n from whole runs of 1 and of
#    `long` steps (40; 20 on 1 thread), against one step of the expert's
#    fused C loop (bench/lib/expert.cc, ex_large_run, its steps alone);
#  - a run of 8 steps, per step, against the expert's 8 steps;
#  - a sweep's set reduced to its outcome (a fit's evaluation), against one
#    run of the same steps;
#  - the fixed cost of such a set (a in t = a + b n from sweeps of 8 sets
#    of 1 and of 8 steps, per set), against one step of the expert's loop:
#    what every set of a large sweep and every evaluation of a fit pays
#    beyond its steps;
#  - the check of a run's inputs (everything simulate_population() checks
#    and derives before it steps, the table of the weights' columns given
#    back after as a lone run does), against lengths() of the index list:
#    one serial pass over R's million vectors, the bound of any check that
#    must ask R for each.
# Each time is the best of three rounds, ours and the expert's in turn.
# On a shared machine the rows of all cores swing widely (a thread that
# loses its core holds up every region).
#
# Sizing: MORVELAN_BENCH_SHORT individuals (1e6; 0 skips the case).
M <- as.integer(Sys.getenv("MORVELAN_BENCH_SHORT", "1000000"))
if (!is.na(M) && M > 0L) local({
  source("bench/lib/expert.R", local = TRUE)
  cores <- parallel::detectCores()
  k <- 16L
  radius <- sqrt(10 / (pi * M))
  set.seed(41)
  xy <- matrix(runif(2 * M), ncol = 2)
  o <- order(floor(xy[, 2] / radius), floor(xy[, 1] / radius))
  xy <- xy[o, , drop = FALSE]
  U <- matrix(rnorm(M * k, 0, 0.1), M, k)
  ic <- rnorm(M, 0.5, 0.3)
  set.seed(42)
  W <- neighbour_weights(xy, radius, p = 0.2, scale = 10)
  rm(xy, o)
  pars <- list(G = 1, anc = 0.3, thr = 0.305, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
               Rc = c(0.1, 0.05))
  cp <- c(0L, cumsum(lengths(W[[1]])))
  ri <- unlist(W[[1]], use.names = FALSE)
  ours <- function(steps, th)
    simulate_population(U, ic, W = W, G = pars$G, Anc = pars$anc,
                        threshold = pars$thr, Ra = pars$Ra, Rb = pars$Rb,
                        Rc = pars$Rc, steps = steps, record = 1:3,
                        threads = th, progress = FALSE)
  theirs <- function(steps, th)
    ex("ex_large_run", cp, ri, W[[2]], U, ic, pars$anc, pars$G, pars$thr,
       pars$Ra, pars$Rb, pars$Rc, as.integer(steps), as.integer(th))
  same <- function(a, b) identical(unname(a$counts), b[[3]]) &&
    identical(unname(a$U), b[[1]]) && identical(unname(a$S), b[[2]])
  a <- NULL
  check <- function(th) {
    run <- morvelan:::.check_run(U0 = U, Ic = ic, W = W, G = pars$G, Anc = pars$anc,
                                 threshold = pars$thr, Ra = pars$Ra, Rb = pars$Rb,
                                 Rc = pars$Rc, steps = 1L, S0 = 1L, k = NULL, record = 1:3,
                                 threads = th, check_na = FALSE, sparse = TRUE,
                                 progress = FALSE, cl = NULL)
    morvelan:::.run_done(run)
    run
  }
  step_ex_at <- list()  # one step of the expert's loop, by thread count
  for (th in unique(c(1L, cores))) {
    ths <- sprintf("%d thread%s", th, if (th > 1L) "s" else "")
    tt <- paired_time(function() check(th), function() lengths(W[[1]]), rounds = 9L)
    run <- check(th)
    agree <- isTRUE(run$params$weight_entries == sum(lengths(W[[1]]))) &&
      identical(run$block$W, W) && identical(run$form, "list sparse")
    add_row(sprintf("short runs m=%d k=%d grid order, %s: the check of a run's inputs", M, k, ths),
            tt[1], "lengths() of the index list", tt[2], agree)
    run <- NULL
    long <- if (th == 1L) 20L else 40L
    t_ours <- t_theirs <- list()
    agree <- TRUE
    for (steps in c(1L, 8L, long)) {
      to <- te <- numeric(3)
      for (r in 1:3) {
        one <- function() { a <<- NULL; to[r] <<- system.time(a <<- ours(steps, th))[["elapsed"]] }
        two <- function() { b <- theirs(steps, th); te[r] <<- b[[4]]
                            if (r == 1L) agree <<- agree && same(a, b) }
        if (r %% 2L) { one(); two() } else { two(); one() }
      }
      t_ours[[as.character(steps)]] <- min(to)
      t_theirs[[as.character(steps)]] <- min(te)
    }
    a <- NULL
    t1 <- t_ours[["1"]]; tl <- t_ours[[as.character(long)]]
    fixed <- t1 - (tl - t1) / (long - 1L)
    step_ex <- t_theirs[[as.character(long)]] / long
    step_ex_at[[as.character(th)]] <- step_ex
    expert_row(sprintf("short runs m=%d k=%d grid order, %s: fixed cost of a run (runs of 1 and %d steps; ours %.0f and %.0f ms)",
                       M, k, ths, long, 1000 * t1, 1000 * tl),
               fixed, "one step of the fused C loop", step_ex, agree)
    expert_row(sprintf("short runs m=%d k=%d grid order, %s: a run of 8 steps, per step", M, k, ths),
               t_ours[["8"]] / 8, "the fused C loop, its 8 steps alone", t_theirs[["8"]] / 8, agree)
    invisible(gc())
  }
  # A fit's round at this scale: 8 sets reduced to their outcomes (each
  # set's run on its own, the population being too large to hold the sets
  # side by side), per set, against one run of the same steps; on all
  # cores. Each set's outcome must be that of its own run.
  th <- cores
  sets <- data.frame(threshold = pars$thr + (0:7) * 0.002)
  swp <- function() simulate_sweep(sets, U, ic, W = W, G = pars$G, Anc = pars$anc,
                                   Ra = pars$Ra, Rb = pars$Rb, Rc = pars$Rc, steps = 8L,
                                   threads = th, progress = FALSE, keep = FALSE)
  one <- function() simulate_population(U, ic, W = W, G = pars$G, Anc = pars$anc,
                                        threshold = sets$threshold[8], Ra = pars$Ra,
                                        Rb = pars$Rb, Rc = pars$Rc, steps = 8L,
                                        threads = th, progress = FALSE)
  ts <- to <- numeric(3)
  out <- NULL
  for (r in 1:3) {
    sweep_t <- function() ts[r] <<- system.time(out <<- swp())[["elapsed"]] / nrow(sets)
    one_t <- function() { a <- NULL; to[r] <<- system.time(a <- one())[["elapsed"]]; a }
    if (r %% 2L) { sweep_t(); a <- one_t() } else { a <- one_t(); sweep_t() }
  }
  agree <- identical(out$outcome$final_share[8], mean((a$switched0 + a$totals) / M))
  a <- NULL
  expert_row(sprintf("short runs m=%d k=%d grid order, %d threads: a sweep of 8 sets of 8 steps reduced to outcomes (a fit's round), per set",
                     M, k, th), min(ts), "one run of 8 steps", min(to), agree)
  invisible(gc())
  # The fixed cost of a set of such a sweep: sweeps of 8 sets of 1 and of 8
  # steps, per set, the best of three each; the sets of 1 step must give the
  # outcome of the last set's own run.
  swp_n <- function(steps) simulate_sweep(sets, U, ic, W = W, G = pars$G, Anc = pars$anc,
                                          Ra = pars$Ra, Rb = pars$Rb, Rc = pars$Rc, steps = steps,
                                          threads = th, progress = FALSE, keep = FALSE)
  t1 <- t8 <- numeric(3)
  for (r in 1:3) {
    t1[r] <- system.time(out <- swp_n(1L))[["elapsed"]] / nrow(sets)
    t8[r] <- system.time(swp_n(8L))[["elapsed"]] / nrow(sets)
  }
  a <- simulate_population(U, ic, W = W, G = pars$G, Anc = pars$anc, threshold = sets$threshold[8],
                           Ra = pars$Ra, Rb = pars$Rb, Rc = pars$Rc, steps = 1L, threads = th,
                           progress = FALSE)
  agree <- identical(unlist(out$outcome[8, ]), morvelan:::.set_outcome(a))
  a <- out <- NULL
  fixed <- min(t1) - (min(t8) - min(t1)) / 7
  expert_row(sprintf("short runs m=%d k=%d grid order, %d threads: fixed cost of a sweep's set reduced to its outcome (sets of 1 and 8 steps; ours %.0f and %.0f ms a set)",
                     M, k, th, 1000 * min(t1), 1000 * min(t8)),
             fixed, "one step of the fused C loop", step_ex_at[[as.character(th)]], agree)
  invisible(gc())
})
