test_that("threads are capped by the OpenMP limits and drop to 1 after fork", {
  expect_identical(kt("kt_threads", 0L), 1L)
  expect_identical(kt("kt_threads", 1L), 1L)
  expect_lte(kt("kt_threads", 1000L), parallel::detectCores())
  skip_on_os("windows")
  child <- parallel::mclapply(1:2, function(i) kt("kt_threads", 8L), mc.cores = 2)
  expect_identical(unlist(child), c(1L, 1L))
})

test_that("R is told the counts that the regions use", {
  granted <- function(w) .Call("grantedThreads", w, PACKAGE = "morvelan")
  for (w in list(0L, 1L, 2L, 3L, 1000L, .Machine$integer.max, 2.9, NA_integer_, NA_real_, -5))
    expect_identical(granted(w), kt("kt_threads", suppressWarnings(as.integer(w))),
                     info = deparse(w))
  expect_identical(granted(1e12), kt("kt_threads", .Machine$integer.max))
  def <- .Call("defaultThreads", PACKAGE = "morvelan")
  expect_identical(def, kt("kt_default_threads"))
  expect_gte(def, 1L)
  expect_lte(def, max(1L, kt("kt_threads", .Machine$integer.max) %/% 2L))
  for (bad in list("2", 1:2, integer(0), NULL, list(2L)))
    expect_error(granted(bad), "^ 'wanted' must be one number\\.$")
  skip_on_os("windows")
  child <- parallel::mclapply(1:2, function(i)
    c(.Call("defaultThreads", PACKAGE = "morvelan"), granted(8L)), mc.cores = 2)
  expect_identical(child, list(c(1L, 1L), c(1L, 1L)))
})

test_that("the work throttle grants no more threads than the work keeps busy", {
  top <- kt("kt_threads", 8L)
  cases <- list(  # wanted, work, grain, threads at most
    list(8L, 0, 100, 1), list(8L, -3, 100, 1), list(8L, NaN, 100, 1),
    list(8L, 1, 100, 1), list(8L, 100, 100, 1), list(8L, 101, 100, 1),
    list(8L, 199, 100, 1), list(8L, 200, 100, 2),
    list(8L, 250, 100, 2), list(8L, 1e300, 1, 8), list(8L, 1e6, 0, 8),
    list(8L, 1e6, NaN, 8), list(3L, 1e6, 100, 3), list(0L, 1e6, 100, 1))
  for (cs in cases)
    expect_identical(kt("kt_threads_for", cs[[1]], cs[[2]], cs[[3]]),
                     as.integer(min(cs[[4]], kt("kt_threads", cs[[1]]))),
                     info = paste(unlist(cs[1:3]), collapse = " "))
  if (top >= 3) expect_identical(kt("kt_threads_for", 8L, 350, 100), 3L)
})

test_that("a forked child steps again after a multi-threaded step", {
  skip_on_os("windows")
  set.seed(9)
  m <- 120; k <- 16
  W <- matrix(rnorm(m * m, 0, 0.02), m)
  a <- step_args(U = rnorm(m * k), Ic = rnorm(m * k), W = W, m = m, k = k,
                 Nt = 4L, Thr = 0.5, Threads = 8L)
  step(a)                       # the parent's thread pool now exists
  if (openmp_built() && processors() > 1) expect_gt(kt("kt_threads", 8L), 1L)
  b <- fresh(a)
  step(b, 2L)
  got <- parallel::mclapply(1:2, function(i) {
    c <- fresh(a)
    step(c, 2L)
    c$U
  }, mc.cores = 2)
  expect_identical(got, list(b$U, b$U))
})

test_that("in a forked child the driver's default is one thread too", {
  skip_on_os("windows")
  expect_gte(default_threads(), 1L)
  got <- parallel::mclapply(1:2, function(i) default_threads(), mc.cores = 2)
  expect_identical(unlist(got), c(1L, 1L))
})

# The OpenMP runtime reads its variables when it starts, so each setting
# runs in a child R of its own; there the regions' count (kl_threads), the
# counts R is told (grantedThreads, defaultThreads: half the processors,
# capped alike, which the driver's default_threads() returns) must come out
# as listed.
child_counts <- paste(sep = "; ",
  "kt <- function(n) .Call(getNativeSymbolInfo('kt_threads', dll), n)",
  "g <- function(n) .Call('grantedThreads', n, PACKAGE = 'morvelan')",
  "cat(kt(100000L), kt(2L), default_threads(), .Call('defaultThreads', PACKAGE = 'morvelan'), g(100000L), g(2L))")

test_that("regions, R's counts and the driver's default follow OMP_THREAD_LIMIT and OMP_NUM_THREADS", {
  skip_on_os("windows")
  skip_if_not(openmp_built(), "built without OpenMP: the runtime's variables do not apply")
  procs <- processors()
  half <- max(1, procs %/% 2)
  cases <- list(
    list(character(0), procs),
    list(c(OMP_THREAD_LIMIT = "2"), min(procs, 2)),
    list(c(OMP_NUM_THREADS = "3"), min(procs, 3)),
    list(c(OMP_NUM_THREADS = " 3 ,1"), min(procs, 3)),
    list(c(OMP_THREAD_LIMIT = "2", OMP_NUM_THREADS = "3"), min(procs, 2)),
    list(c(OMP_THREAD_LIMIT = "+3", OMP_NUM_THREADS = "2"), min(procs, 2)),
    # never more than the processors, however many are wished for
    list(c(OMP_NUM_THREADS = "99999"), procs),
    # values the runtime refuses (and ignores) are ignored by the driver too
    list(c(OMP_THREAD_LIMIT = "2,1"), procs),
    list(c(OMP_NUM_THREADS = "0"), procs),
    list(c(OMP_NUM_THREADS = "0x2"), procs),
    list(c(OMP_NUM_THREADS = "2,abc"), procs))
  for (cs in cases) {
    info <- paste(names(cs[[1]]), cs[[1]], sep = "=", collapse = " ")
    n <- cs[[2]]
    # kl_threads(100000), kl_threads(2), default_threads(), defaultThreads,
    # grantedThreads(100000), grantedThreads(2)
    want <- c(n, min(n, 2), min(n, half), min(n, half), n, min(n, 2))
    expect_identical(child_r(child_counts, cs[[1]]), want, info = info)
  }
  # a process bound to one CPU runs one thread
  if (nzchar(Sys.which("taskset")) && procs >= 2)
    expect_identical(child_r(child_counts, character(0), c("taskset", "-c", "0")),
                     rep(1, 6))
})

test_that("built without OpenMP, every region and every count R is told is one thread", {
  skip_if(openmp_built(), "built with OpenMP (make test-noomp runs this)")
  skip_on_os("windows")
  skip_if(processors() < 2, "one processor: a build without OpenMP cannot be told apart")
  got <- child_r(child_counts, c(OMP_NUM_THREADS = "4", OMP_THREAD_LIMIT = "4"))
  expect_identical(got, rep(1, 6))
})

test_that("the CPUs a process may use are counted from its status", {
  st <- tempfile()
  on.exit(unlink(st))
  cases <- list(c("Cpus_allowed_list:\t0-3,8,10-11", 7L), c("Cpus_allowed_list:\t5", 1L),
                c("Name:\tR", NA_integer_), c("Cpus_allowed_list:\tx-y", NA_integer_))
  for (cs in cases) {
    writeLines(c("Name:\tR", cs[[1]]), st)
    expect_identical(allowed_cpus(st), as.integer(cs[[2]]), info = cs[[1]])
  }
  expect_identical(allowed_cpus(tempfile()), NA_integer_)
})
