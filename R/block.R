# One block of repetitions run in this process, batch by batch: the whole
# run, or a cluster worker's share of it (R/cluster.R).

# Runs all steps of block b (see .check_run(): the checked inputs of
# repetitions first_rep ... first_rep + k - 1, continued after step0 steps).
# On a worker, anchors from a function of the step draw from the master's
# random numbers (b$seed, see .run_cluster()); the result then carries the
# state after the function's last call.
.run_block <- function(b) {
  steps <- b$steps
  k <- b$k
  L <- length(b$ind)
  threads <- b$threads
  # the sets of a sweep side by side (b$anc_sets of them): anchors per
  # repetition are each set's, laid out for all sets batch by batch
  sets <- if (is.null(b$anc_sets)) 1L else b$anc_sets
  anc_form <- if (sets > 1L && b$anc_form == "array") "array_sets" else b$anc_form
  bounds <- .batch_bounds(b$m, k, L, b$W, steps, threads, anc_form)
  # the array is read where it is, the rows run over all steps
  Nt <- if (anc_form == "array") steps + 1L else bounds$longest + 1L
  # a sweep's or a fit's later set steps on the run of the set before it
  # (.next_set()), which it hands on to the set after it at its end; a run
  # of its own is closed as the block ends, however it ends
  st <- b$state
  s <- .next_set(st, b, Nt)
  if (is.null(s)) s <- .step_vectors(b, Nt)
  kept <- FALSE
  on.exit(if (!kept && !is.null(s$run)) .Call(C_morvelanClose, s$run), add = TRUE)
  if (!is.null(b$seed) && b$anc_form %in% c("steps", "function")) {
    mine <- .swap_seed(b$seed)
    on.exit(.swap_seed(mine), add = TRUE)
  }
  anchors <- .anchor_batches(b$Anc, anc_form, b$m, k, steps,
                             k_all = if (is.null(b$k_all)) k else b$k_all,
                             first_rep = b$first_rep, step0 = b$step0, sets = sets)
  hist <- .history(steps, k, L, as.integer(threads))
  pb <- if (b$progress) utils::txtProgressBar(min = 0, max = steps, style = 3) else NULL
  if (!is.null(pb)) on.exit(close(pb), add = TRUE)
  # the run's matrices and the batch's, in pairs, copied in one call
  dsts <- c(list(hist$counts), if (L > 0L) hist$records)
  srcs <- c(list(s$Cnt), if (L > 0L) s[.rec_fields])
  batch <- bounds$first
  lens <- took_s <- numeric(0)  # the last batches' lengths and times
  sized <- list(a = NA)
  t0 <- 0L
  while (t0 < steps) {
    .stop_check()  # a cluster's worker told to stop (R/workers.R)
    anc <- NULL  # the last batch's anchors, garbage from here
    anc <- anchors(t0, min(batch, steps - t0))
    len <- anc$len
    row0 <- anc$row0
    if (t0 == 0L && is.null(s$run) && (len < steps || as.double(b$m) * k >= .open_from)) {
      # checked once, before the first batch (the time of a batch is that
      # of its steps); freed as the block ends, or by the collector. A
      # small run of one batch is one morvelanSteps call.
      s$run <- .open_run(s, anc$buf, row0, len, t0)
      # a run to be handed on starts its set as the later sets will
      # (.next_set()), so that they may take what it lays out at its start;
      # a set handed on is reduced to its counts, and nobody reads its
      # levels after its last step (the batch ending there may leave them
      # in the step's rows)
      if (!is.null(st) && !is.null(s$run))
        .Call(C_morvelanSet, s$run, s$G, s$Thr, s$Ra, s$Rb, s$Rc, b$U, b$S, as.integer(s$step0 + steps))
    }
    started <- proc.time()[[3L]]
    .step_batch(s, anc$buf, row0, len, t0)
    took <- proc.time()[[3L]] - started
    lens <- c(utils::tail(lens, 3L), len)
    took_s <- c(utils::tail(took_s, 3L), took)
    sized <- .next_batch(lens, took_s, bounds$longest, sized$a)
    batch <- sized$len
    # rows row0 + 1 ... of the batch's matrices to rows t0 + 1 ... (0-based:
    # row0 + 1 and t0), in place, so that no batch leaves garbage behind
    .rows(dsts, t0, srcs, row0 + 1L, len)
    if (L > 0L && row0 == 0L) .rows(s$RecAncSum, 0L, s$RecAncSum, len, 1L)
    if (!is.null(pb)) utils::setTxtProgressBar(pb, t0 + len)
    t0 <- t0 + len
  }
  # the run done, the next set may step on it
  if (!is.null(st) && !is.null(s$run)) {
    st$s <- s
    kept <- TRUE
  }
  c(list(counts = hist$counts, totals = s$Tot + 0L,
         records = c(list(individual = b$ind, repetition = b$rep), hist$records),
         U = s$U, S = s$S, switch_step = s$SwStep,
         threads = .Call(C_grantedThreads, s$Threads), threads_asked = s$Threads),
    if (!is.null(b$seed)) list(seed = .swap_seed(NULL, read = TRUE)))
}
