# Sweeps and fits on a real Slurm scheduler, through future.batchtools and
# the package's job template. `make test-slurm` starts a one-node cluster
# (tools/slurm-local.sh) and names its folder in MORVELAN_SLURM; without
# one these tests skip (and that stage counts a skip as a failure).

slurm_ready <- function() {
  skip_if(!nzchar(Sys.getenv("MORVELAN_SLURM")), "no Slurm cluster: make test-slurm starts one")
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("batchtools")
  # a client finds the cluster through SLURM_CONF; batchtools asks squeue
  # for the jobs of $USER, which may be empty in CI
  if (!nzchar(Sys.getenv("USER"))) Sys.setenv(USER = Sys.info()[["effective_user"]])
  expect_true(file.exists(Sys.getenv("SLURM_CONF")))
}

# A plan of `workers` Slurm jobs at a time on the package's template, its
# registries under a temporary folder; the plan before it back on exit of
# the caller.
slurm_plan <- function(workers = 2L, resources = list(ncpus = 1L), env = parent.frame()) {
  old <- future::plan()
  cache <- tempfile("future")
  oldopt <- options(future.cache.path = cache)
  withr::defer({
    future::plan(old)
    options(oldopt)
    unlink(cache, recursive = TRUE)
  }, envir = env)
  tmpl <- system.file("templates", "slurm.tmpl", package = "morvelan")
  expect_true(nzchar(tmpl))
  suppressWarnings(future::plan(future.batchtools::batchtools_custom,
    cluster.functions = batchtools::makeClusterFunctionsSlurm(tmpl, scheduler.latency = 0.1, fs.latency = 5),
    resources = resources, workers = workers))
  invisible(tmpl)
}

# The jobs the controller has seen (it keeps finished ones for minutes).
slurm_jobs <- function() {
  out <- suppressWarnings(system2("scontrol", c("-o", "show", "jobs"), stdout = TRUE, stderr = TRUE))
  length(grep("^JobId=", out))
}

slurm_case <- function(m = 80, k = 6, steps = 15) {
  set.seed(31)
  list(sets = data.frame(threshold = c(0.7, 0.9, 1.1, 1.3), G = c(1, 0.9, 1.1, 1)),
       U0 = matrix(rnorm(m * k, 0, 0.2), m, k), Ic = rnorm(m, 0.5, 0.3),
       W = neighbour_weights(matrix(runif(2 * m), m), radius = 0.2, p = 0.2, scale = 8),
       Anc = array(rep(seq(0, 1.3, length.out = steps), each = m * k) + rnorm(m * k * steps, 0, 0.2),
                   c(m, k, steps)),
       steps = steps)
}

slurm_sweep <- function(cs, ...)
  simulate_sweep(cs$sets, cs$U0, cs$Ic, W = cs$W, Anc = cs$Anc, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                 Rc = 0.1, steps = cs$steps, progress = FALSE, ...)

test_that("a sweep on Slurm jobs gives every set's run of one process, bit for bit", {
  slurm_ready()
  cs <- slurm_case()
  here <- slurm_sweep(cs, threads = 2L)
  slurm_plan(workers = 2L)
  # a set run in this process would fail: the sets run in the jobs
  ns <- asNamespace("morvelan")
  suppressMessages(trace(".sweep_run", quote(stop("ran in this process")), where = ns, print = FALSE))
  on.exit(suppressMessages(untrace(".sweep_run", where = ns)), add = TRUE, after = FALSE)
  jobs0 <- slurm_jobs()
  sw <- slurm_sweep(cs)
  expect_gte(slurm_jobs() - jobs0, 2L)
  expect_identical(sw$workers, 2L)
  expect_identical(lapply(sw$runs, run_data), lapply(here$runs, run_data))
  expect_identical(sw$outcome, here$outcome)
  # a job runs on the processors it was given
  expect_identical(unique(vapply(sw$runs, function(r) r$params$threads, 0L)), 1L)
  slurm_plan(workers = 2L, resources = list(ncpus = 2L))
  sw2 <- slurm_sweep(cs)
  expect_identical(unique(vapply(sw2$runs, function(r) r$params$threads, 0L)), 2L)
  expect_identical(sw2$outcome, here$outcome)
  # a set's error comes back from its job as in one process, naming the set
  bad <- cs
  bad$Anc[4, 1, 1:2] <- c(-1.7e308, 1.7e308)
  bad$W <- NULL
  bad$sets <- data.frame(Rb = c(0, 0.5, 0), threshold = 2)
  expect_error(slurm_sweep(bad, check_na = TRUE),
               "^set 2: the level of individual 4 in repetition 1 became NaN in step 3$")
})

test_that("a fit on Slurm jobs takes the path and gives the estimates of one process", {
  slurm_ready()
  fc <- fit_case(profile = 0L)
  fixed <- fc$fixed; observed <- fc$observed; steps <- length(observed)
  fit <- fc$fit
  here <- fit(threads = 2L)
  slurm_plan(workers = 3L)
  # rounds this small would stay here (a job's trip is taken as 1 s): with
  # no cost for the trip, every round of several sets goes to the jobs
  Sys.setenv(MORVELAN_TRIP_SECONDS = "0")
  on.exit(Sys.unsetenv("MORVELAN_TRIP_SECONDS"), add = TRUE)
  jobs0 <- slurm_jobs()
  there <- fit()
  expect_gte(slurm_jobs() - jobs0, 1L)
  expect_identical(there$workers, 3L)
  expect_gte(there$rounds_on_workers, 1L)
  Sys.unsetenv("MORVELAN_TRIP_SECONDS")
  # as they stay, said in the result
  kept <- fit()
  expect_identical(kept$rounds_on_workers, 0L)
  expect_match(capture.output(print(kept))[2], "on 3 workers \\(0 of [0-9]+ rounds there, the others here: too small to pay for the trip\\)")
  expect_identical(kept[same <- c("coefficients", "value", "curve", "evaluations")], here[same])
  same <- c("coefficients", "value", "start_value", "curve", "evaluations", "rounds", "convergence", "message")
  expect_identical(there[same], here[same])
})

test_that("the job template refuses resources that are not plain names or counts", {
  slurm_ready()
  cs <- slurm_case(m = 20, k = 2, steps = 3)
  cs$sets <- cs$sets[1:2, ]
  cases <- list(
    list(list(partition = "debug\n#SBATCH --uid=0"), "the job's resource 'partition' must be one name of letters, digits and _ . , -"),
    list(list(qos = "normal --uid=0"), "the job's resource 'qos' must be one name of letters, digits and _ . , -"),
    list(list(memory = "1000; true"), "the job's resource 'memory' must be a whole number of at least 1"))
  for (cas in cases) local({
    slurm_plan(workers = 2L, resources = cas[[1]])
    jobs0 <- slurm_jobs()
    expect_error(slurm_sweep(cs), cas[[2]], fixed = TRUE, info = cas[[2]])
    expect_identical(slurm_jobs(), jobs0)  # nothing submitted
  })
})

test_that("a sweep whose Slurm job is cancelled in mid-set runs that job's sets once more, with the result of one process", {
  slurm_ready()
  cs <- slurm_case(m = 4000, k = 6, steps = 400)
  dir <- tempfile("marks")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  marks <- file.path(dir, "jobs")
  # anchors that say in which Slurm job they run
  anc <- marking_anchors(marks, function() Sys.getenv("SLURM_JOB_ID"))
  here <- marked_sweep(cs, anc, threads = 1L)
  unlink(marks)
  environment(anc)$hold <- "first"
  slurm_plan(workers = 2L)
  when_ready(sprintf("[ -s %s ]", shQuote(marks)), sprintf("scancel --signal=KILL $(head -n 1 %s)", shQuote(marks)))
  sw <- marked_sweep(cs, anc)
  jobs <- unique(trimws(readLines(marks)))
  expect_gte(length(jobs), 3L)  # two jobs, and the one that ran the lost sets again
  expect_identical(lapply(sw$runs, run_data), lapply(here$runs, run_data))
  expect_identical(sw$outcome, here$outcome)
})
