# The batched scalar product of the sibling and the dense step built on it.

# "scalarX" of every pair, one call per pair: r[q, p] for x column p, y column q.
sx_pairs <- function(X, Y, n) {
  r <- matrix(0, ncol(Y), ncol(X))
  for (p in seq_len(ncol(X))) for (q in seq_len(ncol(Y)))
    r[q, p] <- .Call("CK_scalarX_kernels", X[seq_len(n), p], Y[seq_len(n), q],
                     PACKAGE = "Corvenkit")[1]
  r
}
batch <- function(X, Y, n, ldr, kernel)
  .Call("CK_scalarXbatch", X, Y, as.integer(n), as.integer(ldr),
        as.integer(kernel), PACKAGE = "Corvenkit")
KERNELS <- c(portable = 0L, sse2 = 1L, avx2 = 2L, avx512 = 3L)

# Values over many magnitudes, so that any other order of the sums would
# change some last bits.
spread <- function(r, c) matrix(rnorm(r * c) * 10^runif(r * c, -4, 4), r, c)

test_that("every kernel gives scalarX's value for every pair", {
  set.seed(12)
  # n around the 16 lanes, the summed blocks of 512 and beyond; blocks of
  # x and y columns around the tile widths, with leading dimensions > n;
  # 60 x 20 pairs make the lane sums span several y blocks, 70 and 4100 x
  # columns several chunks of x (the y panels kept for all chunks, packed
  # by the first chunk's tiles); 64 x 70 pairs, one chunk of x, are several
  # y blocks whose panels are packed by their first tile; more than 64 y
  # columns take longer summed blocks (of 1024: 1024 elements one, 1025 one
  # with a tail, 1040 two, 2047 to 2100 two or three), shorter where a
  # chunk's x rows of a block would pass 400 KB (60 x 1100: two blocks of
  # 544 elements); x columns of more than 3 MB go in narrower chunks
  # (70 x 5400: three)
  cases <- rbind(
    expand.grid(n = c(1:40, 63:65), nx = 5L, ny = 9L),
    data.frame(n = c(255L, 300L, 511L, 512L, 513L, 700L, 1025L), nx = 4L, ny = 17L),
    data.frame(n = 65L, nx = c(1L, 2L, 3L, 7L, 60L), ny = c(1L, 4L, 8L, 3L, 20L)),
    data.frame(n = c(700L, 17L, 300L), nx = c(70L, 4100L, 64L), ny = c(9L, 2L, 70L)),
    data.frame(n = c(2047L, 2048L, 2100L, 5400L), nx = c(2L, 3L, 3L, 70L),
               ny = c(65L, 66L, 66L, 66L)),
    data.frame(n = c(1023L, 1024L, 1025L, 1039L, 1040L, 1041L, 1100L),
               nx = c(3L, 4L, 1L, 7L, 3L, 25L, 60L),
               ny = c(65L, 72L, 67L, 65L, 81L, 66L, 66L)))
  ran <- character(0)
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[i]; nx <- cases$nx[i]; ny <- cases$ny[i]
    X <- spread(n + 3, nx); Y <- spread(n + 5, ny)
    want <- sx_pairs(X, Y, n)
    for (kn in names(KERNELS)) {
      got <- batch(X, Y, n, ny + 2, KERNELS[[kn]])
      if (is.null(got)) next  # the processor lacks it
      ran <- union(ran, kn)
      info <- sprintf("kernel %s, n = %d, %d x %d", kn, n, nx, ny)
      expect_identical(got[seq_len(ny), , drop = FALSE], want, info = info)
      expect_true(all(is.na(got[ny + 1:2, ])), info = info)  # beyond ny: untouched
    }
  }
  expect_true("portable" %in% ran)
})

test_that("the batch propagates NA, NaN and Inf as scalarX does, and n = 0 gives 0", {
  X <- matrix(c(1:40, 1:40) / 7, 40, 2); Y <- matrix(c(41:80, 41:80, 1:40) / 3, 40, 3)
  X[7, 1] <- NA; Y[20, 2] <- Inf; Y[33, 3] <- NaN
  want <- sx_pairs(X, Y, 40)
  # where an NA meets a NaN, which of the two comes out is not fixed (R
  # says so in ?NA; scalarX's own kernels differ there, as the compiler
  # may swap the operands of a sum): the same cells are NA or NaN, and
  # every other value is the same to the last bit
  same <- function(got, want) {
    expect_identical(is.na(got), is.na(want))
    expect_identical(is.nan(got[, 2]), is.nan(want[, 2]))  # x column 2 holds no NA: NaN stays NaN
    expect_identical(got[!is.na(want)], want[!is.na(want)])
  }
  for (k in KERNELS) {
    got <- batch(X, Y, 40, 3, k)
    if (!is.null(got)) same(got, want)
    if (!is.null(got)) expect_identical(batch(X, Y, 0, 3, k), matrix(0, 3, 2))
  }
})

test_that("the dense step through the batch equals one scalarX call per value", {
  set.seed(3)
  on.exit(kt("kt_batch_service", TRUE))
  expect_true(kt("kt_batch_service", TRUE))
  # the team over weight columns (3 and 15 threads) and, with fewer panels
  # of 8 weight columns than threads (m = 37 on 15), repetitions per thread;
  # columns of 260 levels are read from a copy whose columns start cache
  # lines, those of 200 in place
  for (cfg in list(c(m = 260, k = 20), c(m = 37, k = 50), c(m = 200, k = 500))) {
    m <- cfg[["m"]]; k <- cfg[["k"]]
    W <- matrix(rnorm(m * m, sd = 0.1), m)
    U <- rnorm(m * k); Ic <- rnorm(m * k)
    run <- function(th) {
      a <- step_args(U = U, Ic = Ic, W = W, m = m, k = k, Thr = 0.5, Threads = th)
      step(a)
      a[c("U", "Nb", "V", "S", "Cnt", "Tot")]
    }
    kt("kt_batch_service", FALSE)
    by_value <- run(1L)
    expect_true(kt("kt_batch_service", TRUE))
    for (th in c(1L, 3L, 15L))
      expect_identical(run(th), by_value, info = sprintf("m = %d, k = %d, %d threads", m, k, th))
    kt("kt_batch_service", FALSE)
    expect_identical(run(3L), by_value)
    kt("kt_batch_service", TRUE)
  }
})

test_that("the dense step at the edges of the summed blocks equals one scalarX call per value", {
  set.seed(5)
  on.exit(kt("kt_batch_service", TRUE))
  # On one thread all m weight columns go to the batch at once: summed
  # blocks of up to 1024 elements, so m = 1024 is one block, 1025 one with
  # a tail of one, 1040 two and 1041 two with a tail; one and a few
  # repetitions; rates of 0, and a NaN level that spreads to every
  # influence of its repetition (every individual stops there)
  cases <- data.frame(m = c(1024L, 1025L, 1040L, 1041L), k = c(3L, 1L, 4L, 2L),
                      zero_rates = c(FALSE, TRUE, FALSE, TRUE),
                      nan = c(FALSE, FALSE, TRUE, TRUE))
  for (i in seq_len(nrow(cases))) {
    m <- cases$m[i]; k <- cases$k[i]
    W <- matrix(rnorm(m * m, sd = 0.05) * 10^runif(m * m, -3, 1), m)
    U <- rnorm(m * k); Ic <- rnorm(m * k)
    if (cases$nan[i]) U[m + 7] <- NaN  # repetition 2
    rates <- if (cases$zero_rates[i]) list(Ra = c(0, 0.3), Rb = c(0.4, 0), Rc = c(0, 0))
             else list(Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05))
    run <- function(th) {
      a <- step_args(U = U, Ic = Ic, W = W, m = m, k = k, Thr = 0.5, Threads = th,
                     Ra = rates$Ra, Rb = rates$Rb, Rc = rates$Rc)
      step(a)
      a[c("U", "Nb", "V", "S", "Cnt", "Tot")]
    }
    kt("kt_batch_service", FALSE)
    by_value <- run(1L)
    expect_true(kt("kt_batch_service", TRUE))
    info <- sprintf("m = %d, k = %d", m, k)
    expect_identical(run(1L), by_value, info = info)
    expect_identical(run(2L), by_value, info = info)
    if (cases$nan[i]) expect_true(all(is.nan(by_value$Nb[m + seq_len(m)])), info = info)
  }
})

test_that("a service the sibling lacks is looked up without an error", {
  expect_true(kt("kt_optional_xport", "Corvenkit", "scalarXbatch"))
  expect_silent(expect_false(kt("kt_optional_xport", "Corvenkit", "noSuchService")))
  expect_false(kt("kt_optional_xport", "noSuchPackage", "scalarX"))
})
