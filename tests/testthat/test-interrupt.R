# Ctrl-C: R sees an interrupt between the batches of a run, so SIGINT stops
# a long run in a child R long before its end, as an interrupt condition that
# the child can catch, and the child's session goes on normally afterwards.
test_that("SIGINT stops a long run between batches, and R goes on", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("MORVELAN_VALGRIND")), "far too slow under valgrind")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  out <- file.path(dir, "out")
  script <- file.path(dir, "child.R")
  # 100,000 dense steps of 10 repetitions of 1,000 individuals: minutes if
  # nothing stops it (the run's records of statuses take 400 MB)
  # the child finds the package where this session did, whatever R_LIBS says
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(normalizePath(.libPaths())), collapse = "")),
    "suppressPackageStartupMessages(library(morvelan))",
    "set.seed(1)",
    "m <- 1000L",
    "W <- matrix(runif(m * m) / m, m)",
    "cat('started\\n'); flush(stdout())",
    "r <- tryCatch(simulate_population(rnorm(m), 0.5, W = W, Anc = 0.1,",
    "  threshold = 5, Ra = 0.3, Rb = 0.2, Rc = 0.1, steps = 1e5, k = 10L,",
    "  threads = 2L, progress = FALSE), interrupt = function(e) 'interrupted')",
    "cat(r, '\\n')",
    "x <- simulate_population(rnorm(m), 0.5, W = W, Anc = 0.1, threshold = 5,",
    "  Ra = 0.3, Rb = 0.2, Rc = 0.1, steps = 3L, k = 2L, progress = FALSE)",
    "cat('after', dim(x$counts), '\\n')"), script)
  pid_file <- file.path(dir, "pid")
  rscript <- file.path(R.home("bin"), "Rscript")
  system(sprintf("%s --vanilla %s > %s 2>&1 & echo $! > %s", shQuote(rscript),
                 shQuote(script), shQuote(out), shQuote(pid_file)))
  wait_for <- function(done, seconds) {
    t0 <- Sys.time()
    # in seconds: a plain difference of times turns to minutes after 60 s
    while (!done() && difftime(Sys.time(), t0, units = "secs") < seconds)
      Sys.sleep(0.05)
    done()
  }
  lines <- function() if (file.exists(out)) readLines(out, warn = FALSE) else character()
  expect_true(wait_for(function() file.exists(pid_file) && length(readLines(pid_file)) > 0, 30))
  pid <- as.integer(readLines(pid_file))
  alive <- function() tools::pskill(pid, 0L)
  on.exit(if (alive()) tools::pskill(pid, tools::SIGKILL), add = TRUE)
  # a child that died before its start says why
  expect_true(wait_for(function() "started" %in% lines() || !alive(), 60))
  expect_identical(lines()[1], "started", info = paste(lines(), collapse = "\n"))
  Sys.sleep(1)  # well inside the run
  expect_true(alive())
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for(function() any(startsWith(lines(), "after")), 60))
  expect_identical(trimws(lines()), c("started", "interrupted", "after 3 2"))
})
