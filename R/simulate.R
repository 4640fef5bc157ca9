# The driver: a whole simulation, a batch of steps per compiled call.

# Anchors given per repetition (an m x k x steps array) are read where they
# are, and a single value is passed as it is. Anchors shared by the
# repetitions (an m x steps matrix) are read where they are by a run of one
# batch; in longer runs each batch gets its columns, at most about this many
# doubles, so that memory stays flat however long the run.
.anchor_buffer_doubles <- 2^20

# A batch's rows (its counts and records) come to about this many values:
# few batches, and memory still flat however long the run. Many recorded
# individuals still get up to 16 steps a batch within the anchor buffer's
# size.
.batch_row_values <- 2^17

# A batch is also capped at about this many units of work per thread (a
# level updated or a weight applied, in one repetition): a few seconds at
# the slowest, a bound only where the times below mislead.
.batch_units <- 1e10

# The first batch does at most about this many units per thread, a fraction
# of a second: the steps' real speed is seen before more is risked in one
# call.
.batch_first_units <- 2.5e8

# From then on the times of the last batches (a fixed cost per call and a
# cost per step) set the next one: a batch takes about this many seconds,
# so that the progress bar moves and an interrupt is seen between batches,
# and up to .batch_stretch times as long where the fixed cost would
# otherwise be more than a tenth of it (large populations, whose calls lay
# out and check their weights and levels). Batch boundaries change no value.
.batch_seconds <- 0.5
.batch_stretch <- 4

# The next batch's length from the lengths n and times t of the last
# batches, t = a + b * n: a from a fit where the lengths differ (the last
# fit's a, 0 before any, where they do not), b from the last batch. Until
# a fit has seen three lengths (two are too few on a busy machine), the
# next is at least twice as long where that stays within the longest time. At most four times the last length, at
# least 1, at most `longest`; gives the length and a.
.next_batch <- function(n, t, longest, a = NA) {
  len <- n[length(n)]
  took <- t[length(t)]
  fitted <- !is.na(a) || length(unique(n)) > 2L
  if (is.na(a)) a <- 0
  if (length(unique(n)) > 1L) {
    a <- stats::cov(n, t) / stats::var(n)  # the slope, then the intercept
    a <- mean(t) - a * mean(n)
    a <- if (is.finite(a)) min(max(a, 0), 0.9 * min(t)) else 0
  }
  b <- (took - a) / len
  want <- min(.batch_seconds * .batch_stretch, max(.batch_seconds, 10 * a))
  next_len <- if (b > 0) floor((want - a) / b) else Inf
  if (!fitted && 2 * took <= .batch_seconds * .batch_stretch)
    next_len <- max(next_len, 2 * len)
  list(len = as.integer(max(1, min(longest, 4 * len, next_len))),
       a = if (fitted) a else NA)
}

simulate_population <- function(U0, Ic, W = NULL, G = 1, Anc = 0,
                                threshold, Ra, Rb, Rc, steps, S0 = 1L,
                                k = NULL, record = integer(0),
                                threads = default_threads(),
                                check_na = FALSE, sparse = TRUE,
                                progress = interactive(), cl = NULL,
                                start = NULL, keep_status = FALSE) {
  cont <- .check_start(start, missing(U0), missing(S0), k, record, missing(record))
  if (!is.null(cont)) {
    U0 <- cont$U
    S0 <- cont$S
    record <- cont$record
  }
  run <- .check_run(U0 = U0, Ic = Ic, W = W, G = G, Anc = Anc,
                    threshold = threshold, Ra = Ra, Rb = Rb, Rc = Rc,
                    steps = steps, S0 = S0, k = k, record = record,
                    threads = threads, check_na = check_na, sparse = sparse,
                    progress = progress, cl = cl, start = !is.null(cont))
  keep_status <- if (isFALSE(keep_status)) "none" else .keep_status(keep_status)
  .run_checked(run, .compact_call(match.call()), cl, missing(threads), cont, keep_status)
}

# The run of checked inputs (.check_run()), here or over `cl`, continued
# from `cont`; its result keeps `call` (NULL: none, as a sweep's runs, which
# then cost no call built only to be dropped).
.run_checked <- function(run, call, cl = NULL, default_thr = FALSE, cont = NULL,
                         keep_status = "none") {
  if (!is.null(cont)) run <- .continue_run(run, cont)
  if (keep_status != "none") .keep_status_fits(run, cont, keep_status)
  res <- if (is.null(cl)) do.call(.run_block, run$block) else
    .run_cluster(run, cl, default_thr)
  .result(res, run, call, cont, keep_status)
}

# What a run continued from `start` takes from it. Levels, statuses and the
# recorded individuals come from the result; giving them again is refused.
.check_start <- function(start, no_U0, no_S0, k, record, no_record) {
  if (is.null(start)) return(NULL)
  if (!inherits(start, "morvelan_sim"))
    .bad("start", "must be NULL or a result of simulate_population()")
  if (is.null(start$switch_step) || is.null(start$S) || is.null(start$U))
    .bad("start", "lacks the levels, statuses or switch steps a run continues from")
  if (!no_U0) .bad("U0", "is taken from 'start' (its final levels); leave it out")
  if (!no_S0) .bad("S0", "is taken from 'start' (its final statuses); leave it out")
  if (!is.null(k) && !identical(as.integer(k), start$k))
    .bad("k", "is %s, but 'start' has %d repetitions", .num_text(k), start$k)
  rec <- cbind(start$records$individual, start$records$repetition)
  if (!no_record) {
    mine <- .check_record(record, start$m, start$k)
    if (!identical(cbind(mine$ind, mine$rep), rec))
      .bad("record", "must name the individuals 'start' records (or be left out)")
  }
  list(sim = start, U = start$U, S = start$S, record = rec)
}

# The block of a continued run starts where `start` ended: its totals,
# switch steps, running anchor sums and step count.
.continue_run <- function(run, cont) {
  sim <- cont$sim
  b <- run$block
  b$Tot0 <- as.integer(sim$totals)
  b$SwStep0 <- sim$switch_step
  b$step0 <- as.integer(sim$steps)
  L <- length(b$ind)
  if (L > 0L) b$AncSum0 <- sim$records$AncSum[sim$steps, ]
  run$block <- b
  run
}

.result <- function(res, run, call, cont = NULL, keep_status = FALSE) {
  params <- run$params
  # the count that ran: the step takes at most what the process may use
  params$threads <- res$threads
  params$threads_asked <- res$threads_asked
  res$threads <- res$threads_asked <- NULL
  res$m <- run$m
  res$k <- run$k
  res$steps <- run$steps
  res$threshold <- run$block$thr
  res$weights <- run$form
  res$switched0 <- .switched(run$block$S, run$m, run$k)
  if (!is.null(cont)) {  # the history of `start`, then this run's steps
    sim <- cont$sim
    counts <- rbind(sim$counts, res$counts)
    dimnames(counts) <- .counts_dimnames  # in place: `counts` is not shared
    res$counts <- counts
    for (f in .record_fields)
      res$records[[f]] <- rbind(sim$records[[f]], res$records[[f]])
    res$steps <- res$steps + sim$steps
    res$switched0 <- sim$switched0
    params$steps <- res$steps
    params$continued <- sim$steps
  }
  # the statuses over time follow from the final statuses and the switch
  # steps (the switch is one way): kept only when asked for
  res$status1 <- if (keep_status != "none") .status_rows1(res$S, res$switch_step, res$steps)
  if (keep_status == "all") res$status <- .status_array(res$S, res$switch_step, res$steps)
  res$params <- params
  res$call <- call
  structure(res, class = "morvelan_sim")
}

# The individuals switched at the start in each repetition, from the
# starting statuses as given (0 or 1: one value, m recycled, or m * k).
.switched <- function(S0, m, k) {
  if (length(S0) == m * k && k > 1L) return(m - colSums(matrix(as.double(S0), m, k)))
  rep(m - sum(as.double(S0)) * (m / max(length(S0), 1L)), k)
}

# keep_status: FALSE (keep neither), "first" (status1) or TRUE (status1
# and status); "none", "first" or "all".
.keep_status <- function(x) {
  if (identical(x, "first")) return("first")
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    .bad("keep_status", "must be TRUE, FALSE or \"first\"")
  if (x) "all" else "none"
}

# The status of every individual of the first repetition after each step
# (a steps x m matrix), from its final statuses and switch steps.
.status_rows1 <- function(S, sw, steps) {
  m <- nrow(S)
  .Call(C_statusRows, as.integer(S[seq_len(m)]), as.integer(sw[seq_len(m)]), as.integer(steps), 0L)
}

# sim$status1 and sim[["status1"]]: kept, or derived when asked for.
# sim$status is matched exactly: it is not status1 when only that is kept.
`$.morvelan_sim` <- function(x, name) {
  if (identical(name, "status1")) .status1(x) else
    if (identical(name, "status")) .subset2(x, "status") else NextMethod()
}

`[[.morvelan_sim` <- function(x, i, ...) {
  if (identical(i, "status1")) .status1(x) else NextMethod()
}

.status1 <- function(x) {
  kept <- .subset2(x, "status1")
  S <- .subset2(x, "S")
  if (!is.null(kept) || is.null(S)) return(kept)
  steps <- .subset2(x, "steps")
  .fits_in_memory("status1", sprintf("a matrix of %s steps x %s individuals", .count_text(steps), .count_text(nrow(S))), 4 * as.double(steps) * nrow(S),
                  "as.data.frame(what = \"status\", repetitions = 1) selects individuals = and steps =")
  .status_rows1(S, .subset2(x, "switch_step"), .subset2(x, "steps"))
}

# The status of every individual and repetition after each step (an
# m x k x steps array), from the final statuses and the switch steps.
.status_array <- function(S, sw, steps) {
  st <- t(.Call(C_statusRows, as.integer(S), as.integer(sw), as.integer(steps), 0L))
  dim(st) <- c(nrow(S), ncol(S), steps)
  st
}

# The vectors one block of repetitions steps on, of `type` "double" or
# "integer". The step writes into them in place, so each is a vector of its
# own, never one of the caller's; those the result keeps are matrices from
# the start (no copy of them at the end). A large one is filled by up to
# `threads` threads; x = NULL leaves it unfilled.
.fresh <- function(x, n, type = "double", dim = NULL, threads = 1L)
  .Call(C_freshVector, x, n, type == "integer", if (!is.null(dim)) as.integer(dim),
        as.integer(threads))

# An nr x nc matrix of zeros, as matrix(0, nr, nc) without its R-level cost
# (a run lays out over a dozen).
# The machine's memory in bytes where the system tells it (Inf elsewhere).
.memory_bytes <- function() {
  x <- tryCatch(readLines("/proc/meminfo", n = 1L, warn = FALSE), error = function(e) "")
  v <- suppressWarnings(as.double(sub("^MemTotal: *([0-9]+) kB.*$", "\\1", x)))
  if (length(v) == 1L && is.finite(v) && v > 0) v * 1024 else Inf
}

.zeros <- function(nr, nc, type = "double", threads = 1L)
  .Call(C_freshVector, 0L, as.double(nr) * nc, type == "integer", c(as.integer(nr), as.integer(nc)),
        as.integer(threads))

# A run's vectors are checked once, when it is opened with the first
# batch's anchors and steps (as morvelanSteps would check them, with the
# same refusals); each batch then brings only its anchors and steps. TRUE:
# every batch is one morvelanSteps call that checks everything again (the
# tests compare the two).
.batch_reopen <- FALSE

# Runs of at least this many levels are opened even for one batch: in a
# run the influences and targets are work arrays, which spares a large
# population's step their putting back (and lets its own order keep its
# ties in them).
.open_from <- 2^18

# The run of the vectors `s`, opened with its first batch (an external
# pointer; NULL with .batch_reopen).
.open_run <- function(s, anc, row0, len, t0) {
  if (.batch_reopen) return(NULL)
  .Call(C_morvelanOpen, s$U, s$Ic, s$W, s$Nb, s$G, anc, row0 + 1L, s$thr,
        s$S, s$Ra, s$Rb, s$Rc, s$V, s$check_na, s$Cnt, s$Nt, s$Tot, s$Rec,
        s$RecU0, s$RecU, s$RecIc, s$RecNb, s$RecAnc, s$RecAncSum, s$RecS,
        s$threads, row0 + len, s$SwStep, s$step0 + t0 - row0, s$Status)
}

# Steps row0 + 1 ... row0 + len in one call; run steps t0 + 1 ... t0 + len,
# on the run s$run (.open_run()). With check_na, a level that has become
# NA or NaN ends the run, naming the step, the individual and the
# repetition.
.step_batch <- function(s, anc, row0, len, t0) {
  if (is.null(s$run)) {
    .Call(C_morvelanSteps, s$U, s$Ic, s$W, s$Nb, s$G, anc, row0 + 1L, s$thr,
          s$S, s$Ra, s$Rb, s$Rc, s$V, s$check_na, s$Cnt, s$Nt, s$Tot, s$Rec,
          s$RecU0, s$RecU, s$RecIc, s$RecNb, s$RecAnc, s$RecAncSum, s$RecS,
          s$threads, row0 + len, s$SwStep, s$step0 + t0 - row0, s$Status)
  } else {
    .Call(C_morvelanBatch, s$run, anc, row0 + 1L, row0 + len, s$step0 + t0 - row0)
  }
  if (!is.na(s$Status[1L]))
    .na_level(s, s$step0 + t0 + s$Status[1L] - row0, s$Status[2L] + 1L)
}

.na_level <- function(s, step, p) {
  i <- (p - 1L) %% s$m + 1L
  j <- (p - 1L) %/% s$m + s$first_rep
  what <- if (is.na(s$U[p]) && !is.nan(s$U[p])) "NA" else "NaN"
  msg <- sprintf("the level of individual %d in repetition %d became %s in step %d", i, j, what, step)
  stop(structure(class = c("morvelan_na_level", "error", "condition"),
                 list(message = msg, call = NULL, step = step, individual = i, repetition = j)))
}

# Runs all steps of one block of repetitions in this process; `first_rep`
# is the number of its first repetition in the whole run. A continued run
# starts from the totals Tot0, switch steps SwStep0 and running anchor sums
# AncSum0 after step0 steps.
.run_block <- function(m, k, U, Ic, W, G, Anc, anc_form, thr, Ra, Rb, Rc,
                       steps, S, ind, rep, threads, check_na, progress,
                       first_rep = 1L, step0 = 0L, Tot0 = NULL,
                       SwStep0 = NULL, AncSum0 = NULL, work = NULL,
                       k_all = k, seed = NULL) {
  n <- m * k
  L <- length(ind)
  # work per step: every level, and every weight in every repetition
  if (is.null(work)) work <- as.double(k) * (m + .entries(W, m))
  cap <- max(1, floor(.batch_units * max(1L, threads) / max(work, 1)))
  rows <- max(.batch_row_values / (k + 6 * L),
              min(16, .anchor_buffer_doubles / (k + 6 * L)))
  room <- switch(anc_form, array = Inf, scalar = rows,
                 shared = min(rows, .anchor_buffer_doubles / max(m, 1)),
                 rows)  # a feed keeps its own buffer within bounds
  batch <- as.integer(max(1, min(steps, cap, floor(room))))
  # the array is read where it is, the rows run over all steps
  Nt <- if (anc_form == "array") steps + 1L else batch + 1L
  # own levels are only read: m of them (one per individual, or a single
  # value) serve every repetition, and doubles are read where they are
  nic <- if (length(Ic) == n) n else m
  thr_fill <- as.integer(threads)
  Ic <- if (is.double(Ic) && length(Ic) == nic) Ic else .fresh(Ic, nic, threads = thr_fill)
  # The influences Nb and the targets V are not filled: the step writes
  # every element of them before it reads one, in every run of steps. The
  # split over repetitions computes the influences of a chunk (from dense
  # or sparse weights, or zeros without any) before its update reads them,
  # and the update writes every target; the split over individuals lays
  # its levels out in Nb's and V's memory (every element written) before a
  # step reads them, and ends with the last step's influences and targets;
  # a NaN stop (check_na) comes after a step that every repetition has
  # made, and only the level is read then; m = 0 or k = 0 leave nothing
  # to write. The records take a step's influence once it is computed, and
  # the result keeps neither vector. (The step promises this in
  # src/model/step/step.h.)
  s <- list(m = m, U = .fresh(U, n, dim = c(m, k), threads = thr_fill), Ic = Ic, W = W,
            Nb = .fresh(NULL, n), G = as.double(G), thr = as.double(thr),
            S = .fresh(S, n, "integer", c(m, k), thr_fill), Ra = Ra, Rb = Rb, Rc = Rc,
            V = .fresh(NULL, n), Cnt = .zeros(Nt, k, "integer"), Nt = Nt,
            Tot = if (is.null(Tot0)) integer(k) else as.integer(Tot0) + 0L,
            Rec = as.integer((rep - 1L) * m + (ind - 1L)),
            RecU0 = .zeros(Nt, L), RecU = .zeros(Nt, L),
            RecIc = .zeros(Nt, L), RecNb = .zeros(Nt, L),
            RecAnc = .zeros(Nt, L), RecAncSum = .zeros(Nt, L),
            RecS = integer(0), threads = as.integer(threads),  # no status records
            SwStep = .fresh(if (is.null(SwStep0)) NA_integer_ else SwStep0, n, "integer",
                            c(m, k), thr_fill),
            step0 = as.integer(step0), Status = integer(3),
            check_na = check_na, first_rep = as.integer(first_rep))
  if (L > 0L && !is.null(AncSum0)) s$RecAncSum[1L, ] <- AncSum0
  buf <- switch(anc_form,
                array = if (is.double(Anc)) Anc else as.double(Anc),  # read only
                scalar = as.double(Anc),  # the batch routine reads one value
                NULL)
  feed <- if (anc_form == "steps" || anc_form == "function") {
    # on a worker, the master's random numbers (see .run_cluster())
    if (!is.null(seed)) {
      mine <- .swap_seed(seed)
      on.exit(.swap_seed(mine), add = TRUE)
    }
    .anc_feed(Anc, anc_form, m, k, k_all, first_rep, step0)
  }
  # the counts and records keep a row a step: a step count beyond what
  # memory holds is refused naming it, before the first step (where the
  # system would let the allocation pass and then end the process as it
  # fills the rows)
  rows_bytes <- as.double(steps) * (4 * k + 8 * length(.record_fields) * L)
  too_many <- function(have = "")
    .bad("steps", "is %s, more than memory holds: the counts and records of so many steps (a row a step for %d repetitions and %d recorded individuals) take %.1f GB%s",
         .num_text(steps), k, L, rows_bytes / 2^30, have)
  if (rows_bytes > 2^30) {
    mem <- .memory_bytes()
    if (rows_bytes > mem) too_many(sprintf(", and this machine has %.1f GB", mem / 2^30))
  }
  counts <- out <- NULL
  tryCatch({
    counts <- .zeros(steps, k, "integer", thr_fill)
    out <- lapply(.record_fields, function(f) .zeros(steps, L, threads = thr_fill))
  }, error = function(e) too_many())
  dimnames(counts) <- .counts_dimnames
  pb <- if (progress) utils::txtProgressBar(min = 0, max = steps, style = 3) else NULL
  if (!is.null(pb)) on.exit(close(pb), add = TRUE)
  # the run's matrices and the batch's, in pairs, copied in one call
  dsts <- c(list(counts), if (L > 0L) out)
  srcs <- c(list(s$Cnt), if (L > 0L) s[.rec_fields])
  longest <- batch  # what the batch's matrices hold
  # the first batch short by the cost model (see .batch_first_units)
  if (as.double(batch) * work / max(1L, threads) > .batch_first_units)
    batch <- as.integer(max(1, floor(.batch_first_units * max(1L, threads) / max(work, 1))))
  lens <- took_s <- numeric(0)  # the last batches' lengths and times
  sized <- list(a = NA)
  t0 <- 0L
  while (t0 < steps) {
    len <- min(batch, steps - t0)
    row0 <- if (anc_form == "array") t0 else 0L
    if (!is.null(feed)) {  # may hold fewer steps than asked for
      buf <- f <- NULL  # the last batch's anchors, garbage from here
      f <- feed(t0, len)
      buf <- f$buf
      len <- f$len
    }
    if (anc_form == "shared")  # step s of the batch reads column t0 + s
      buf <- if (t0 == 0L && len == steps && is.double(Anc)) Anc else
        as.double(Anc[, t0 + seq_len(len), drop = FALSE])
    if (t0 == 0L && (len < steps || n >= .open_from)) {
      # checked once, before the first batch (the time of a batch is that
      # of its steps); freed as the block ends, or by the collector. A
      # small run of one batch is one morvelanSteps call.
      s$run <- .open_run(s, buf, row0, len, t0)
      if (!is.null(s$run)) on.exit(.Call(C_morvelanClose, s$run), add = TRUE)
    }
    started <- proc.time()[[3L]]
    .step_batch(s, buf, row0, len, t0)
    took <- proc.time()[[3L]] - started
    lens <- c(utils::tail(lens, 3L), len)
    took_s <- c(utils::tail(took_s, 3L), took)
    sized <- .next_batch(lens, took_s, longest, sized$a)
    batch <- sized$len
    # rows row0 + 1 ... of the batch's matrices to rows t0 + 1 ... (0-based:
    # row0 + 1 and t0), in place, so that no batch leaves garbage behind
    .rows(dsts, t0, srcs, row0 + 1L, len)
    if (L > 0L && row0 == 0L) .rows(s$RecAncSum, 0L, s$RecAncSum, len, 1L)
    if (!is.null(pb)) utils::setTxtProgressBar(pb, t0 + len)
    t0 <- t0 + len
  }
  names(out) <- .record_fields
  c(list(counts = counts, totals = s$Tot + 0L,
         records = c(list(individual = ind, repetition = rep), out),
         U = s$U, S = s$S, switch_step = s$SwStep,
         threads = .Call(C_grantedThreads, s$threads), threads_asked = s$threads),
    # a worker's random number state after the function's last call
    if (!is.null(seed)) list(seed = .swap_seed(NULL, read = TRUE)))
}

# The anchors of step t from a function of the step, checked as the run
# takes them (one value, m values or m x k), a refusal naming the step.
.anc_at <- function(Anc, t, m, k) {
  v <- tryCatch(Anc(t), error = function(e) {
    if (!length(formals(args(Anc))))
      .bad("Anc", "must be a function of one argument, the step; it takes none")
    where <- .job_place$where
    if (!nzchar(where))
      .bad("Anc", "(a function of the step) failed in step %d: %s", t, conditionMessage(e))
    # a worker has only what the function carries in its environment
    .bad("Anc", "(a function of the step) failed in step %d on %s: %s (the function travels with its enclosing environment only, not with the global one)",
         t, where, conditionMessage(e))
  })
  tryCatch(.check_one("Anc", v, sizes = .given_sizes(m, k)), error = function(e)
    .bad("Anc", "(a function of the step) in step %d %s", t, sub("^'Anc' ", "", conditionMessage(e))))
  v
}

# Anchors laid out batch by batch, for one value per step (`Anc` a vector
# of `steps` values) or a function of the step. The function is called once
# per step, in step order, on R's thread, with the step's number in the
# whole run (a continued run's first step is start$steps + 1): its random
# numbers come in that order whatever the batches and the threads. Each
# value is checked as it comes: one value, m values or m x k_all; a block
# of repetitions (first_rep ... first_rep + k - 1) takes its columns.
# feed(t0, len) gives the anchors of steps t0 + 1 ... t0 + len in the
# narrowest layout that holds them all (one value for a batch of one step,
# m values a step, or m * k), within the anchor buffer's size: it may give
# fewer steps, and keeps a value it has asked for for the next batch.
.anc_feed <- function(Anc, anc_form, m, k, k_all, first_rep, step0) {
  n <- m * k
  value <- function(t) {
    if (anc_form == "steps") return(Anc[[t]])
    v <- .anc_at(Anc, step0 + t, m, k_all)
    if (length(v) <= m || k == k_all) return(v)  # one value, m, or all columns
    v[(first_rep - 1) * m + seq_len(n)]
  }
  ahead <- NULL
  # the function's values since the last collection: a large population's
  # anchors per repetition are collected as they go (a collection of the
  # young generation, which holds them, costs little), not left to pile up
  # for several steps before R's next collection
  young <- 0
  function(t0, len) {
    if (young >= max(n, .anchor_buffer_doubles)) {
      gc(verbose = FALSE, full = FALSE)
      young <<- 0
    }
    vals <- vector("list", len)
    width <- 1
    got <- 0L
    for (i in seq_len(len)) {
      v <- if (!is.null(ahead)) ahead else value(t0 + i)
      ahead <<- NULL
      w <- max(width, if (length(v) == 1L) 1 else if (length(v) == m) m else n)
      if (i > 1L && max(w, m) * i > .anchor_buffer_doubles) {
        ahead <<- v  # step t0 + i opens the next batch
        break
      }
      vals[[i]] <- v
      young <<- young + length(v)
      width <- w
      got <- i
    }
    if (got == 1L) {
      v <- vals[[1L]]
      # one value, m values (shared, or k = 1) or m * k: the batch routine
      # tells them by their length
      return(list(buf = if (is.double(v) && length(v) == width) v else
        as.double(rep_len(v, width)), len = 1L))
    }
    width <- max(width, m)  # a batch of one value a step: m copies each
    list(buf = as.double(unlist(lapply(vals[seq_len(got)], rep_len, width))), len = got)
  }
}

# Puts `seed` in place as the random number state (NULL: none) and returns
# the state it replaced; with `read`, only returns the state.
.swap_seed <- function(seed, read = FALSE) {
  env <- globalenv()
  old <- if (exists(".Random.seed", envir = env, inherits = FALSE))
    get(".Random.seed", envir = env, inherits = FALSE)
  if (read) return(old)
  if (is.null(seed)) {
    if (!is.null(old)) rm(".Random.seed", envir = env)
  } else assign(".Random.seed", seed, envir = env)
  old
}

# The fields of the records, each a steps x L matrix (one column a recorded
# individual): the level before the step, after it, the own level, the
# influence, the anchor and the running sum of the anchors; the batch
# routine writes them into its vectors of the same names with "Rec" before.
.record_fields <- c("U0", "U", "Ic", "Nb", "Anc", "AncSum")
.rec_fields <- paste0("Rec", .record_fields)

# The counts' dimensions are named, their rows and columns not (a long run
# would hold a string a step). Set where a counts matrix is made, on a
# matrix nothing else holds yet, so that R sets them without a copy.
.counts_dimnames <- list(step = NULL, repetition = NULL)

.rows <- function(dst, dst_row, src, src_row, len)
  .Call(C_copyRows, dst, as.integer(dst_row), src, as.integer(src_row), as.integer(len))

# The weights a step applies to one repetition, in the form the step takes.
.entries <- function(W, m) {
  if (length(W) == 0L) return(0)
  if (is.matrix(W)) return(as.double(m) * m)
  length(W[[2L]])
}
