sp_order <- function(x, y) {
  # the sibling's scalarX: 16 lanes, a tail, lanes combined pairwise
  n <- length(x); nb <- n - n %% 16
  s <- numeric(16)
  for (i in seq_len(nb)) { l <- (i - 1) %% 16 + 1; s[l] <- s[l] + x[i] * y[i] }
  tail <- 0
  for (i in seq_len(n - nb) + nb) tail <- tail + x[i] * y[i]
  a <- ((s[1] + s[2]) + (s[3] + s[4])) + ((s[5] + s[6]) + (s[7] + s[8]))
  b <- ((s[9] + s[10]) + (s[11] + s[12])) + ((s[13] + s[14]) + (s[15] + s[16]))
  (a + b) + tail
}

test_that("xA, xA_noomp and xAx equal the scalarX products, for any CORES", {
  set.seed(3)
  for (d in list(c(0, 3), c(1, 1), c(20, 20), c(21, 21), c(37, 5), c(5, 300))) {
    nr <- d[1]; nc <- d[2]
    A <- matrix(rnorm(nr * nc), nr, nc); x <- rnorm(nr)
    want <- vapply(seq_len(nc), function(j) sp_order(x, A[, j]), 0)
    for (cores in c(1L, 4L)) {
      expect_identical(kt("kt_vecmat", 0L, x, A, nr, nc, cores), want)
      expect_identical(kt("kt_vecmat", 1L, x, A, nr, nc, cores), want)
    }
    x2 <- rnorm(nr)
    two <- kt("kt_vecmat2", 0L, x, x2, A, nr, nc)
    expect_identical(two, list(want, kt("kt_vecmat", 1L, x2, A, nr, nc, 1L)))
  }
  A <- matrix(rnorm(30 * 30), 30); x <- rnorm(30)
  want <- sum(vapply(1:30, function(i) x[i] * sp_order(x, A[, i]), 0))
  expect_equal(kt("kt_xAx", x, A, 1L), want, tolerance = 1e-14)
  expect_equal(kt("kt_xAx", x, A, 6L), want, tolerance = 1e-14)
  expect_identical(kt("kt_xAx", numeric(0), numeric(0), 1L), 0)
})

test_that("Ax sums each row in ascending column order", {
  set.seed(4)
  for (d in list(c(4, 0), c(1, 1), c(21, 21), c(50, 7))) {
    nr <- d[1]; nc <- d[2]
    A <- matrix(rnorm(nr * nc), nr, nc); x <- rnorm(nc)
    want <- vapply(seq_len(nr), function(i) {
      s <- 0; for (j in seq_len(nc)) s <- s + A[i, j] * x[j]; s }, 0)
    for (cores in c(1L, 3L)) expect_identical(kt("kt_vecmat", 2L, x, A, nr, nc, cores), want)
    x2 <- rnorm(nc)
    expect_identical(kt("kt_vecmat2", 1L, x, x2, A, nr, nc),
                     list(want, kt("kt_vecmat", 2L, x2, A, nr, nc, 1L)))
  }
})

test_that("a null matrix is the identity, and only for a square positive size", {
  x <- c(1, NaN, -3)
  for (w in 0:2) expect_identical(kt("kt_vecmat", w, x, NULL, 3L, 3L, 1L), x)
  expect_identical(kt("kt_vecmat2", 0L, x, -x, NULL, 3L, 3L), list(x, -x))
  expect_identical(kt("kt_vecmat2", 1L, x, -x, NULL, 3L, 3L), list(x, -x))
  fault <- function(f, line)
    paste0("^Severe error occured in function '", f, "' \\(file 'kleinkram', line ",
           line, "\\)\\. Please contact maintainer .* \\.$")
  expect_error(kt("kt_vecmat", 1L, x, NULL, 2L, 3L, 1L), fault("xA_noomp", 58))
  expect_error(kt("kt_vecmat", 0L, x, NULL, 0L, 0L, 1L), fault("xA", 69))
  expect_error(kt("kt_vecmat2", 0L, x, x, NULL, 2L, 3L), fault("xA", 82))
  expect_error(kt("kt_vecmat", 2L, x, NULL, 3L, 2L, 1L), fault("Ax", 105))
  expect_error(kt("kt_vecmat2", 1L, x, x, NULL, 0L, 0L), fault("Ax", 133))
})

test_that("the scalarX kernels agree bit for bit", {
  set.seed(5)
  for (n in c(0, 1, 15, 16, 17, 33, 1000)) {
    x <- rnorm(n); y <- rnorm(n)
    r <- .Call("CK_scalarX_kernels", x, y, PACKAGE = "Corvenkit")
    expect_identical(r[2], r[1]); expect_identical(r[3], r[1])
    expect_identical(r[1], if (n) sp_order(x, y) else 0)
  }
})
