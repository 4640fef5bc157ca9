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
  if (parallel::detectCores() > 1) expect_gt(kt("kt_threads", 8L), 1L)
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
# runs in a child R of its own; there the regions' count (kl_threads) and
# the driver's default_threads() must come out the same.
test_that("regions and the driver's default follow OMP_THREAD_LIMIT and OMP_NUM_THREADS alike", {
  skip_on_os("windows")
  so <- testlib()[["path"]]
  procs <- morvelan:::.processors()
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
  code <- paste(sep = "; ", "library(morvelan)", sprintf("dll <- dyn.load(%s)", deparse(so)),
                "kt <- function(n) .Call(getNativeSymbolInfo('kt_threads', dll), n)",
                "cat(kt(100000L), kt(2L), default_threads())")
  libs <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  rscript <- file.path(R.home("bin"), "Rscript")
  child <- function(vars, wrap = character(0)) {
    # both always given, so that none comes from this process (R CMD check
    # sets some); an empty value is one the runtime ignores
    all <- c(OMP_THREAD_LIMIT = "", OMP_NUM_THREADS = "")
    all[names(vars)] <- vars
    env <- c(libs, paste0(names(all), "=", shQuote(all)))
    cmd <- if (length(wrap)) wrap[1] else rscript
    args <- c(if (length(wrap)) c(wrap[-1], rscript), "--vanilla", "-e", shQuote(code))
    as.numeric(strsplit(system2(cmd, args, env = env, stdout = TRUE, stderr = FALSE), " ")[[1]])
  }
  for (cs in cases) {
    info <- paste(names(cs[[1]]), cs[[1]], sep = "=", collapse = " ")
    expect_identical(child(cs[[1]]), c(cs[[2]], min(cs[[2]], 2), cs[[2]]), info = info)
  }
  # a process bound to one CPU runs one thread
  if (nzchar(Sys.which("taskset")) && procs >= 2)
    expect_identical(child(character(0), c("taskset", "-c", "0")), c(1, 1, 1))
})

test_that("the CPUs a process may use are counted from its status", {
  st <- tempfile()
  on.exit(unlink(st))
  cases <- list(c("Cpus_allowed_list:\t0-3,8,10-11", 7L), c("Cpus_allowed_list:\t5", 1L),
                c("Name:\tR", NA_integer_), c("Cpus_allowed_list:\tx-y", NA_integer_))
  for (cs in cases) {
    writeLines(c("Name:\tR", cs[[1]]), st)
    expect_identical(morvelan:::.allowed_cpus(st), as.integer(cs[[2]]), info = cs[[1]])
  }
  expect_identical(morvelan:::.allowed_cpus(tempfile()), NA_integer_)
})
