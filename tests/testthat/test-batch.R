# morvelanSteps runs steps t ... T1 in one call; every written vector must
# be bit for bit what one morvelan() per step gives.

# Weights of m individuals in each of the four forms, from one sparse matrix
# with about `per_col` ties per column (a repeated row in column 1).
weight_forms <- function(m, per_col, seed = 1) {
  set.seed(seed)
  W <- matrix(0, m, m)
  W[sample.int(m * m, min(m * m, m * per_col))] <- runif(m * per_col, -1, 1) / per_col
  list3 <- sparse_list(W)
  if (m > 1) {
    l1 <- length(list3[[1]][[1]])
    list3[[1]][[1]] <- c(list3[[1]][[1]], 1L)
    list3[[2]] <- append(list3[[2]], 0.25, after = l1)
  }
  list(none = NULL, dense = W, fixed = sparse_fixed(W, max(1L, max(colSums(W != 0)))),
       list = list3)
}

expect_batch_as_steps <- function(b, info) {
  want <- steps_by_step(b)
  got <- fresh(b)
  expect_null(steps(got))
  for (nm in names(want))
    expect_identical(got[[nm]], want[[nm]], info = paste(info, nm))
}

test_that("a batch equals one step per call, in every weight form and thread count", {
  m <- 60L
  forms <- weight_forms(m, 6)
  S0 <- matrix(1L, m, 17)
  S0[sample.int(length(S0), 100)] <- 0L     # some have switched already
  S0[3, 2] <- 5L                            # any status but 0 is active
  # every thread asked for, and the first chunk handed over after its first
  # step (the sparse forms on two threads already take chunks, whatever the
  # machine's processors); dense weights on two and three threads are shared
  # by the team, which waits between steps in its own barrier or (own =
  # FALSE) in the runtime's
  cases <- expand.grid(form = names(forms), threads = c(1L, 2L, 3L, 15L), own = c(TRUE, FALSE),
                       stringsAsFactors = FALSE)
  cases <- cases[cases$own | cases$form == "dense", ]
  before <- step_counts()
  on.exit(tune_step(runtime_waits = FALSE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(cs$form, cs$threads, if (cs$own) "own waits" else "runtime's waits")
    tune_step(runtime_waits = !cs$own)
    # records in several repetitions, the same entry twice
    b <- batch_case(m, 17L, forms[[cs$form]], cs$threads, steps = 40L, t0 = 3L,
                    Rec = c(0L, 5L, 61L, 16L * m + 59L, 8L * m, 5L), S = S0,
                    Step0 = 100L)
    threads_reached(expect_batch_as_steps(b, info))
  }
  expect_threads_reached(before)
})

test_that("batches of one step, one repetition, no records, no individuals", {
  forms <- weight_forms(25L, 4)
  for (nm in names(forms)) {
    expect_batch_as_steps(batch_case(25L, 4L, forms[[nm]], 3L, steps = 1L), paste(nm, "one step"))
    expect_batch_as_steps(batch_case(25L, 1L, forms[[nm]], 4L, steps = 60L, Rec = 3:4),
                          paste(nm, "k = 1"))
  }
  # without status records (RecS empty) every other vector is the same
  b <- batch_case(25L, 4L, forms$list, 3L, steps = 30L, Rec = 3:4)
  want <- steps_by_step(b)
  b$RecS <- integer(0)
  got <- fresh(b)
  expect_null(steps(got))
  for (nm in setdiff(names(want), "RecS"))
    expect_identical(got[[nm]], want[[nm]], info = paste("no RecS", nm))
  expect_identical(got$RecS, integer(0))
  expect_batch_as_steps(batch_case(0L, 3L, NULL, 2L, steps = 3L), "m = 0")
  expect_batch_as_steps(batch_case(0L, 3L, list(list(), numeric(0)), 2L, steps = 3L),
                        "m = 0, list form")
})

test_that("a single anchor value is the anchor of every level in every step", {
  forms <- weight_forms(37L, 5)
  cases <- list(list(m = 37L, k = 5L, W = forms$list, th = 1L, Rec = c(0L, 40L, 184L)),
                list(m = 37L, k = 5L, W = forms$fixed, th = 3L, Rec = 2L),
                list(m = 37L, k = 1L, W = forms$dense, th = 2L, Rec = integer(0)),
                list(m = 1L, k = 1L, W = NULL, th = 1L, Rec = 0L))
  for (cs in cases) {
    info <- paste(cs$m, cs$k, cs$th)
    full <- batch_case(cs$m, cs$k, cs$W, cs$th, steps = 9L, t0 = 2L, Rec = cs$Rec)
    full$Anc[] <- 0.35
    one <- fresh(full)
    one$Anc <- 0.35
    steps(full)
    expect_null(steps(one))
    for (nm in setdiff(names(full), "Anc")) expect_identical(one[[nm]], full[[nm]], info = paste(info, nm))
  }
  # a NaN anchor ends the run at the first step, at the first position
  b <- batch_case(6L, 2L, NULL, 2L, steps = 4L)
  b$checkNA[] <- TRUE
  b$Rc[] <- 1
  b$Anc <- NaN
  steps(b)
  expect_identical(b$Status, c(1L, 0L, 0L))
})

test_that("anchors shared by the repetitions: T1 slices of m values", {
  forms <- weight_forms(37L, 5)
  cases <- list(list(m = 37L, k = 5L, W = forms$list, th = 1L, Rec = c(0L, 40L, 184L)),
                list(m = 37L, k = 5L, W = forms$fixed, th = 3L, Rec = 2L),
                list(m = 37L, k = 2L, W = NULL, th = 2L, Rec = c(36L, 73L)),
                list(m = 200L, k = 4L, W = matrix(runif(4e4, -1, 1) / 200, 200), th = 3L,
                     Rec = c(5L, 799L)))
  for (cs in cases) {
    info <- paste(cs$m, cs$k, cs$th)
    full <- batch_case(cs$m, cs$k, cs$W, cs$th, steps = 9L, t0 = 2L, Rec = cs$Rec)
    T1 <- full$T1
    shared <- matrix(rnorm(cs$m * T1, 0.1, 0.2), cs$m, T1)
    full$Anc <- as.vector(shared[, rep(seq_len(T1), each = cs$k)])  # k copies of each slice
    one <- fresh(full)
    one$Anc <- as.vector(shared)
    steps(full)
    expect_null(steps(one))
    for (nm in setdiff(names(full), "Anc")) expect_identical(one[[nm]], full[[nm]], info = paste(info, nm))
  }
})

test_that("own levels of m values are read by every repetition", {
  forms <- weight_forms(37L, 5)
  cases <- list(list(m = 37L, k = 5L, W = forms$list, th = 3L, Rec = c(0L, 40L, 184L), na = FALSE),
                list(m = 37L, k = 3L, W = forms$dense, th = 2L, Rec = 73L, na = TRUE),
                list(m = 43L, k = 6L, W = NULL, th = 1L, Rec = integer(0), na = TRUE))
  for (cs in cases) {
    info <- paste(cs$m, cs$k, cs$th)
    full <- batch_case(cs$m, cs$k, cs$W, cs$th, steps = 9L, t0 = 2L, Rec = cs$Rec)
    full$checkNA[] <- cs$na
    ic <- rnorm(cs$m, 0.3, 0.3)
    full$Ic <- rep(ic, cs$k)
    one <- fresh(full)
    one$Ic <- ic
    steps(full)
    expect_null(steps(one))
    for (nm in setdiff(names(full), "Ic")) expect_identical(one[[nm]], full[[nm]], info = paste(info, nm))
  }
  # an NA own level is seen before the first step, also in m values
  b <- batch_case(6L, 2L, NULL, 1L, steps = 3L)
  b$checkNA[] <- TRUE
  b$Ic <- c(0.1, 0.2, NA, 0.4, 0.5, 0.6)
  expect_error(steps(b), "U or Ic is NA.", fixed = TRUE)
})

test_that("rates of 0 change nothing in a batch, as in single steps", {
  m <- 43L  # not a multiple of any lane count
  b <- batch_case(m, 6L, weight_forms(m, 4)$list, 2L, steps = 12L, Rec = c(1L, 200L))
  b$Ra <- c(0, 0.2); b$Rb <- c(0.4, 0); b$Rc <- c(-0, 0.1)
  b$Ic[5] <- Inf  # a difference without bound, at a rate of 0 where it is positive
  expect_batch_as_steps(b, "zero rates")
})

test_that("the team split of a large dense matrix gives the same values", {
  # W of 1500^2 doubles is beyond what threads share through the caches;
  # the team reads the levels from a copy that each step's updates refresh
  # (columns of 1500 levels never all start a cache line; of 1504, they may)
  set.seed(3)
  for (m in c(1500L, 1504L)) {
    W <- matrix(runif(m * m, -1, 1) / m, m)
    for (k in c(1L, 3L, 7L)) {  # one repetition: the team shares its columns
      b <- batch_case(m, k, W, 3L, steps = 4L, Rec = c(1L, m * k - 1L))
      expect_batch_as_steps(b, paste("team m =", m, "k =", k))
    }
  }
})

# Chunks of repetitions side by side must sum each value in the order of
# its ties, starting from 0: the R sum below adds them one at a time.
ref_sparse_nb <- function(U, m, idx, w) {
  U <- matrix(U, m)
  Nb <- matrix(0, m, ncol(U))
  pos <- 0L
  for (i in seq_len(m)) {
    s <- numeric(ncol(U))
    for (r in idx[[i]]) {
      pos <- pos + 1L
      s <- s + U[r + 1L, ] * w[pos]
    }
    Nb[i, ] <- s
  }
  as.vector(Nb)
}

test_that("sparse influence over chunk edges equals the sum tie by tie", {
  m <- 2000L
  set.seed(4)
  W <- matrix(0, m, m)
  nz <- sample.int(m * m, m * 20)
  W[nz] <- runif(length(nz), -1, 1) / 20
  Wl <- sparse_list(W)
  Wf <- sparse_fixed(W, max(colSums(W != 0)))
  for (k in c(1L, 7L, 8L, 9L, 17L, 64L)) {
    U <- rnorm(m * k)
    want <- ref_sparse_nb(U, m, Wl[[1]], Wl[[2]])
    for (th in c(1L, 3L, 15L)) for (form in list(Wl, Wf)) {
      a <- step_args(U = U, Ic = 0, W = form, m = m, k = k, Threads = th)
      step(a)
      expect_identical(a$Nb, want, info = paste(k, th))
    }
  }
})

test_that("statuses that switch carry their step number, others keep theirs", {
  b <- batch_case(30L, 3L, NULL, 2L, steps = 5L, t0 = 2L, Step0 = 40L)
  b$SwStep[] <- -7L
  got <- fresh(b)
  steps(got)
  switched <- b$S != 0L & got$S == 0L
  expect_true(any(switched))
  expect_true(all(got$SwStep[switched] >= 42L & got$SwStep[switched] <= 46L))
  expect_identical(got$SwStep[!switched], rep(-7L, sum(!switched)))
})

test_that("a level that becomes NaN ends the run and names step and position", {
  m <- 40L; k <- 9L
  for (th in c(1L, 4L)) {
    b <- batch_case(m, k, weight_forms(m, 3)$list, th, steps = 30L, t0 = 2L)
    b$checkNA[] <- TRUE
    # the anchors of step 5 (slice 4) at two positions, and of step 9
    # earlier in the vector: step 5 is reported, with its lower position
    b$Anc[4L * m * k + c(8L * m + 3L, 2L * m + 11L) + 1L] <- c(Inf, NaN)
    b$Anc[8L * m * k + 1L] <- NaN
    b$Rc[] <- 1   # the anchor's value passes straight into the level
    got <- fresh(b)
    expect_null(threads_reached(steps(got)))
    expect_identical(got$Status, c(5L, 2L * m + 11L, 0L), info = th)
    # every repetition has run through step 5 as one step per call would
    ref <- fresh(b)
    ref$T1 <- 5L
    want <- steps_by_step(ref)
    for (nm in c("Cnt", "RecU0")) expect_identical(got[[nm]][1:6, ], want[[nm]][1:6, ])
  }
  # without the flag the run goes on, NaN and all
  b$checkNA[] <- FALSE
  got <- fresh(b)
  steps(got)
  expect_identical(got$Status, c(NA_integer_, NA_integer_, 0L))
  expect_identical(got[1:26], steps_by_step(b)[1:26])
  # NA before the first step is refused as by the step, nothing written
  b <- batch_case(m, k, NULL, 2L, steps = 3L)
  b$checkNA[] <- TRUE
  b$U[7] <- NA
  before <- fresh(b)
  expect_error(steps(b), "^ U or Ic is NA\\.$")
  expect_identical(b, before)
})

test_that("the batch's own arguments are checked before anything is written", {
  base <- function() batch_case(3L, 2L, NULL, 1L, steps = 2L)
  cases <- list(
    list(function(b) { b$T1 <- 4L; b },
         "argument 27 ('T1') of 'morvelanSteps': must satisfy t <= T1 < Nt = 4 (t = 1), not 4"),
    list(function(b) { b$t <- 2L; b$T1 <- 1L; b },
         "argument 27 ('T1') of 'morvelanSteps': must satisfy t <= T1 < Nt = 4 (t = 2), not 1"),
    list(function(b) { b$T1 <- NA_integer_; b },
         "argument 27 ('T1') of 'morvelanSteps': must satisfy t <= T1 < Nt = 4 (t = 1), not NA"),
    list(function(b) { b$T1 <- 2; b },
         "argument 27 ('T1') of 'morvelanSteps': must be an integer vector, not of type 'double'"),
    list(function(b) { b$Anc <- b$Anc[1:5]; b },
         "argument 6 ('Anc') of 'morvelanSteps': must have at least T1*m*k = 12 elements (or T1*m = 6, shared by the repetitions, or 1), not 5"),
    list(function(b) { b$Anc <- b$Anc[1:7]; b },
         "argument 6 ('Anc') of 'morvelanSteps': must have at least T1*m*k = 12 elements (or T1*m = 6, shared by the repetitions, or 1), not 7"),
    list(function(b) { b$SwStep <- integer(5); b },
         "argument 28 ('SwStep') of 'morvelanSteps': must have m*k = 6 elements, not 5"),
    list(function(b) { b$Step0 <- NA_integer_; b },
         "argument 29 ('Step0') of 'morvelanSteps': must lie in 0 ... 2^31 - 1 - T1 = 2147483645, not NA"),
    list(function(b) { b$Step0 <- .Machine$integer.max - 1L; b },
         "argument 29 ('Step0') of 'morvelanSteps': must lie in 0 ... 2^31 - 1 - T1 = 2147483645, not 2147483646"),
    list(function(b) { b$Status <- integer(2); b },
         "argument 30 ('Status') of 'morvelanSteps': must have at least 3 elements"),
    list(function(b) { b$Status <- b$SwStep; b },
         "argument 28 ('SwStep') of 'morvelanSteps': shares its memory with argument 30 ('Status'); the step writes into it, so it needs a vector of its own"),
    list(function(b) { b$Threads <- 0L; b },
         "argument 26 ('Threads') of 'morvelanSteps': must be at least 1, not 0"))
  for (cs in cases) {
    b <- cs[[1]](base())
    before <- fresh(b)
    err <- tryCatch({ steps(b); NULL }, error = function(e) conditionMessage(e))
    expect_identical(err, paste0(" ", cs[[2]]))
    expect_identical(b, before, info = cs[[2]])
  }
  b <- base()
  expect_error(do.call(.Call, c(list("morvelanSteps", PACKAGE = "morvelan"), unname(b)[1:4])),
               "expecting 5 for 'morvelanSteps'")
  # the list of vectors: every field by its name, once; other names are
  # not the routine's and pass
  vecs <- function(b) b[setdiff(names(b), batch_fields)]
  lists <- list(
    list(function(v) v[names(v) != "Status"], "morvelanSteps: the list of vectors has no element 'Status'"),
    list(function(v) { names(v)[names(v) == "Thr"] <- "thr"; v },
         "morvelanSteps: the list of vectors has no element 'Thr'"),
    list(function(v) c(v, list(Nb = numeric(6))), "morvelanSteps: the list of vectors has the element 'Nb' twice"),
    list(unname, "morvelanSteps: 'vectors' must be a named list of the run's vectors, not a list without names"),
    list(function(v) v$U, "morvelanSteps: 'vectors' must be a named list of the run's vectors, not double"))
  for (routine in c("morvelanSteps", "morvelanOpen")) for (cs in lists) {
    b <- base()
    before <- fresh(b)
    err <- tryCatch({ .Call(routine, cs[[1]](vecs(b)), b$Anc, b$t, b$T1, b$Step0, PACKAGE = "morvelan"); NULL },
                    error = function(e) conditionMessage(e))
    expect_identical(err, paste0(" ", cs[[2]]), info = routine)
    expect_identical(b, before, info = cs[[2]])
  }
  b <- base()
  want <- fresh(b)
  steps(want)
  .Call("morvelanSteps", c(vecs(b), list(m = 3L, note = "the driver's own")), b$Anc, b$t, b$T1, b$Step0,
        PACKAGE = "morvelan")
  expect_identical(b, want)
})
