# A busy machine: a third of the cores spin in other processes while the
# driver runs with its default thread count, with one thread, and with the
# best of a few fixed counts. The default should never lose to one thread
# and stay within 1.3x of the best fixed count.
cores <- parallel::detectCores()
busy_n <- max(1L, cores %/% 3L)
counts_tried <- unique(pmin(c(1L, 2L, 4L, 8L, 15L), cores))

set.seed(31)
ma <- 2000L; ka <- 48L; Ta <- 150L
xy <- matrix(runif(2 * ma), ma)
Wa <- sparse_weights(goldenberg_weights(dist(xy), radius = sqrt(0.0075 / pi), p = 0.1, scale = 40))
Ua <- matrix(rnorm(ma * ka, 0, 0.3), ma, ka)
Ica <- rnorm(ma, 0.5, 0.3)
run_a <- function(th)
  simulate_population(Ua, Ica, W = Wa, Anc = 0.3, threshold = 1, Ra = c(0.3, 0.1),
                      Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), steps = Ta, threads = th,
                      progress = FALSE)
# A run of m individuals in k repetitions over dense weights, by thread count.
dense_run <- function(m, k, steps) {
  W <- matrix(runif(m * m, -1, 1) / m, m)
  U <- matrix(rnorm(m * k, 0, 0.5), m, k)
  Ic <- rnorm(m, 0.3, 0.3)
  function(th)
    simulate_population(U, Ic, W = W, G = 0.9, Anc = 0.2, threshold = 0.6,
                        Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05),
                        steps = steps, threads = th, sparse = FALSE, progress = FALSE)
}
mb <- 1000L; kb <- 64L; Tb <- 50L
run_b <- dense_run(mb, kb, Tb)

measure_busy <- function() {
  # the load: forked R processes in an endless loop, stopped however this ends
  load <- lapply(seq_len(busy_n), function(i) parallel::mcparallel(repeat NULL, silent = TRUE))
  stop_load <- function() {
    for (p in load) tools::pskill(p$pid)
    # reaped before the next case is timed
    invisible(parallel::mccollect(load, wait = TRUE))
  }
  on.exit(stop_load(), add = TRUE)
  Sys.sleep(0.5)

  for (cs in list(list(name = sprintf("sparse m=%d k=%d T=%d", ma, ka, Ta), f = run_a),
                  list(name = sprintf("dense m=%d k=%d T=%d", mb, kb, Tb), f = run_b))) {
    def <- default_threads()
    ref <- cs$f(1L)
    tm <- vapply(counts_tried, function(th) best_time(function() cs$f(th), 3L), 0)
    td <- best_time(function() cs$f(def), 3L)
    agree <- identical(cs$f(def)$counts, ref$counts)
    best <- which.min(tm)
    add_row(sprintf("busy machine (%d of %d cores taken), %s: default %d threads vs 1",
                    busy_n, cores, cs$name, def), td, "1 thread", tm[1], agree)
    add_row(sprintf("busy machine, %s: default vs best fixed count %d (target ratio >= 0.77)",
                    cs$name, counts_tried[best]), td, sprintf("%d threads", counts_tried[best]),
            tm[best], agree)
  }
  measure_waiting()
}

# The team form of dense weights waits between steps in a barrier of its
# own (a spin, then the core yielded, then sleep); against the runtime's
# barrier, paired under the same load at the default thread count, in long
# and in short steps.
ms <- 256L; ks <- 32L; Ts <- 400L
run_s <- dense_run(ms, ks, Ts)
# own = 1: our barrier (as in use); 0: the runtime's (the step's tuning).
step_waiting <- function(own)
  invisible(.Call("stepTuning", list(runtime_waits = own == 0L), PACKAGE = "morvelan"))
measure_waiting <- function() {
  on.exit(step_waiting(1L), add = TRUE)
  def <- default_threads()
  with_waits <- function(own, f) function() { step_waiting(own); f(def) }
  for (cs in list(list(name = sprintf("dense team m=%d k=%d T=%d", mb, kb, Tb), f = run_b),
                  list(name = sprintf("dense team m=%d k=%d T=%d", ms, ks, Ts), f = run_s))) {
    agree <- identical(with_waits(1L, cs$f)()[c("counts", "U")],
                       with_waits(0L, cs$f)()[c("counts", "U")])
    tt <- paired_time(with_waits(1L, cs$f), with_waits(0L, cs$f), rounds = 9L)
    add_row(sprintf("busy machine, %s, %d threads: our barrier vs the runtime's",
                    cs$name, def), tt[1], "runtime's barrier", tt[2], agree)
  }
}
measure_busy()
