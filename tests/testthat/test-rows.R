# Large sparse populations split their individuals over the threads (their
# levels side by side for the whole batch); every written vector must be bit
# for bit what the split over repetitions gives. The step's tuning (stepTuning)
# sets from which m on the individuals are split, so that small cases take
# that road.

# Runs `b` (30 arguments: a batch; 26: one step) on a copy, its individuals
# split over the threads from m = `rows_from` on (-1: as the plan finds;
# NA: never).
run_split <- function(b, rows_from, order = -1L) {
  on.exit({tune_step(rows_from = -1L); tune_step(rows_order = -1L)})
  tune_step(rows_order = as.integer(order))
  tune_step(rows_from = if (is.na(rows_from)) .Machine$integer.max else as.integer(rows_from))
  r <- fresh(b)
  if (length(b) == 30L) steps(r) else step(r)
  r
}

# Expects every vector of `b` run with each split identical (`want`: the
# repetition split's, when already at hand).
expect_splits_agree <- function(b, info, rows_from = 0L, want = run_split(b, NA),
                                order = -1L, skip = character(0)) {
  got <- run_split(b, rows_from, order)
  got$Threads <- want$Threads
  for (nm in setdiff(names(want), skip))
    expect_identical(got[[nm]], want[[nm]], info = paste(info, nm))
}

# Sparse weights of m individuals, about `per_col` ties each, in the list
# and the fixed-count forms: some columns empty, a row repeated in column 1.
rows_forms <- function(m, per_col, seed = 3) {
  set.seed(seed)
  W <- matrix(0, m, m)
  nz <- min(m * m, m * per_col)
  W[sample.int(m * m, nz)] <- runif(nz, -1, 1) / per_col
  if (m > 2) W[, c(2L, m %/% 2L + 1L)] <- 0
  l <- sparse_list(W)
  if (m > 1) {
    l[[1]][[1]] <- c(l[[1]][[1]], 0L)
    l[[2]] <- append(l[[2]], 0.375, after = length(l[[1]][[1]]) - 1L)
  }
  list(list = l, fixed = sparse_fixed(W, max(1L, max(colSums(W != 0)))))
}

test_that("split over individuals: the same values in every form, size and thread count", {
  # m across tiles and blocks of individuals (not multiples of them), k in
  # groups of 16, 8, 4, 2 and 1 side by side
  cases <- expand.grid(m = c(1L, 9L, 1061L), k = c(1L, 7L, 20L), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    m <- cases$m[i]; k <- cases$k[i]
    forms <- rows_forms(m, 5)
    S0 <- matrix(1L, m, k)
    S0[sample.int(length(S0), length(S0) %/% 5)] <- 0L
    rec <- unique(c(0L, m * k - 1L, (k %/% 2L) * m + m %/% 3L))
    for (form in names(forms)) for (th in c(1L, 3L, 15L)) {
      info <- paste(form, "m", m, "k", k, "threads", th)
      b <- batch_case(m, k, forms[[form]], th, steps = 5L, t0 = 2L, Rec = rec,
                      S = S0, Step0 = 40L)
      expect_splits_agree(b, info)
      expect_splits_agree(b[1:26], paste(info, "one step"))
    }
  }
})

test_that("split over individuals: no status records, anchors and own levels of every form", {
  m <- 700L; k <- 5L
  W <- rows_forms(m, 8)$list
  b <- batch_case(m, k, W, 3L, steps = 6L, Rec = c(3L, 2L * m + 1L))
  b$RecS <- integer(0)
  expect_splits_agree(b, "no RecS")
  b$Anc <- 0.25
  expect_splits_agree(b, "one anchor")
  b$Anc <- rnorm(6L * m, 0.1, 0.2)
  expect_splits_agree(b, "shared anchors")
  b$Ic <- b$Ic[seq_len(m)] + 0
  expect_splits_agree(b, "m own levels")
  b$Ic <- rep(b$Ic, k)
  expect_splits_agree(b, "the same own levels in every repetition")
})

test_that("split over individuals: a NaN level stops the batch as the other split does", {
  m <- 300L; k <- 6L
  W <- rows_forms(m, 6)$list
  # the NaN in the first repetition, so that the other split on one thread
  # stops every repetition at that step too; stops at the first, the second
  # (the levels then lie in either array) and the last step of the batch
  for (stop_at in c(2L, 3L, 4L, 7L)) for (th in c(1L, 4L)) {
    b <- batch_case(m, k, W, 1L, steps = 6L, t0 = 2L, Rec = c(5L, m + 2L))
    b$checkNA[] <- TRUE
    b$Anc[(stop_at - 1L) * m * k + c(17L, 4L * m + 2L) + 1L] <- c(NaN, NaN)
    b$Rc[] <- 1
    want <- run_split(b, NA)
    b$Threads <- th
    got <- run_split(b, 0L)
    expect_identical(got$Status, c(stop_at, 17L, 0L))
    got$Threads <- want$Threads
    for (nm in names(want)) expect_identical(got[[nm]], want[[nm]], info = paste(stop_at, th, nm))
  }
})

test_that("split over individuals: a level gone infinite is no NaN, in every instruction set", {
  # the own level 1.7e308 with Ra 1 and G 2 makes the level of individual 18
  # in repetition 4 infinite in the first step, and NaN only in the second:
  # a batch with check_na goes on through the first (one of a single step
  # does not stop at all) and stops at the second, in every width of lanes
  m <- 300L; k <- 16L
  W <- rows_forms(m, 6)$list
  widest <- simd_level(-1L)
  on.exit(simd_level(-1L))
  b <- batch_case(m, k, W, 1L, steps = 6L, t0 = 2L, Rec = c(5L, m + 2L))
  b$checkNA[] <- TRUE
  b$Ic[3L * m + 18L] <- 1.7e308
  b$G[] <- 2
  b$Ra[] <- 1
  one <- b
  one$T1 <- one$t
  want <- run_split(b, NA)
  want_one <- run_split(one, NA)
  expect_identical(want$Status, c(3L, 3L * m + 17L, 0L))
  expect_identical(want_one$Status, c(NA_integer_, NA_integer_, 0L))
  expect_identical(which(is.infinite(want_one$U)), 3L * m + 18L)
  for (level in 0:widest) {
    simd_level(level)
    for (th in c(1L, 4L)) {
      b$Threads <- one$Threads <- th
      expect_splits_agree(b, paste("infinite, level", level, "threads", th), want = want)
      expect_splits_agree(one, paste("infinite, one step, level", level, "threads", th),
                          want = want_one)
    }
  }
})

test_that("split over individuals in an order of its own: the values of the caller's order", {
  # the run numbers the individuals by a search over the ties where the
  # own levels and the anchors are shared by the repetitions; every value
  # comes back in the caller's order
  for (m in c(9L, 1061L)) for (k in c(1L, 7L, 20L)) {
    W <- rows_forms(m, 5)$list
    set.seed(m + k)
    S0 <- matrix(1L, m, k)
    S0[sample.int(length(S0), length(S0) %/% 5)] <- 0L
    b <- batch_case(m, k, W, 1L, steps = 6L, t0 = 2L,
                    Rec = unique(c(0L, m * k - 1L, (k %/% 2L) * m + m %/% 3L)),
                    S = S0, Step0 = 40L)
    b$Ic <- b$Ic[seq_len(m)] + 0
    for (anc in list(0.25, rnorm(7L * m, 0.1, 0.2))) {
      b$Anc <- anc
      b$Threads <- 1L
      want <- run_split(b, NA)
      for (th in c(1L, 3L, 15L)) {
        b$Threads <- th
        expect_splits_agree(b, paste("order m", m, "k", k, "threads", th, length(anc)),
                            want = want, order = 1L)
      }
    }
  }
  # a NaN stop in that order: the lowest position in the caller's order
  m <- 300L; k <- 6L
  b <- batch_case(m, k, rows_forms(m, 6)$list, 1L, steps = 6L, t0 = 2L, Rec = c(5L, m + 2L))
  b$Ic <- b$Ic[seq_len(m)] + 0
  b$Anc <- rnorm(7L * m, 0.1, 0.2)
  b$Anc[3L * m + c(200L, 17L) + 1L] <- NaN
  b$checkNA[] <- TRUE
  b$Rc[] <- 1
  want <- run_split(b, NA)
  expect_identical(want$Status, c(4L, 17L, 0L))
  b$Threads <- 4L
  expect_splits_agree(b, "order NaN", want = want, order = 1L)
})

test_that("a large population: the plan's split gives the values of the repetition split", {
  skip_on_cran()
  m <- 200000L
  set.seed(7)
  xy <- matrix(runif(2 * m), ncol = 2)
  r <- sqrt(10 / (pi * m))
  grid <- order(floor(xy[, 2] / r), floor(xy[, 1] / r))
  for (ord in c("random", "grid")) {
    p <- if (ord == "grid") xy[grid, ] else xy
    set.seed(8)
    W <- neighbour_weights(p, r, p = 0.2, scale = 10)
    for (k in c(4L, 20L)) {
      set.seed(9)
      a <- step_args(U = rnorm(m * k, 0, 0.1), Ic = rep(rnorm(m, 0.5, 0.3), k), W = W,
                     m = m, k = k, Nt = 4L, Anc = 0, Thr = 0.305, Ra = c(0.3, 0.1),
                     Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), Rec = c(0L, m * k - 1L))
      a$Anc <- 0.3
      a$RecS <- integer(0)
      b <- steps_args(a, 3L)
      want <- run_split(b, NA)
      for (th in c(1L, 3L, 15L)) {
        b$Threads <- th
        expect_splits_agree(b, paste(ord, k, th), rows_from = -1L, want = want)
      }
      rm(a, b, want); invisible(gc())
    }
  }
})

test_that("split over individuals: every instruction set, rates of 0, statuses other than 0 and 1", {
  # k = 23: groups of 16, 4, 2 and 1; a rate of 0 takes the masked changes;
  # statuses of 2 and -1 count by their exclusive or, which the split over
  # repetitions does (this one leaves such a run to it)
  m <- 1061L; k <- 23L
  W <- rows_forms(m, 6)$list
  widest <- simd_level(-1L)
  on.exit(simd_level(-1L))
  S0 <- matrix(1L, m, k)
  S0[sample.int(length(S0), length(S0) %/% 4)] <- 0L
  odd <- S0
  odd[c(5L, 3L * m + 8L)] <- c(2L, -1L)
  cases <- list(list(what = "plain"), list(what = "rate 0", Ra = c(0, 0.1), Rc = c(0.1, 0)),
                list(what = "odd statuses", S = odd))
  for (level in 0:widest) {
    simd_level(level)
    for (cs in cases) for (order in c(0L, 1L)) {
      b <- batch_case(m, k, W, 3L, steps = 5L, t0 = 2L, Rec = c(4L, 20L * m + 9L),
                      S = if (is.null(cs$S)) S0 else cs$S, Step0 = 7L)
      if (!is.null(cs$Ra)) b$Ra[] <- cs$Ra
      if (!is.null(cs$Rc)) b$Rc[] <- cs$Rc
      if (order == 1L) {
        b$Ic <- b$Ic[seq_len(m)] + 0
        b$Anc <- 0.2
      }
      expect_splits_agree(b, sprintf("level %d, %s, order %d", level, cs$what, order),
                          order = order)
    }
  }
})

test_that("split over individuals, Nb and V as work arrays: every other vector as before", {
  # a driver that reads neither Nb nor V lets the step leave anything in
  # them: no influences and targets are put back, and in the run's own order
  # the levels take Nb's array and U's, the ties V's; batches of even and
  # odd length, NaN stops at several steps (the last rows in either array)
  on.exit(tune_step(scratch = 0L), add = TRUE)
  m <- 1061L
  for (k in c(1L, 7L, 20L)) for (order in c(0L, 1L)) for (steps in c(5L, 6L)) {
    W <- rows_forms(m, 5)$list
    b <- batch_case(m, k, W, 1L, steps = steps, t0 = 2L,
                    Rec = unique(c(0L, m * k - 1L, (k %/% 2L) * m + m %/% 3L)), Step0 = 3L)
    b$Ic <- b$Ic[seq_len(m)] + 0
    b$Anc <- rnorm((steps + 1L) * m, 0.1, 0.2)
    tune_step(scratch = 0L)
    want <- run_split(b, NA)
    tune_step(scratch = 1L)
    for (th in c(1L, 3L, 15L)) {
      b$Threads <- th
      expect_splits_agree(b, sprintf("work arrays k %d order %d steps %d threads %d", k, order, steps, th),
                          want = want, order = order, skip = c("Nb", "V"))
    }
    b$checkNA[] <- TRUE
    b$Rc[] <- 1
    for (stop_at in c(3L, 4L)) {
      a <- b
      a$Anc[(stop_at - 1L) * m + c(17L, 200L) + 1L] <- NaN
      tune_step(scratch = 0L)
      a$Threads <- 1L
      want <- run_split(a, NA)
      tune_step(scratch = 1L)
      a$Threads <- 4L
      expect_splits_agree(a, sprintf("work arrays NaN k %d order %d step %d", k, order, stop_at),
                          want = want, order = order, skip = c("Nb", "V"))
    }
  }
})

test_that("split over individuals: rows written past the caches hold what ordinary stores write", {
  # a tile's new rows go to memory by streaming stores in whole cache lines
  # and by ordinary ones at either end; m is no multiple of a tile, so that
  # tiles, blocks and the threads' parts meet inside lines at every offset
  # (k = 5: groups of 4 and 1, the second at an offset of 4m doubles); one
  # step of the run's own order writes rows too, a NaN stop reads them back
  widest <- simd_level(-1L)
  on.exit({simd_level(-1L); tune_step(rows_stream = -1L, scratch = 0L)}, add = TRUE)
  m <- 1061L
  W <- rows_forms(m, 5)$list
  cases <- expand.grid(k = c(1L, 5L, 16L), steps = c(1L, 4L), order = c(0L, 1L),
                       scratch = c(0L, 1L), stop = c(FALSE, TRUE))
  cases <- cases[!cases$stop | cases$steps > 1L, ]
  for (level in 0:widest) {
    simd_level(level)
    for (i in seq_len(nrow(cases))) {
      cs <- cases[i, ]
      set.seed(i)
      S0 <- matrix(1L, m, cs$k)
      S0[sample.int(length(S0), length(S0) %/% 5)] <- 0L
      b <- batch_case(m, cs$k, W, 1L, steps = cs$steps, t0 = 2L,
                      Rec = unique(c(0L, m * cs$k - 1L, (cs$k %/% 2L) * m + 3L)), S = S0, Step0 = 5L)
      if (cs$order == 1L) {
        b$Ic <- b$Ic[seq_len(m)] + 0
        b$Anc <- rnorm((cs$steps + 1L) * m, 0.1, 0.2)
      }
      if (cs$stop) {
        b$checkNA[] <- TRUE
        b$Anc[2L * (if (cs$order == 1L) 1L else cs$k) * m + 700L] <- NaN
      }
      tune_step(scratch = cs$scratch)
      tune_step(rows_stream = 0L)
      want <- run_split(b, 0L, cs$order)
      tune_step(rows_stream = 1L)
      before <- step_counts()[["streamed"]]
      for (th in 1:2) {
        b$Threads <- th
        expect_splits_agree(b, sprintf("level %d, k %d, steps %d, order %d, scratch %d, stop %s, threads %d",
                                       level, cs$k, cs$steps, cs$order, cs$scratch, cs$stop, th),
                            want = want, order = cs$order)
      }
      # (one step in the caller's order writes no rows; one repetition's
      # anchors of each step keep that order)
      caller <- cs$order == 0L || cs$k == 1L
      expect_equal(step_counts()[["streamed"]] - before, if (cs$steps == 1L && caller) 0 else 2)
    }
  }
})

test_that("a large population streams its rows past the caches, with the values of ordinary stores", {
  # above 64 MB of new levels a step (but the last) streams its rows; a
  # small run does not
  skip_on_cran()
  on.exit(tune_step(rows_stream = -1L), add = TRUE)
  m <- 530000L; k <- 16L
  set.seed(11)
  W <- neighbour_weights(matrix(runif(2 * m), ncol = 2), sqrt(10 / (pi * m)), p = 0.2, scale = 10)
  a <- step_args(U = rnorm(m * k, 0, 0.1), Ic = rnorm(m, 0.5, 0.3), W = W, m = m, k = k,
                 Nt = 4L, Anc = 0, Thr = 0.305, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                 Rc = c(0.1, 0.05), Rec = c(0L, m * k - 1L))
  a$Anc <- 0.3
  a$RecS <- integer(0)
  b <- steps_args(a, 3L)
  rm(a, W)
  tune_step(rows_stream = 0L)
  want <- run_split(b, 0L)
  tune_step(rows_stream = -1L)
  for (th in c(1L, 2L)) {
    b$Threads <- th
    before <- step_counts()[["streamed"]]
    expect_splits_agree(b, paste("large, threads", th), want = want)
    expect_equal(step_counts()[["streamed"]] - before, 1)
  }
  small <- batch_case(1061L, 16L, rows_forms(1061L, 5)$list, 2L, steps = 4L)
  before <- step_counts()[["streamed"]]
  run_split(small, 0L)
  expect_equal(step_counts()[["streamed"]] - before, 0)
})

test_that("a run on its own work arrays lays its rows out and puts them back past the caches, with the values of ordinary stores", {
  # simulate_population() steps on work arrays of its own, which begin on a
  # cache line: in the run's own order the levels are laid out in rows of
  # whole lines there (k = 16) and go back to the caller's columns in whole
  # lines (m a multiple of 8), by streaming stores where the run streams;
  # batches of even and odd length end in either array. (Every run opens
  # one, as a large run does, to step on work arrays of its own.)
  widest <- simd_level(-1L)
  open_from <- morvelan:::.open_from
  on.exit({simd_level(-1L); tune_step(rows_stream = -1L, rows_from = -1L, rows_order = -1L)
           assignInNamespace(".open_from", open_from, "morvelan")}, add = TRUE)
  assignInNamespace(".open_from", 0, "morvelan")
  m <- 1064L
  W <- rows_forms(m, 5)$list
  set.seed(5)
  U0 <- matrix(rnorm(m * 16L, 0, 0.3), m)  # each repetition its own levels
  Ic <- rnorm(m, 0.3, 0.3)
  sim <- function(k, steps, th) {
    r <- simulate_population(U0[, seq_len(k)], Ic, W = W, G = 0.9, Anc = 0.2, threshold = 0.35,
                             Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), steps = steps,
                             k = k, threads = th, progress = FALSE)
    r[c("U", "S", "switch_step", "counts", "totals")]
  }
  tune_step(rows_from = 0L, rows_order = 1L)
  for (level in 0:widest) {
    simd_level(level)
    for (k in c(5L, 16L)) for (steps in c(3L, 4L)) {
      tune_step(rows_stream = 0L)
      want <- sim(k, steps, 1L)
      tune_step(rows_stream = 1L)
      before <- step_counts()[c("streamed", "taken", "searched")]
      for (th in 1:2)
        expect_identical(sim(k, steps, th), want,
                         info = sprintf("level %d, k %d, steps %d, threads %d", level, k, steps, th))
      d <- step_counts()[c("streamed", "taken", "searched")] - before
      expect_equal(d[["streamed"]], 2)
      expect_equal(d[["taken"]] + d[["searched"]], 2)  # each run in an order of its own
    }
  }
})
