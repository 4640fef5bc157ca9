# References in R. R's scalar arithmetic rounds every product before it adds
# it (no FMA on these builds), so a loop over the summed index, vectorised
# across the output entries, sums every entry in ascending order from 0.0.
ref_mm <- function(A, B) {
  S <- matrix(0, nrow(A), ncol(B))
  for (j in seq_len(ncol(A))) S <- S + outer(A[, j], B[j, ])
  S
}

# The sibling's scalarX for every pair of columns of X and Y: 16 lanes over
# the leading 16 * floor(n / 16) rows, a tail from 0.0, the lanes combined
# pairwise, the tail added last.
sp_cross <- function(X, Y) {
  n <- nrow(X); nb <- n - n %% 16
  zero <- matrix(0, ncol(X), ncol(Y))
  s <- rep(list(zero), 16)
  for (r in seq_len(nb)) {
    l <- (r - 1) %% 16 + 1
    s[[l]] <- s[[l]] + outer(X[r, ], Y[r, ])
  }
  tail <- zero
  for (r in seq_len(n - nb) + nb) tail <- tail + outer(X[r, ], Y[r, ])
  a <- ((s[[1]] + s[[2]]) + (s[[3]] + s[[4]])) + ((s[[5]] + s[[6]]) + (s[[7]] + s[[8]]))
  b <- ((s[[9]] + s[[10]]) + (s[[11]] + s[[12]])) + ((s[[13]] + s[[14]]) + (s[[15]] + s[[16]]))
  (a + b) + tail
}

# The symmetric matrix an upper triangle stands for.
sym_of <- function(U) { S <- U; S[lower.tri(S)] <- t(U)[lower.tri(S)]; S }

# s_i = start_i + sum over j (ascending) of x[j] S(j, i), for every i at once.
ref_upper <- function(x, U, start = numeric(length(x))) {
  S <- sym_of(U); s <- start
  for (j in seq_along(x)) s <- s + x[j] * S[j, ]
  s
}

# A plain serial sum in ascending order from 0.0.
ref_sum <- function(v) { acc <- 0; for (e in v) acc <- acc + e; acc }

rmat <- function(r, c) matrix(rnorm(r * c), r, c)

# Bit for bit, with a short report: how many entries differ and by how much.
expect_bits <- function(got, want, what) {
  want <- as.vector(want)
  same <- identical(got, want)
  msg <- if (same) "" else if (length(got) != length(want)) "length differs" else {
    d <- (got != want) %in% TRUE | xor(is.na(got), is.na(want))
    sprintf("%d of %d entries differ, largest by %g", sum(d), length(d),
            max(abs(got - want)[d], na.rm = TRUE))
  }
  expect(same, sprintf("%s: %s", what, msg))
}

CORES_SET <- c(1L, 3L, 8L)
KERNELS <- unique(0:kt("kt_mm_kernel", -1L))  # portable, SSE2, AVX2 where there

test_that("the general products equal the plain loops bit for bit", {
  on.exit(kt("kt_mm_kernel", -1L))
  set.seed(21)
  # (a, b, c): empty sizes, one entry, sizes around the tiles, a summed
  # length across several blocks, many columns with few and with many rows
  sizes <- list(c(0, 3, 4), c(3, 0, 4), c(4, 3, 0), c(1, 1, 1), c(19, 20, 21),
                c(21, 19, 20), c(20, 21, 19), c(300, 257, 203), c(13, 270, 2045),
                c(250, 40, 1100))
  for (d in sizes) {
    a <- d[1]; b <- d[2]; c <- d[3]; sz <- as.integer(d)
    A <- rmat(a, b); B <- rmat(b, c)          # matmult: A (a x b), B (b x c)
    At <- rmat(a, b); Bt <- rmat(a, c)        # transposed: A (a x b), B (a x c)
    A2 <- rmat(a, b); B2 <- rmat(c, b)        # 2ndtransp: A (a x b), B (c x b)
    Att <- rmat(b, a); Btt <- rmat(a, c)      # tt: A (b x a), B (a x c)
    want <- list(
      matmult = ref_mm(A, B), Xmatmult = ref_mm(A, B), matrixmult = ref_mm(A, B),
      Xmatmulttransposed = ref_mm(t(At), Bt), matmult_2ndtransp = ref_mm(A2, t(B2)),
      matmult_tt = t(ref_mm(Att, Btt)))
    args <- list(matmult = list(A, B), Xmatmult = list(A, B), matrixmult = list(A, B),
                 Xmatmulttransposed = list(At, Bt), matmult_2ndtransp = list(A2, B2),
                 matmult_tt = list(Att, Btt))
    for (kern in KERNELS) {
      kt("kt_mm_kernel", kern)
      for (cores in CORES_SET) for (w in names(want)) {
        got <- kt("kt_mm", w, args[[w]][[1]], args[[w]][[2]], sz, cores)
        expect_bits(got, want[[w]], sprintf("%s %s kernel %d cores %d", w,
                                            paste(d, collapse = "x"), kern, cores))
      }
    }
    # matmulttransposed takes its products from scalarX
    for (cores in CORES_SET)
      expect_bits(kt("kt_mm", "matmulttransposed", At, Bt, sz, cores),
                  sp_cross(At, Bt), sprintf("matmulttransposed cores %d", cores))
  }
  # b = 0 fills C with zeros
  expect_identical(kt("kt_mm", "matmult", numeric(0), numeric(0), c(3L, 0L, 2L), 4L),
                   numeric(6))
})

test_that("NaN and infinite entries propagate as in the plain loop", {
  set.seed(22)
  A <- rmat(30, 40); B <- rmat(40, 25)
  A[3, 7] <- NaN; B[11, 4] <- Inf; A[17, 11] <- 0
  for (cores in c(1L, 4L))
    expect_bits(kt("kt_mm", "matmult", A, B, c(30L, 40L, 25L), cores),
                ref_mm(A, B), "matmult with NaN")
})

test_that("matrixmult returns null when it cannot allocate, counting in 64 bits", {
  # 2^30 * 2^30 doubles cannot be had (and wraps to 0 in 32 bits)
  expect_true(kt("kt_matrixmult_null", 2^30, 1L, 2^30))
  expect_true(kt("kt_matrixmult_null", .Machine$integer.max, 1L, .Machine$integer.max))
  # an empty product is a valid pointer
  expect_false(kt("kt_matrixmult_null", 0L, 5L, 3L))
})

test_that("AtA equals scalarX of every pair of columns, for any CORES", {
  set.seed(23)
  for (d in list(c(5, 0), c(1, 1), c(33, 19), c(17, 20), c(40, 21), c(64, 90))) {
    A <- rmat(d[1], d[2])
    want <- as.vector(sp_cross(A, A))
    for (cores in CORES_SET)
      expect_bits(kt("kt_AtA", A, d[1], d[2], cores), want,
                  sprintf("AtA %d x %d cores %d", d[1], d[2], cores))
  }
})

test_that("XCXt is X C X' through the temporary, symmetric bit for bit", {
  on.exit(kt("kt_mm_kernel", -1L))
  set.seed(24)
  for (d in list(c(1, 1), c(19, 21), c(21, 19), c(20, 5), c(300, 270), c(1100, 7))) {
    nr <- d[1]; dim <- d[2]
    X <- rmat(nr, dim); C <- rmat(dim, dim)
    W <- ref_mm(ref_mm(X, C), t(X))       # entry (r, s): the sum for s >= r
    want <- W; want[lower.tri(W)] <- t(W)[lower.tri(W)]
    for (kern in KERNELS) {
      kt("kt_mm_kernel", kern)
      for (cores in CORES_SET) {
        V <- kt("kt_XCXt", X, C, rep(-99, nr * nr), nr, dim, cores)
        expect_bits(V, want, sprintf("XCXt %d x %d kernel %d cores %d", nr,
                                     dim, kern, cores))
      }
    }
  }
  # dim = 0: zeros; nrow = 0: nothing written
  expect_identical(kt("kt_XCXt", 0, 0, rep(-99, 9), 3L, 0L, 4L), numeric(9))
  expect_identical(kt("kt_XCXt", 0, 0, -99, 0L, 4L, 4L), -99)
  # a temporary that cannot be had raises the error before anything is
  # written (nrow * dim wraps to 0 in 32 bits)
  for (n in c(2^30, .Machine$integer.max))
    expect_error(kt("kt_XCXt", 0, 0, -99, as.integer(n), as.integer(n), 1L),
                 "^XCXt: memory allocation error in XCXt$")
})

test_that("XkCXtl is one entry of X C X'", {
  set.seed(25)
  X <- rmat(7, 33); C <- rmat(33, 33)
  for (kl in list(c(0, 0), c(2, 5), c(6, 1))) {
    k <- kl[1] + 1; l <- kl[2] + 1
    s <- ref_mm(X[k, , drop = FALSE], C)
    want <- ref_sum(s * X[l, ])
    expect_identical(kt("kt_XkCXtl", X, C, 7L, 33L, kl[1], kl[2], 1L), want)
    expect_equal(kt("kt_XkCXtl", X, C, 7L, 33L, kl[1], kl[2], 5L), want,
                 tolerance = 1e-13)
  }
  expect_identical(kt("kt_XkCXtl", X, C, 7L, 0L, 1L, 1L, 3L), 0)
})

test_that("the upper-triangle forms read only the upper triangle", {
  set.seed(26)
  for (n in c(0, 1, 19, 20, 21, 150)) {
    x <- rnorm(n); y <- rnorm(n); z <- rnorm(n)
    U <- rmat(n, n)
    Unan <- U; Unan[lower.tri(Unan)] <- NaN
    s <- ref_upper(x, U); sy <- s * y; sx <- s * x
    sz <- x * ref_upper(x, U, z)
    for (Uc in list(U, Unan)) for (cores in CORES_SET) {
      chk <- function(got, want) {
        if (cores == 1L) expect_identical(got, want)
        else expect_equal(got, want, tolerance = 1e-12)
      }
      chk(kt("kt_upper", "xUy", x, Uc, y, cores)[[1]], ref_sum(sy))
      chk(kt("kt_upper", "xUx", x, Uc, NULL, cores)[[1]], ref_sum(sx))
      chk(kt("kt_upper", "xUxz", x, Uc, NULL, cores)[[1]], ref_sum(sx))
      r <- kt("kt_upper", "xUxz", x, Uc, z, cores)
      chk(r[[1]], ref_sum(sx))
      expect_bits(r[[2]], s, "z of xUxz")
      chk(kt("kt_upper", "x_UxPz", x, Uc, z, cores)[[1]], ref_sum(sz))
    }
    # z all zero: x_UxPz is xUx, bit for bit on one thread
    expect_identical(kt("kt_upper", "x_UxPz", x, U, numeric(n), 1L)[[1]],
                     kt("kt_upper", "xUx", x, U, NULL, 1L)[[1]])
  }
  expect_identical(kt("kt_upper", "xUy", numeric(0), numeric(0), numeric(0), 4L)[[1]], 0)
})

test_that("ownround rounds halves away from zero, after the sum in double", {
  x <- c(2.5, -2.5, 0.4, -0.4, NaN, 0.5 - 2^-54, 2^52 + 1, -0, 1.49, -7)
  want <- c(3, -3, 0, -0, NaN, 1, 2^52 + 2, 0, 1, -7)
  got <- kt("kt_ownround", x)
  expect_identical(got, want)
  # the signs of the zeros: -0.4 gives -0, -0 gives +0 (sign(-0) is 0)
  expect_identical(1 / got[c(3, 4, 8)], c(Inf, -Inf, Inf))
})

test_that("lonmod wraps into the symmetric interval", {
  expect_identical(kt("kt_lonmod", c(190, -190, 180, -180, 540, 0), 360),
                   c(-170, 170, -180, -180, -180, 0))
  expect_identical(kt("kt_lonmod", 180, -360), 180)
  expect_identical(kt("kt_lonmod", 10, 0), NaN)
})
