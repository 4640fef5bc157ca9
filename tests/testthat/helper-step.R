# Builds the 26 arguments of one simulation step as fresh vectors that the
# test alone holds (the step writes into them in place).
step_args <- function(U, Ic, W = NULL, S = NULL, m = NULL, k = NULL, Nt = 3L,
                      G = 1, Anc = 0, Thr = 10, Ra = c(0.5, 0.5),
                      Rb = c(0.5, 0.5), Rc = c(0.5, 0.5), checkNA = FALSE,
                      Rec = integer(0), Threads = 1L) {
  if (is.null(m)) m <- if (is.matrix(S)) nrow(S) else length(U)
  if (is.null(k)) k <- length(U) %/% max(m, 1L)
  n <- m * k
  if (is.null(S)) S <- matrix(1L, m, k)
  L <- length(Rec)
  list(U = as.numeric(U) + 0, Ic = as.numeric(rep_len(Ic, n)) + 0,
       W = W, Nb = numeric(n), G = as.numeric(G) + 0,
       Anc = rep_len(as.numeric(Anc), (Nt - 1) * n) + 0, t = 1L,
       Thr = as.numeric(Thr) + 0, S = matrix(as.integer(S), m, k),
       Ra = as.numeric(Ra) + 0, Rb = as.numeric(Rb) + 0, Rc = as.numeric(Rc) + 0,
       V = numeric(n), checkNA = as.logical(checkNA),
       Cnt = matrix(0L, Nt, k), Nt = as.integer(Nt), Tot = integer(k),
       Rec = as.integer(Rec), RecU0 = matrix(0, Nt, L), RecU = matrix(0, Nt, L),
       RecIc = matrix(0, Nt, L), RecNb = matrix(0, Nt, L),
       RecAnc = matrix(0, Nt, L), RecAncSum = matrix(0, Nt, L),
       RecS = matrix(0L, Nt, m), Threads = as.integer(Threads))
}

# One step at time t through .Call, on the vectors of `a`.
step <- function(a, t = a$t) {
  a$t <- t
  do.call(.Call, c(list("morvelan", PACKAGE = "morvelan"), unname(a)))
}

# A deep copy, so that two runs never share a vector.
fresh <- function(a) lapply(a, function(x) if (is.null(x)) NULL else unserialize(serialize(x, NULL)))

# The repetition step written out in R, for a dense weight matrix (or NULL).
ref_step <- function(a, t = 1L) {
  m <- nrow(a$S); k <- ncol(a$S); n <- m * k
  U <- matrix(a$U, m); Ic <- matrix(a$Ic, m)
  anc <- matrix(a$Anc[(t - 1) * n + seq_len(n)], m)
  Nb <- if (length(a$W) == 0) matrix(0, m, k) else crossprod(a$W, U)
  rate <- function(d, r) ifelse(d > 0, r[1], r[2])
  chg <- function(d, r) { rho <- rate(d, r); ifelse(rho == 0, 0, d * rho) }
  z <- (Nb + chg(Ic - Nb, a$Ra)) * a$G[1]
  u1 <- U + chg(z - U, a$Rb)
  u2 <- anc + chg(u1 - anc, a$Rc)
  S <- a$S
  s2 <- ifelse(S != 0, ifelse(!is.na(u2) & a$Thr[1] > u2, 1L, 0L), 0L)
  cnt <- colSums(bitwXor(S, s2) * (S != 0))
  list(U = as.vector(u2), V = as.vector(z), Nb = as.vector(Nb),
       S = matrix(s2, m, k), cnt = as.integer(cnt))
}

# The list and the fixed-count sparse forms of a dense matrix.
sparse_list <- function(W) {
  idx <- lapply(seq_len(ncol(W)), function(j) which(W[, j] != 0) - 1L)
  val <- unlist(lapply(seq_len(ncol(W)), function(j) W[W[, j] != 0, j]))
  list(idx, as.numeric(val))
}

# Weights in the list sparse form with the order of locality that the
# builders and sparse_weights() keep with them (their "order").
with_order <- function(W) structure(W, order = .Call("tieOrder", W, PACKAGE = "morvelan"))

sparse_fixed <- function(W, e) {
  idx <- matrix(0L, e, ncol(W)); val <- matrix(0, e, ncol(W))
  for (j in seq_len(ncol(W))) {
    nz <- which(W[, j] != 0)
    idx[seq_along(nz), j] <- nz - 1L   # padded with row 0 and weight 0
    val[seq_along(nz), j] <- W[nz, j]
  }
  list(idx, as.vector(val))
}

# The 30 fields of a batch: those of one step (t is the first step), then
# the last step T1, the switch steps (NA until a switch), the step number of
# row 0 and the status of the run.
steps_args <- function(a, T1, Step0 = 0L) {
  c(a, list(T1 = as.integer(T1), SwStep = rep(NA_integer_, length(a$U)),
            Step0 = as.integer(Step0), Status = integer(3)))
}

# A driver's routine on the fields of `b`: the list of the run's vectors
# (all but those a batch brings), then Anc, t, T1 and Step0.
batch_fields <- c("Anc", "t", "T1", "Step0")
driver_call <- function(routine, b)
  .Call(routine, b[setdiff(names(b), batch_fields)], b$Anc, b$t, b$T1, b$Step0,
        PACKAGE = "morvelan")

steps <- function(b) driver_call("morvelanSteps", b)

# What a batch must give: one morvelan() per step t ... T1 on a copy, with
# the switch steps read off the statuses before and after each step.
steps_by_step <- function(b) {
  r <- fresh(b)
  a <- r[1:26]
  for (t in seq(b$t, b$T1)) {
    before <- a$S + 0L
    step(a, as.integer(t))
    now <- before != 0L & a$S == 0L
    r$SwStep[now] <- b$Step0 + as.integer(t)
  }
  r[1:26] <- a
  r$Status <- c(NA_integer_, NA_integer_, 0L)
  r
}

# The step's tuning of tests and benchmarks (stepTuning, src/model/tuning.cc):
# sets the settings given (simd, lift, hold, runtime_waits, rows_from,
# rows_order, scratch, rows_stream) for the calls and batches that follow;
# returns the settings before, the widest instruction set and the counts of
# the runs.
tune_step <- function(...) .Call("stepTuning", list(...), PACKAGE = "morvelan")

# The step's kernels no wider than `level` (0 plain, 1 AVX2, 2 AVX-512), as
# far as the processor has them; -1 the widest it has. Returns the level now
# in use.
simd_level <- function(level) {
  widest <- tune_step(simd = level)$widest
  if (level < 0 || level > widest) widest else as.integer(level)
}

# Evaluates `code` with the step's settings of the tests: every thread asked
# for runs however small the work and, with `hold`, the first chunk of a run
# of three steps or more is handed over to another thread after its first
# step (in a team over dense weights, its first update comes late, after the
# others have reached the end of the step).
threads_reached <- function(code, hold = TRUE) {
  tune_step(lift = TRUE, hold = hold)
  on.exit(tune_step(lift = FALSE, hold = FALSE))
  code
}

# The step's runs so far: all, those on more than one thread, the chunks
# handed over between threads, the own orders of the split over
# individuals searched and taken from the weights, and the runs of that
# split that wrote their rows past the caches, and the sets of a run that
# started from the layout kept from an earlier set's start, and the
# batches whose last step's levels nobody read (left in rows).
step_counts <- function() setNames(tune_step()$counts, c("runs", "parallel", "given", "searched", "taken",
                                                         "streamed", "starts", "unput"))

# After a table run in threads_reached() from the counts `before`: some of
# its runs had several threads and (with `given`) some chunk changed hands,
# wherever the library runs regions of several threads on two processors
# or more.
expect_threads_reached <- function(before, given = TRUE) {
  if (processors() < 2 || !openmp_built()) return(invisible())
  d <- step_counts() - before
  expect_gt(d[["parallel"]], 0)
  if (given) expect_gt(d[["given"]], 0)
}

# A batch of `steps` steps from step t0 on, with records, starting
# statuses S and the step number of row 0 Step0 (its 30 arguments).
batch_case <- function(m, k, W, Threads, steps = 6L, t0 = 1L, Rec = integer(0),
                       S = NULL, Step0 = 0L, seed = 2) {
  set.seed(seed)
  Nt <- t0 + steps + 1L
  a <- step_args(U = rnorm(m * k, 0, 0.5), Ic = rnorm(m * k, 0.3, 0.3), W = W,
                 S = S, m = m, k = k, Nt = Nt, G = 0.9,
                 Anc = rnorm((Nt - 1) * m * k, 0.1, 0.2), Thr = 0.45,
                 Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05),
                 Rec = Rec, Threads = Threads)
  a$RecAncSum[t0, ] <- seq_along(Rec) / 4  # the running sums go on from here
  a$t <- as.integer(t0)
  steps_args(a, t0 + steps - 1L, Step0)
}
