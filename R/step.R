# The compiled step's side in R: the vectors a block of repetitions steps
# on, the run the batch routines open on them, and one batch's call.

# The vectors one block of repetitions steps on, of `type` "double" or
# "integer". The step writes into them in place, so each is a vector of its
# own, never one of the caller's; those the result keeps are matrices from
# the start (no copy of them at the end). A large one is filled by up to
# `threads` threads; x = NULL leaves it unfilled.
.fresh <- function(x, n, type = "double", dim = NULL, threads = 1L)
  .Call(C_freshVector, x, n, type == "integer", if (!is.null(dim)) as.integer(dim),
        as.integer(threads))

# As .fresh(), but into `v` in place where v is such a vector already, of
# the type and dimensions asked for, that nothing else holds any more (the
# state of a sweep's earlier set that gave back only its counts, see
# .step_vectors()); NULL or any other v: a fresh one.
.refresh <- function(v, x, n, type, dim, threads) {
  if (is.null(v) || typeof(v) != type || length(v) != n || !identical(dim(v), as.integer(dim)))
    return(.fresh(x, n, type, dim, threads))
  .Call(C_refillVector, v, x, as.integer(threads))
}

# An nr x nc matrix of zeros, as matrix(0, nr, nc) without its R-level cost
# (a run lays out over a dozen).
.zeros <- function(nr, nc, type = "double", threads = 1L)
  .Call(C_freshVector, 0L, as.double(nr) * nc, type == "integer", c(as.integer(nr), as.integer(nc)),
        as.integer(threads))

# Rows src_row ... of each matrix of `src` to rows dst_row ... of the
# matrix of `dst` in its place (0-based), len of them, in place.
.rows <- function(dst, dst_row, src, src_row, len)
  .Call(C_copyRows, dst, as.integer(dst_row), src, as.integer(src_row), as.integer(len))

# The vectors of block b as the batch routines take them (one list, the
# routines' fields by name, in their order; m, step0 and first_rep are the
# driver's own),
# their rows (the counts and the records of a batch) Nt. A continued run starts from the
# totals Tot0, switch steps SwStep0 and running anchor sums AncSum0 after
# step0 steps.
.step_vectors <- function(b, Nt) {
  m <- b$m
  k <- b$k
  n <- m * k
  L <- length(b$ind)
  thr_fill <- as.integer(b$threads)
  # own levels are only read: m of them (one per individual, or a single
  # value) serve every repetition, and doubles are read where they are
  Ic <- b$Ic
  nic <- if (length(Ic) == n) n else m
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
  # src/model/step/step.h.) A run that is always opened (.run_block()) gets
  # them empty: the open then takes them from the C heap, outside R's, so
  # that a large run lays out half as much for R's collector, and they are
  # given back at the run's close.
  work <- if (as.double(n) >= .open_from && !.batch_reopen) numeric(0) else NULL
  # A run whose levels, statuses and switch steps nobody reads after it (a
  # sweep's set reduced to its counts) steps on those of the run before it
  # in `b$state` (an environment), filled anew in place, and leaves its own
  # there: a sweep of large sets lays out those vectors once, not once a
  # set (each set would otherwise wake R's collector for a full pass over
  # the weights' million vectors).
  st <- b$state
  U <- if (is.null(st)) .fresh(b$U, n, dim = c(m, k), threads = thr_fill) else
    .refresh(st$U, b$U, n, "double", c(m, k), thr_fill)
  S <- if (is.null(st)) .fresh(b$S, n, "integer", c(m, k), thr_fill) else
    .refresh(st$S, b$S, n, "integer", c(m, k), thr_fill)
  sw0 <- if (is.null(b$SwStep0)) NA_integer_ else b$SwStep0
  SwStep <- if (is.null(st)) .fresh(sw0, n, "integer", c(m, k), thr_fill) else
    .refresh(st$SwStep, sw0, n, "integer", c(m, k), thr_fill)
  if (!is.null(st)) {
    st$U <- U
    st$S <- S
    st$SwStep <- SwStep
  }
  s <- list(m = m, U = U, Ic = Ic, W = b$W,
            Nb = if (is.null(work)) .fresh(NULL, n) else work, G = as.double(b$G), Thr = as.double(b$thr),
            S = S, Ra = b$Ra, Rb = b$Rb, Rc = b$Rc,
            V = if (is.null(work)) .fresh(NULL, n) else numeric(0), checkNA = b$check_na, Cnt = .zeros(Nt, k, "integer"), Nt = Nt,
            Tot = if (is.null(b$Tot0)) integer(k) else as.integer(b$Tot0) + 0L,
            Rec = as.integer((b$rep - 1L) * m + (b$ind - 1L)),
            RecU0 = .zeros(Nt, L), RecU = .zeros(Nt, L),
            RecIc = .zeros(Nt, L), RecNb = .zeros(Nt, L),
            RecAnc = .zeros(Nt, L), RecAncSum = .zeros(Nt, L),
            RecS = integer(0), Threads = as.integer(b$threads),  # no status records
            SwStep = SwStep,
            step0 = as.integer(b$step0), Status = integer(3),
            first_rep = as.integer(b$first_rep),
            # the sets of a sweep side by side: each repetition's G,
            # threshold and rate pairs (8 a repetition), or NULL
            Par = b$par,
            # the check's table of the weights' columns (.check_run())
            Ties = b$ties)
  if (L > 0L && !is.null(b$AncSum0)) s$RecAncSum[1L, ] <- b$AncSum0
  s
}

# The vectors and the open run that the set before this one of a sweep or
# a fit (reduced to its counts, see .step_vectors()) left in `st`, for
# block b: the run given the set's gain, threshold and rate pairs, its
# levels, statuses and switch steps filled anew in place and its totals
# and the anchors' running sum set back, in one call (morvelanSet). The
# weights' table, the work arrays, the step's own order and its ties, and
# the layout and status bits of a start from the same U0 and S0 are then
# the run's already; everything else a set shares with the one before it (the very
# same U0, Ic, W, anchors' form, steps, records, threads and flags: the
# sets of one call, see .check_set()) the run holds as it was checked.
# NULL where there is none: the set then lays out and opens its own (and
# leaves them in st in turn, .run_block()). A run handed on is taken out of
# st while a set steps on it: a set that fails leaves nothing open behind
# (.run_block() closes it), and the next set opens a new one.
.next_set <- function(st, b, Nt) {
  if (is.null(st) || is.null(s <- st$s)) return(NULL)
  st$s <- NULL
  # not this set's (or refused): closed, and the set opens its own
  ok <- FALSE
  on.exit(if (!ok) .Call(C_morvelanClose, s$run))
  if (!is.null(b$Tot0) || !is.null(b$SwStep0) || !identical(b$step0, 0L) || !is.null(b$par) ||
      !identical(s$Nt, Nt) || !identical(s$Threads, as.integer(b$threads)) ||
      !identical(s$m, b$m) || ncol(s$U) != b$k)
    return(NULL)
  s$G <- as.double(b$G)
  s$Thr <- as.double(b$thr)
  s$Ra <- b$Ra
  s$Rb <- b$Rb
  s$Rc <- b$Rc
  # (its levels are read by nobody after its last step: the next set fills
  # them anew, see .run_block())
  .Call(C_morvelanSet, s$run, s$G, s$Thr, s$Ra, s$Rb, s$Rc, b$U, b$S, as.integer(b$steps))
  ok <- TRUE
  s
}

# Closes the run that sets of a sweep or a fit left in `st` (.next_set()),
# at the end of the call that ran them, however it ends, and gives back
# the check's table of the weights' columns of the run they were checked
# with (.keep_base(), .run_done()).
.close_sets <- function(st) {
  s <- st$s
  st$s <- NULL
  if (!is.null(s$run)) .Call(C_morvelanClose, s$run)
  .run_done(st$run)
}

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
  .Call(C_morvelanOpen, s, anc, row0 + 1L, row0 + len, s$step0 + t0 - row0)
}

# Steps row0 + 1 ... row0 + len in one call; run steps t0 + 1 ... t0 + len,
# on the run s$run (.open_run()). With check_na, a level that has become
# NA or NaN ends the run, naming the step, the individual and the
# repetition.
.step_batch <- function(s, anc, row0, len, t0) {
  if (is.null(s$run)) .Call(C_morvelanSteps, s, anc, row0 + 1L, row0 + len, s$step0 + t0 - row0)
  else .Call(C_morvelanBatch, s$run, anc, row0 + 1L, row0 + len, s$step0 + t0 - row0)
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
