# Weight matrices from distances (written in place) and the list sparse form.
gd <- function(par, D, W, s) .Call("GoldenbergDistance", par, D, W, s, PACKAGE = "morvelan")
vd <- function(par, D, W) .Call("VarDistance", par, D, W, PACKAGE = "morvelan")
is_sparse <- function(M, thr) .Call("isSparse", M, thr, PACKAGE = "morvelan")
to_list <- function(M, cnt) .Call("filled", M, cnt, PACKAGE = "morvelan")

# The radius neighbourhood written out in R: one runif(1) per off-diagonal
# cell within the radius, in storage order, when p is given and not <= 0.
ref_goldenberg <- function(par, D, s) {
  n <- nrow(D); w <- 1 / s; r <- par[1]
  random <- length(par) >= 2 && !isTRUE(par[2] <= 0)
  W <- matrix(0, n, n)
  for (j in seq_len(n)) for (i in seq_len(n)) {
    if (i == j || isTRUE(D[i, j] > r)) next     # NaN distance: inside
    W[i, j] <- if (random && isTRUE(runif(1) < par[2])) -w else w
  }
  W
}

ref_list <- function(M) {
  n <- nrow(M)
  nz <- lapply(seq_len(n), function(j) which(M[, j] != 0 | is.na(M[, j])))
  list(lapply(nz, function(r) as.integer(r - 1L)),
       as.numeric(unlist(lapply(seq_len(n), function(j) M[nz[[j]], j]))))
}

distances <- function(n, seed) {
  set.seed(seed)
  xy <- matrix(runif(2 * n), n)
  D <- as.matrix(dist(xy))
  dimnames(D) <- NULL
  D
}

test_that("GoldenbergDistance without a draw: +w within the radius, 0 beyond and on the diagonal", {
  D <- distances(12, 1)
  D[2, 5] <- 0.3                   # exactly the radius: inside
  D[3, 1] <- NaN; D[4, 4] <- NaN   # NaN is inside; the diagonal stays 0
  D[6, 2] <- -Inf; D[7, 2] <- Inf
  set.seed(9); seed <- .Random.seed
  for (par in list(0.3, c(0.3, 0), c(0.3, -2), c(0.3, 0, 99))) {
    W <- matrix(7, 12, 12)
    expect_null(gd(par, D, W, 4))
    expect_identical(W, ref_goldenberg(par, D, 4))
    expect_identical(.Random.seed, seed)   # R's stream untouched
  }
  expect_identical(W[2, 5], 0.25)
  expect_identical(W[3, 1], 0.25)
  expect_identical(c(W[6, 2], W[7, 2]), c(0.25, 0))
  # s = 0 gives infinite weights, a NaN radius puts every cell inside
  W <- matrix(0, 12, 12); gd(0.3, D, W, 0)
  expect_identical(W, ref_goldenberg(0.3, D, 0))
  expect_true(all(W[row(W) != col(W)] %in% c(0, Inf)))
  W <- matrix(0, 12, 12); gd(NaN, D, W, 2)
  expect_identical(W, 0.5 * (row(W) != col(W)))
})

test_that("GoldenbergDistance with p: one runif(1) per tie, in storage order", {
  D <- distances(15, 2)
  D[2, 9] <- 0.25; D[5, 1] <- NaN; D[3, 3] <- NaN
  for (par in list(c(0.25, 0.3), c(0.25, 1), c(0.25, 2), c(0.25, NaN),
                   c(0.25, 1e-300), c(NaN, 0.5), c(-1, 0.5), c(Inf, 0.5))) {
    W <- matrix(0, 15, 15)
    set.seed(42)
    gd(par, D, W, 8)
    after <- runif(1)
    set.seed(42)
    want <- ref_goldenberg(par, D, 8)
    expect_identical(W, want, info = paste(par, collapse = ", "))
    expect_identical(after, runif(1), info = paste(par, collapse = ", "))
  }
  # p >= 1: every tie negative; p NaN: still a draw per tie, none negative
  ties <- sum(D <= 0.25 | is.na(D)) - 15L          # the diagonal holds no tie
  W <- matrix(0, 15, 15); set.seed(3); gd(c(0.25, 1), D, W, 8); a1 <- runif(1)
  expect_identical(sum(W == -0.125), ties)
  W <- matrix(0, 15, 15); set.seed(3); gd(c(0.25, NaN), D, W, 8); a2 <- runif(1)
  expect_identical(sum(W == 0.125), ties)
  set.seed(3); invisible(runif(ties)); expect_identical(c(a1, a2), rep(runif(1), 2))
  # the negative tie is w with its sign flipped: -0 for s = Inf
  W <- matrix(1, 2, 2); gd(c(1, 1), matrix(0, 2, 2), W, Inf)
  expect_identical(1 / W[2, 1], -Inf)
})

test_that("GoldenbergDistance and VarDistance for n = 0 and n = 1", {
  set.seed(5); seed <- .Random.seed
  e <- matrix(numeric(0), 0, 0)
  expect_null(gd(c(1, 0.5), e, e, 1))
  expect_null(vd(1, e, e))
  one <- matrix(3, 1, 1)
  expect_null(gd(c(1, 0.5), matrix(0, 1, 1), one, 1))
  expect_identical(one, matrix(0, 1, 1))
  one[] <- 3; vd(1, matrix(0, 1, 1), one)
  expect_identical(one, matrix(0, 1, 1))
  expect_identical(.Random.seed, seed)
  # the random path takes and puts back R's state even when it draws nothing
  rm(".Random.seed", envir = globalenv())
  gd(c(1, 0.5), e, e, 1)
  expect_true(exists(".Random.seed", envir = globalenv()))
  assign(".Random.seed", seed, envir = globalenv())
})

test_that("VarDistance: exp(-D * lambda) off the diagonal", {
  D <- distances(9, 3)
  D[1, 2] <- Inf; D[2, 1] <- NaN; D[3, 3] <- NaN; D[4, 1] <- -1
  for (lambda in c(2.5, 0, -1, NaN)) {
    W <- matrix(0, 9, 9)
    vd(lambda, D, W)
    want <- exp(-D * lambda); diag(want) <- 0
    expect_identical(W, want)
  }
  W <- matrix(0, 9, 9); vd(0, D, W)
  fin <- is.finite(D) & row(D) != col(D)
  expect_true(all(W[fin] == 1))
  expect_identical(c(W[1, 2], W[3, 3]), c(NaN, 0))  # exp(-Inf * 0) is NaN
})

test_that("the builders refuse bad shapes and arguments before any write", {
  D3 <- matrix(0, 3, 3)
  cases <- list(                     # parameters, D, W, scale
    list(1, D3, matrix(5, 3, 4), 1),
    list(1, D3, matrix(5, 4, 3), 1),
    list(1, matrix(0, 3, 4), matrix(5, 3, 3), 1),
    list(1, matrix(0, 4, 3), matrix(5, 3, 3), 1),
    list(1, 1:9 + 0, matrix(5, 3, 3), 1),
    list(1, matrix(0L, 3, 3), matrix(5, 3, 3), 1),
    list(1, D3, matrix(5L, 3, 3), 1),
    list(numeric(0), D3, matrix(5, 3, 3), 1),
    list(1L, D3, matrix(5, 3, 3), 1),
    list(c(1, 0.5), D3, matrix(5, 3, 3), numeric(0)),
    list(1, D3, matrix(5, 3, 3), "1"),
    list(NULL, D3, matrix(5, 3, 3), NULL))
  set.seed(6); seed <- .Random.seed
  for (i in seq_along(cases)) {
    a <- cases[[i]]
    W0 <- a[[3]] + 0L
    expect_error(gd(a[[1]], a[[2]], a[[3]], a[[4]]),
                 "^ Illegal use of 'GoldenbergDistance'. See the manual.$", info = i)
    expect_identical(a[[3]], W0, info = i)
    if (i <= 9) {    # VarDistance has no scale
      expect_error(vd(a[[1]], a[[2]], a[[3]]),
                   "^ Illegal use of 'VarDistance'. See the manual.$", info = i)
      expect_identical(a[[3]], W0, info = i)
    }
  }
  expect_identical(.Random.seed, seed)
})

test_that("isSparse: the threshold stops the count", {
  M <- matrix(c(0, 2, 0, 0, 0, 0, 5, 0, 7), 3)   # 3 non-zero cells
  Z <- matrix(c(0, 0, 0, 1, 1, 1, 1, 1, 1), 3)   # column 0 empty
  cases <- list(
    list(M, 10, c(1L, 0L, 2L)),
    list(M, 4, c(1L, 0L, 2L)),
    list(M, 3, FALSE),            # equal to the count: dense
    list(M, 3.9, FALSE),          # truncated to 3
    list(M, 1, FALSE),
    list(M, 0, FALSE),
    list(M, -0.5, FALSE),         # truncated to 0
    list(M, -5, FALSE),
    list(Z, 0, TRUE),             # stops after the empty column 0
    list(Z, -1, TRUE),
    list(Z, 6, FALSE),
    list(Z, 7, c(0L, 3L, 3L)),
    list(Z, 100, c(0L, 3L, 3L)),
    list(matrix(0, 4, 4), 1, TRUE),
    list(matrix(0, 4, 4), 1e12, TRUE),
    list(M, 1e12, c(1L, 0L, 2L)), # beyond the int range: nothing wraps
    list(M, Inf, c(1L, 0L, 2L)),
    list(M, -Inf, FALSE),
    list(matrix(numeric(0), 0, 0), 5, TRUE),
    list(matrix(numeric(0), 0, 0), -5, TRUE),
    list(matrix(0, 1, 1), 5, TRUE),
    list(matrix(-3, 1, 1), 5, 1L),
    # NaN, NA and the infinities are non-zero; -0.0 is zero
    list(matrix(c(NaN, -0, NA, Inf, -Inf, -0, 0, 0, 1e-320), 3), 100, c(2L, 2L, 1L)),
    # more columns than rows: the first n columns only
    list(matrix(c(1, 0, 0, 0, 1, 1), 2), 100, c(1L, 0L)))
  for (i in seq_along(cases))
    expect_identical(is_sparse(cases[[i]][[1]], cases[[i]][[2]]), cases[[i]][[3]],
                     info = i)
})

test_that("filled gives the list sparse form", {
  M <- matrix(c(0, 2, 0, 0, 0, 0, 5, 0, 7), 3)
  expect_identical(to_list(M, is_sparse(M, 10)),
                   list(list(1L, integer(0), c(0L, 2L)), c(2, 5, 7)))
  expect_identical(to_list(matrix(numeric(0), 0, 0), integer(0)),
                   list(list(), numeric(0)))
  expect_identical(to_list(matrix(-2, 1, 1), 1L), list(list(0L), -2))
  expect_identical(to_list(matrix(0, 1, 1), 0L), list(list(integer(0)), numeric(0)))
  # NaN and NA carried, -0.0 dropped, extra columns and counts ignored
  X <- matrix(c(NaN, -0, NA, Inf, -Inf, -0, 0, 0, 1e-320, 9, 9, 9), 3)
  got <- to_list(X, c(2L, 2L, 1L, 99L))
  expect_identical(got, list(list(c(0L, 2L), c(0L, 1L), 2L),
                             c(NaN, NA, Inf, -Inf, 1e-320)))
  expect_identical(got, ref_list(X[, 1:3]))
  # a larger matrix, columns longer than a block and with ragged tails
  set.seed(7)
  for (n in c(7, 8, 9, 61, 200)) {
    R <- matrix(rnorm(n * n) * (runif(n * n) < 0.1), n)
    R[, 2] <- 0; R[, 3] <- 1
    cnt <- is_sparse(R, n * n + 1)
    expect_identical(cnt, as.integer(colSums(R != 0)))
    expect_identical(to_list(R, cnt), ref_list(R))
  }
})

test_that("isSparse and filled refuse bad arguments", {
  M <- matrix(c(0, 2, 0, 0, 0, 0, 5, 0, 7), 3)
  cases <- list(
    list(quote(to_list(M, c(1L, 0L))), "argument 2 ('counts') of 'filled': must have at least n = 3 elements, not 2"),
    list(quote(to_list(M, c(1, 0, 2))), "argument 2 ('counts') of 'filled': must be an integer vector, not of type 'double'"),
    list(quote(to_list(M, NULL)), "must be an integer vector, not of type 'NULL'"),
    list(quote(to_list(M, c(1L, 1L, 2L))), "argument 2 ('counts') of 'filled': element 2 is 1, but column 2 of 'M' holds 0 non-zero cells"),
    list(quote(to_list(M, c(1L, 0L, 1L))), "element 3 is 1, but column 3 of 'M' holds 2 non-zero cells"),
    list(quote(to_list(M, c(0L, 0L, 3L))), "element 1 is 0, but column 1 of 'M' holds 1 non-zero cells"),
    list(quote(to_list(M, c(1L, 0L, 3L))), "element 3 is 3, but column 3 of 'M' holds 2 non-zero cells"),
    list(quote(to_list(M, c(1L, NA, 2L))), "element 2 is NA; a count lies in 0 ... n = 3"),
    list(quote(to_list(M, c(1L, -1L, 2L))), "element 2 is -1; a count lies in 0 ... n = 3"),
    list(quote(to_list(M, c(1L, 0L, 4L))), "element 3 is 4; a count lies in 0 ... n = 3"),
    list(quote(to_list(matrix(1L, 3, 3), c(3L, 3L, 3L))), "argument 1 ('M') of 'filled': must be a double matrix, not of type 'integer'"),
    list(quote(to_list(matrix(1, 3, 2), c(3L, 3L, 3L))), "argument 1 ('M') of 'filled': must have at least as many columns as rows (3), not 2"),
    list(quote(to_list(c(1, 1), c(1L, 1L))), "must have at least as many columns as rows (2), not 1"),
    list(quote(is_sparse(matrix(TRUE, 2, 2), 10)), "argument 1 ('M') of 'isSparse': must be a double matrix, not of type 'logical'"),
    list(quote(is_sparse(matrix(1, 3, 2), 10)), "argument 1 ('M') of 'isSparse': must have at least as many columns as rows (3), not 2"),
    list(quote(is_sparse(M, numeric(0))), "argument 2 ('threshold') of 'isSparse': must be a double vector of at least 1 element"),
    list(quote(is_sparse(M, 10L)), "must be a double vector of at least 1 element"),
    list(quote(is_sparse(M, NaN)), "argument 2 ('threshold') of 'isSparse': must not be NaN"),
    list(quote(is_sparse(M, NA_real_)), "must not be NaN"))
  for (cs in cases) {
    err <- tryCatch({ eval(cs[[1]]); NULL }, error = function(e) conditionMessage(e))
    expect_false(is.null(err), info = cs[[2]])
    expect_true(startsWith(err, " ") && grepl(cs[[2]], err, fixed = TRUE),
                info = paste0("expected: ", cs[[2]], "\n     got: ", err))
  }
  # a wrong count met late still leaves R in order: the next call works
  set.seed(8)
  B <- matrix(rnorm(400 * 400) * (runif(400 * 400) < 0.05), 400)
  cnt <- is_sparse(B, 1e9); cnt[400] <- cnt[400] + 1L
  expect_error(to_list(B, cnt), "element 400 is")
  expect_identical(to_list(B, cnt - c(integer(399), 1L)), ref_list(B))
})

# Levels and weights on a dyadic grid keep every sum exact, so the step must
# give the same bits with dense weights and with their list sparse form.
test_that("a simulation with filled() weights equals the one with the dense matrix", {
  D <- distances(40, 4)
  W <- matrix(0, 40, 40)
  set.seed(10); gd(c(0.15, 0.3), D, W, 8)
  set.seed(10); Wr <- ref_goldenberg(c(0.15, 0.3), D, 8)
  expect_identical(W, Wr)
  expect_true(any(W < 0) && any(W > 0))
  cnt <- is_sparse(W, 1e6)
  expect_identical(sum(cnt), sum(W != 0))
  L <- to_list(W, cnt)
  k <- 3; m <- 40
  set.seed(11)
  U0 <- round(runif(m * k, -4, 4) * 16) / 16
  Ic0 <- round(runif(m * k, -2, 2) * 16) / 16
  run <- function(Wf, steps = 4L, threads = 2L) {
    a <- step_args(U = U0, Ic = Ic0, W = Wf, m = m, k = k, Nt = steps + 1L,
                   G = 0.5, Thr = 0.5, Ra = c(0.5, 0.25), Rb = c(0.5, 0.25),
                   Rc = c(0.5, 0.25), Anc = 0.125, Rec = c(0L, 41L),
                   Threads = threads)
    for (t in seq_len(steps)) step(a, t)
    a[c("U", "Nb", "V", "S", "Cnt", "Tot", "RecU", "RecS")]
  }
  dense <- run(W)
  expect_identical(run(Wr), dense)
  expect_identical(run(L), dense)
  expect_identical(run(L, threads = 1L), dense)
  expect_true(sum(dense$Tot) > 0)
})

test_that("with general weights the sparse and dense simulations agree closely", {
  set.seed(12)
  m <- 300; k <- 4
  W <- matrix(rnorm(m * m, 0, 0.2) * (runif(m * m) < 0.02), m)
  L <- to_list(W, is_sparse(W, m * m))
  U0 <- rnorm(m * k); Ic0 <- rnorm(m * k, 0.5)
  run <- function(Wf) {
    a <- step_args(U = U0, Ic = Ic0, W = Wf, m = m, k = k, Nt = 4L, G = 0.9,
                   Thr = 1.2, Anc = 0.1, Threads = 3L)
    for (t in 1:3) step(a, t)
    a
  }
  d <- run(W); s <- run(L)
  expect_equal(s$U, d$U, tolerance = 1e-12)
  expect_equal(s$Nb, d$Nb, tolerance = 1e-12)
  expect_identical(s$Cnt, d$Cnt)
})

test_that("sparse_weights: a sparse Matrix as a dense matrix gives, and the share limit is exact", {
  set.seed(13)
  m <- 12
  W <- matrix(rnorm(m * m) * (runif(m * m) < 0.2), m)
  W[3, 4] <- NaN
  M <- Matrix::Matrix(W, sparse = TRUE)
  M[5, 6] <- 0                          # an explicit zero is no entry
  M@x[M@x == 0] <- 0
  W[5, 6] <- 0
  expect_identical(sparse_weights(M), sparse_weights(W))
  expect_identical(sparse_weights(M), with_order(ref_list(W)))
  expect_identical(sparse_weights(Matrix::t(M)), with_order(ref_list(t(W))))
  # at most max_share of the cells: 29 of 100 cells pass 0.29 (a hair
  # below 29 when multiplied out in binary), 30 do not
  for (cells in c(29, 30)) {
    X <- matrix(0, 10, 10)
    X[seq_len(cells)] <- 1
    want <- if (cells <= 29) with_order(ref_list(X)) else X
    expect_identical(sparse_weights(X, max_share = 0.29), want, info = cells)
    XM <- Matrix::Matrix(X, sparse = TRUE)
    expect_identical(sparse_weights(XM, max_share = 0.29),
                     if (cells <= 29) with_order(ref_list(X)) else XM, info = cells)
  }
})

test_that("the builders' wrappers give the registered routines' weights", {
  D <- distances(10, 14)
  set.seed(15); W <- goldenberg_weights(D, radius = 0.3, p = 0.25, scale = 4)
  set.seed(15); expect_identical(W, ref_goldenberg(c(0.3, 0.25), D, 4))
  expect_identical(unname(goldenberg_weights(stats::as.dist(D), 0.3)), ref_goldenberg(0.3, D, 1))
  want <- exp(-D * 2); diag(want) <- 0
  expect_identical(decay_weights(D, 2), want)
  # a pair out of reach (an infinite distance): weight 0, and 1 at rate 0,
  # as every pair then (the routine gives NaN there)
  D[2, 5] <- D[5, 2] <- Inf
  diag(D) <- Inf
  expect_identical(decay_weights(D, 2)[c(2, 5), c(5, 2)], matrix(0, 2, 2))
  one <- matrix(1, 10, 10); diag(one) <- 0
  expect_identical(decay_weights(D, 0), one)
})
