test_that("threads are capped by the OpenMP limits and drop to 1 after fork", {
  expect_identical(kt("kt_threads", 0L), 1L)
  expect_identical(kt("kt_threads", 1L), 1L)
  expect_lte(kt("kt_threads", 1000L), parallel::detectCores())
  skip_on_os("windows")
  child <- parallel::mclapply(1:2, function(i) kt("kt_threads", 8L), mc.cores = 2)
  expect_identical(unlist(child), c(1L, 1L))
})

test_that("a forked child steps again after a multi-threaded step", {
  skip_on_os("windows")
  set.seed(9)
  m <- 120; k <- 16
  W <- matrix(rnorm(m * m, 0, 0.02), m)
  a <- step_args(U = rnorm(m * k), Ic = rnorm(m * k), W = W, m = m, k = k,
                 Nt = 4L, Thr = 0.5, Threads = 8L)
  step(a)                       # the parent's thread pool now exists
  b <- fresh(a)
  step(b, 2L)
  got <- parallel::mclapply(1:2, function(i) {
    c <- fresh(a)
    step(c, 2L)
    c$U
  }, mc.cores = 2)
  expect_identical(got, list(b$U, b$U))
})
