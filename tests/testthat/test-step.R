test_that("one step worked by hand", {
  W <- matrix(c(0, 0.5, 1, 0), 2, 2)
  a <- step_args(U = c(1, 2), Ic = c(3, 0), W = W, G = 2, Thr = 2,
                 Anc = c(0, 4), Ra = c(0.5, 0.25), Rb = c(0.5, 0.25),
                 Rc = c(0.5, 0.25), Rec = 1L)
  a$RecAncSum[1, 1] <- 10
  expect_null(step(a))
  expect_identical(a$Nb, c(1, 1))
  expect_identical(a$V, c(4, 1.5))
  expect_identical(a$U, c(1.25, 3.46875))
  expect_identical(as.vector(a$S), c(1L, 0L))
  expect_identical(a$Cnt[, 1], c(0L, 1L, 0L))
  expect_identical(a$Tot, 1L)
  expect_identical(a$RecU0[2, 1], 2)
  expect_identical(c(a$RecU[2, 1], a$RecIc[2, 1], a$RecNb[2, 1], a$RecAnc[2, 1],
                     a$RecAncSum[2, 1]), c(3.46875, 0, 1, 4, 14))
  expect_identical(a$RecS[2, ], c(1L, 0L))
  expect_identical(a$RecS[c(1, 3), ], matrix(0L, 2, 2))
})

test_that("a step agrees with the step written in R over several steps", {
  set.seed(1)
  m <- 30; k <- 5; Nt <- 6
  W <- matrix(runif(m * m, -0.1, 0.1), m)
  a <- step_args(U = runif(m * k), Ic = runif(m * k, 0, 2), W = W, m = m,
                 k = k, Nt = Nt, G = 0.9, Anc = runif((Nt - 1) * m * k),
                 Thr = 0.8, Ra = c(0.3, 0.1), Rb = c(0.6, 0.2), Rc = c(0.05, 0),
                 Threads = 3L)
  for (t in 1:(Nt - 1)) {
    r <- ref_step(a, as.integer(t))
    step(a, as.integer(t))
    expect_equal(a$Nb, r$Nb, tolerance = 1e-13)
    expect_equal(a$U, r$U, tolerance = 1e-12)
    expect_identical(a$S, r$S)
    expect_identical(a$Cnt[t + 1, ], r$cnt)
  }
  expect_identical(a$Tot, as.integer(colSums(a$Cnt)))
})

# Dyadic weights and levels keep every sum exact, so that all forms must agree
# to the last bit.
exact_case <- function(k = 3) {
  m <- 6
  W <- matrix(0, m, m)
  W[cbind(c(2, 3, 1, 5, 6, 4, 2), c(1, 1, 2, 3, 4, 6, 6))] <-
    c(0.5, -0.25, 1, 0.125, 2, -0.5, 0.75)
  list(m = m, k = k, W = W, U = rep(c(1, -2, 0.5, 4, 0.25, -1), k) * rep(seq_len(k), each = m))
}

test_that("the sparse forms give the dense results bit for bit", {
  ex <- exact_case()
  run <- function(W) {
    a <- step_args(U = ex$U, Ic = 1, W = W, m = ex$m, k = ex$k, Thr = 1,
                   Ra = c(0.5, 0.25), Rb = c(0.5, 0.25), Rc = c(0.5, 0.25))
    step(a)
    a[c("U", "Nb", "V", "S", "Cnt", "Tot")]
  }
  dense <- run(ex$W)
  expect_identical(run(sparse_list(ex$W)), dense)
  expect_identical(run(sparse_fixed(ex$W, 2L)), dense)
  expect_identical(run(sparse_fixed(ex$W, 4L)), dense)
})

test_that("sparse forms: repeated rows add up, empty columns give 0", {
  # column 0 names row 1 twice; column 1 is empty; form 2 with e = 0 is none
  W3 <- list(list(c(1L, 1L), integer(0), c(0L, 2L)), c(0.5, 0.25, 1, 2))
  a <- step_args(U = c(4, 8, 16), Ic = 0, W = W3, Threads = 2L)
  step(a)
  expect_identical(a$Nb, c(8 * 0.75, 0, 4 + 32))
  none <- step_args(U = c(4, 8, 16), Ic = 0, W = NULL)
  fixed0 <- step_args(U = c(4, 8, 16), Ic = 0,
                      W = list(matrix(integer(0), 0, 3), numeric(0)))
  list0 <- step_args(U = c(4, 8, 16), Ic = 0,
                     W = list(list(integer(0), integer(0), integer(0)), numeric(0)))
  step(none); step(fixed0); step(list0)
  expect_identical(none$Nb, c(0, 0, 0))
  expect_identical(fixed0[c("U", "V", "Nb")], none[c("U", "V", "Nb")])
  expect_identical(list0[c("U", "V", "Nb")], none[c("U", "V", "Nb")])
  # no weights: the target is c1 * g with d1 = the own level
  expect_identical(none$V, c(0, 0, 0) + c(0, 0, 0) * 1)
})

test_that("thread count and k do not change a repetition's result", {
  set.seed(2)
  m <- 50; k <- 9
  W <- matrix(rnorm(m * m, sd = 0.05), m)
  U <- rnorm(m * k); Ic <- rnorm(m * k)
  # with every thread asked for: two threads share the dense weights as a
  # team, seven and more take chunks of repetitions
  before <- step_counts()
  for (form in list(W, sparse_list(W * (abs(W) > 0.05)))) {
    outs <- threads_reached(lapply(c(1L, 2L, 7L, 64L), function(th) {
      a <- step_args(U = U, Ic = Ic, W = form, m = m, k = k, Thr = 0.5,
                     Threads = th)
      step(a)
      a[c("U", "Nb", "V", "S", "Cnt", "Tot")]
    }))
    for (o in outs[-1]) expect_identical(o, outs[[1]])
  }
  expect_threads_reached(before, given = FALSE)  # one step: nothing to hand over
  one <- step_args(U = U[1:m], Ic = Ic[1:m], W = W, m = m, k = 1, Thr = 0.5)
  two <- step_args(U = c(U[1:m], U[1:m]), Ic = c(Ic[1:m], Ic[1:m]), W = W,
                   m = m, k = 2, Thr = 0.5, Threads = 2L)
  step(one); step(two)
  expect_identical(two$U, c(one$U, one$U))
  expect_identical(two$Nb, c(one$Nb, one$Nb))
})

test_that("every instruction set sums the ties alike, in any chunk width", {
  # Unsorted and repeated rows, empty columns, m not a multiple of the lanes;
  # k from 1 to beyond one chunk of the widest lanes, so that full and part
  # chunks of every lane count meet each kernel.
  set.seed(5)
  m <- 37L
  idx <- lapply(seq_len(m), function(i) sample.int(m, rpois(1, 6), replace = TRUE) - 1L)
  idx[[4]] <- integer(0)
  w <- rnorm(sum(lengths(idx)))
  W <- list(idx, w)
  want <- function(U) {
    U <- matrix(U, m)
    Nb <- matrix(0, m, ncol(U))
    at <- cumsum(c(0L, lengths(idx)))
    for (j in seq_len(ncol(U))) for (i in seq_len(m)) {
      s <- 0
      for (q in seq_along(idx[[i]])) s <- s + U[idx[[i]][q] + 1L, j] * w[at[i] + q]
      Nb[i, j] <- s
    }
    as.vector(Nb)
  }
  widest <- simd_level(-1L)
  on.exit(simd_level(-1L))
  for (level in 0:widest) {
    expect_identical(simd_level(level), level)
    for (k in c(1L, 2L, 3L, 7L, 16L, 19L, 40L)) for (th in c(1L, 3L)) {
      U <- rnorm(m * k)
      a <- step_args(U = U, Ic = 0.2, W = W, m = m, k = k, Threads = th)
      threads_reached(step(a))
      expect_identical(a$Nb, want(U), info = sprintf("level %d, k %d, %d threads", level, k, th))
    }
  }
})

test_that("rates, thresholds and status follow the change rule", {
  # no weights, g = 1: z = Ic * rate; then towards z, then towards Anc
  a <- step_args(U = c(0, 0, 1, 5, -100), Ic = c(2, 0, 1, 1, 1),
                 S = c(1, 1, 1, 0, 0), Thr = 1, Anc = 0,
                 Ra = c(1, 0.5), Rb = c(1, 0.5), Rc = c(0, 0))
  step(a)
  # d1 = 0 picks the second rate; Rc = 0 leaves the level at the anchor
  expect_identical(a$V, c(2, 0, 1, 1, 1))
  expect_identical(a$U, c(0, 0, 0, 0, 0))
  expect_identical(as.vector(a$S), c(1L, 1L, 1L, 0L, 0L))
  # a level equal to the threshold switches; status 0 stays and counts nothing
  b <- step_args(U = c(1, 1, -5), Ic = 0, S = c(1, 0, 0), Thr = 1, Anc = 0,
                 Ra = c(0, 0), Rb = c(0, 0), Rc = c(1, 1))
  step(b)
  expect_identical(b$U, c(1, 1, -5))
  expect_identical(as.vector(b$S), c(0L, 0L, 0L))
  expect_identical(b$Tot, 1L)
  # a rate of 0 gives a change of 0 even for an infinite difference
  c <- step_args(U = Inf, Ic = -Inf, Thr = Inf, Anc = 0,
                 Ra = c(0, 0), Rb = c(0, 0), Rc = c(1, 1))
  step(c)
  expect_identical(c(c$V, c$U), c(0, Inf))
  expect_identical(as.vector(c$S), 0L)
})

test_that("statuses other than 0 and 1 count their XOR, modulo 2^32", {
  # every level ends at the anchor 5, above the threshold: all switch to 0
  big <- .Machine$integer.max
  a <- step_args(U = c(0, 0, 0), Ic = 0, S = c(big, big, 2L), Thr = 1, Anc = 5,
                 Ra = c(0, 0), Rb = c(0, 0), Rc = c(0, 0))
  a$Tot[] <- big
  step(a)
  expect_identical(as.vector(a$S), c(0L, 0L, 0L))
  # 2 * (2^31 - 1) + 2 = 2^32 is 0; the total stays
  expect_identical(a$Cnt[2, 1], 0L)
  expect_identical(a$Tot, big)
  b <- step_args(U = c(0, 0), Ic = 0, S = c(-big, 1L), Thr = 1, Anc = 5,
                 Ra = c(0, 0), Rb = c(0, 0), Rc = c(0, 0))
  b$Tot[] <- big
  step(b)
  # -(2^31 - 1) + 1 wraps to nothing undefined; a total past INT_MAX wraps too
  expect_identical(b$Cnt[2, 1], -big + 1L)
  expect_identical(b$Tot, big + (-big + 1L))
  d <- step_args(U = 0, Ic = 0, S = 1L, Thr = 1, Anc = 5,
                 Ra = c(0, 0), Rb = c(0, 0), Rc = c(0, 0))
  d$Tot[] <- big
  step(d)
  expect_identical(d$Tot, NA_integer_)  # 2^31 - 1 + 1 is the pattern of NA
  # enough individuals for the SIMD lanes: 20 * (2^31 - 1) is -20 modulo 2^32
  e <- step_args(U = numeric(20), Ic = 0, S = rep(big, 20), Thr = 1, Anc = 5,
                 Ra = c(0, 0), Rb = c(0, 0), Rc = c(0, 0))
  step(e)
  expect_identical(c(e$Cnt[2, 1], e$Tot), c(-20L, -20L))
})

test_that("NA handling follows the flag", {
  a <- step_args(U = c(NA, 1), Ic = 0, Thr = 5)
  step(a)
  expect_true(is.na(a$U[1]))
  expect_identical(as.vector(a$S), c(0L, 1L))   # NaN level switches
  expect_identical(a$Tot, 1L)
  b <- step_args(U = c(NA, 1), Ic = 0, checkNA = TRUE)
  U0 <- b$U + 0
  expect_error(step(b), " U or Ic is NA.", fixed = TRUE)
  expect_identical(b$U, U0)
  expect_identical(b$Cnt, matrix(0L, 3, 1))
  # NaN (not NA) passes the scan, and a NaN rate turns a level into NaN
  c <- step_args(U = c(NaN, 1), Ic = 0, checkNA = TRUE)
  expect_null(step(c))
  d <- step_args(U = c(1, 1), Ic = c(NaN, 2), checkNA = TRUE, Anc = NA_real_)
  expect_error(step(d), " U or Ic has become NA.", fixed = TRUE)
  expect_true(all(is.na(d$U)))               # the step was written
  expect_identical(d$Tot, 2L)
})

test_that("the first own level may not be -1", {
  a <- step_args(U = c(1, 2), Ic = c(-1, 0))
  expect_error(step(a), "^ Ic\\[1\\] different from -1$")
  expect_identical(a$U, c(1, 2))
  expect_null(step(step_args(U = c(1, 2), Ic = c(0, -1))))
  expect_null(step(step_args(U = c(1, 2), Ic = c(NaN, 0))))
})

test_that("empty populations and no records", {
  a <- step_args(U = numeric(0), Ic = numeric(0), S = matrix(0L, 0, 3), k = 3)
  a$Tot <- c(4L, 5L, 6L)
  a$Cnt[] <- 7L
  step(a)
  expect_identical(a$Cnt[2, ], c(0L, 0L, 0L))
  expect_identical(a$Tot, c(4L, 5L, 6L))
  b <- step_args(U = c(1, 20), Ic = 0, Thr = 10, Anc = c(1, 20),
                 Ra = c(0, 0), Rb = c(0, 0), Rc = c(0, 0))
  step(b)
  expect_identical(b$RecS[2, ], c(1L, 0L))
})

test_that("R refuses a wrong number of arguments", {
  a <- step_args(U = 1, Ic = 0)
  expect_error(do.call(.Call, c(list("morvelan", PACKAGE = "morvelan"), unname(a)[-26])),
               "Incorrect number of arguments \\(25\\), expecting 26 for 'morvelan'")
  expect_error(.Call("xA", 1, PACKAGE = "morvelan"), "not available")
})
