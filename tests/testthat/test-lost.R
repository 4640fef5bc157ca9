# Nothing lost: a worker killed (SIGKILL) in mid-sweep stops the sweep at
# once with an error naming it and the lost set, carrying the finished
# sets, the other workers stopped and ready; checkpoints keep every
# finished set or round, so that the same call again, after a worker or
# the whole R process was killed, gives the result of a run never
# interrupted.

# Nine sets of about a third of a second each on one thread.
lost_case <- function(m = 20000, k = 8, steps = 600) {
  set.seed(3)
  list(U0 = matrix(rnorm(m * k, 0, 0.1), m, k), Ic = rnorm(m, 0.5, 0.3),
       W = neighbour_weights(matrix(runif(2 * m), m), radius = 0.015, p = 0.1, scale = 15),
       sets = data.frame(threshold = seq(0.8, 1.2, length.out = 9)), steps = steps)
}

lost_sweep <- function(cs, ...)
  simulate_sweep(cs$sets, cs$U0, cs$Ic, W = cs$W, Anc = 0.8, Ra = 0.3, Rb = 0.5, Rc = 0.1,
                 steps = cs$steps, progress = FALSE, ...)

# That case on anchors that mark the process they run in (a line of the
# file `marks`, in a folder removed as the calling test ends), and its
# sweep in this process (`whole`).
marked_lost_case <- function(steps = 600, env = parent.frame()) {
  cs <- lost_case(steps = steps)
  dir <- tempfile("marks")
  dir.create(dir)
  do.call(on.exit, list(bquote(unlink(.(dir), recursive = TRUE)), add = TRUE), envir = env)
  marks <- file.path(dir, "pids")
  anc <- marking_anchors(marks)
  whole <- marked_sweep(cs, anc, threads = 2L)
  unlink(marks)
  list(cs = cs, marks = marks, anc = anc, whole = whole)
}

# Counts the runs of a set made in this process from now on, until the
# calling test ends: ran$n of the environment returned.
count_set_runs <- function(env = parent.frame()) {
  ns <- asNamespace("morvelan")
  ran <- new.env()
  ran$n <- 0L
  suppressMessages(trace(".sweep_run", bquote(assign("n", .(ran)$n + 1L, envir = .(ran))), where = ns,
                         print = FALSE))
  do.call(on.exit, list(quote(suppressMessages(untrace(".sweep_run", where = asNamespace("morvelan")))),
                        add = TRUE, after = FALSE), envir = env)
  ran
}

set_files <- function(dir) sort(list.files(dir, pattern = "^set-[0-9]+\\.rds$"))
set_numbers <- function(dir) as.integer(sub("^set-([0-9]+)\\.rds$", "\\1", set_files(dir)))

# In the background: once the folder holds a set's file, SIGKILL to `pid`.
kill_after_first_set <- function(dir, pid)
  when_ready(sprintf("[ -n \"$(ls %s/set-*.rds 2>/dev/null)\" ]", shQuote(dir)), sprintf("kill -9 %d", pid))

wait_for <- function(done, seconds = 120) {
  t0 <- Sys.time()
  while (!done() && difftime(Sys.time(), t0, units = "secs") < seconds) Sys.sleep(0.05)
  done()
}

# A watchdog: should the calling function still run after `seconds`, the
# processes `pids` (a test's workers) are killed, so that a read of theirs
# that would wait for good comes back (and the test fails).
watchdog <- function(pids, seconds, env = parent.frame()) {
  running <- tempfile("running")
  file.create(running)
  do.call(on.exit, list(bquote(unlink(.(running))), add = TRUE), envir = env)
  shell_background(sprintf("sleep %d; [ -e %s ] && kill -9 %s", seconds, shQuote(running),
                           paste(pids, collapse = " ")))
}

# The test below on a cluster of its own.
lost_psock_try <- function(cs, whole) {
  w <- losing_cluster()
  cl <- w$cl
  pids <- w$pids
  watchdog(pids, 400)
  dir <- tempfile("checkpoint")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  dir.create(dir)
  kill_after_first_set(dir, pids[2])
  e <- tryCatch(lost_sweep(cs, cl = cl, threads = 1L, checkpoint = dir), error = function(e) e)
  expect_s3_class(e, "morvelan_worker_lost")
  expect_match(conditionMessage(e), sprintf(
    "^worker 2 of the cluster \\(process %d on [^)]+\\) died in mid-sweep \\(its process ended or its connection closed\\): set [1-9] lost; ",
    pids[2]))
  # on a busy machine a survivor may not answer within the wait: the error
  # then says so and leaves the cluster to be stopped (which on.exit does)
  ready <- !grepl("did not answer in time", conditionMessage(e), fixed = TRUE)
  if (ready)
    expect_match(conditionMessage(e), "the other workers were stopped and are ready (stop the cluster without the lost worker: parallel::stopCluster(cl[-2]))",
                 fixed = TRUE)
  else
    expect_match(conditionMessage(e), "did not answer in time: stop the cluster without the lost worker, parallel::stopCluster(cl[-2])",
                 fixed = TRUE)
  expect_identical(e$worker, 2L)
  expect_length(e$lost, 1L)
  # the finished sets, with the error and in the checkpoint, are the sweep's own
  fin <- as.integer(names(e$finished))
  expect_gte(length(fin), 1L)
  expect_false(e$lost %in% fin)
  expect_identical(set_numbers(dir), sort(fin))
  expect_setequal(c(fin, e$lost, e$not_run), 1:9)
  for (i in fin) expect_identical(run_data(e$finished[[as.character(i)]]), run_data(whole$runs[[i]]), info = i)
  if (ready) {
    # the others stopped their sets and answer in step
    expect_identical(unlist(parallel::clusterCall(cl[-2], Sys.getpid)), pids[-2])
    # the same call again, on the workers left, runs the rest
    again <- lost_sweep(cs, cl = cl[-2], threads = 1L, checkpoint = dir)
    expect_identical(lapply(again$runs, run_data), lapply(whole$runs, run_data))
    expect_identical(again$outcome, whole$outcome)
    expect_identical(set_numbers(dir), 1:9)
  }
  "done"
}

test_that("a worker killed in mid-sweep stops it naming the worker and the lost set; the rest is kept and the cluster is ready", {
  skip_without_workers()
  cs <- lost_case()
  whole <- lost_sweep(cs, threads = 2L)
  expect_identical(lost_psock_try(cs, whole), "done")
})

test_that("a worker killed in its share of a sweep without a checkpoint stops the sweep naming that share's sets", {
  skip_without_workers()
  mc <- marked_lost_case()
  w <- losing_cluster()
  pids <- w$pids
  # worker 2 takes sets 4 to 6 in one pass: killed (by its own hand, at
  # step 2) once that pass has begun
  environment(mc$anc)$hold <- pids[2]
  environment(mc$anc)$die <- TRUE
  e <- tryCatch(marked_sweep(mc$cs, mc$anc, cl = w$cl, threads = 1L), error = function(e) e)
  expect_s3_class(e, "morvelan_worker_lost")
  expect_match(conditionMessage(e), sprintf(
    "^worker 2 of the cluster \\(process %d on [^)]+\\) died in mid-sweep \\(its process ended or its connection closed\\): sets 4, 5, 6 lost; ",
    pids[2]))
  expect_identical(e$lost, 4:6)
  fin <- as.integer(names(e$finished))
  expect_setequal(c(fin, e$lost, e$not_run), 1:9)
  for (i in fin) expect_identical(run_data(e$finished[[as.character(i)]]), run_data(mc$whole$runs[[i]]), info = i)
})

test_that("a survivor in mid-answer as another worker dies sends its answer whole: it is kept, and the cluster is in step", {
  skip_without_workers()
  w <- losing_cluster()
  cl <- w$cl
  pids <- w$pids
  dir <- tempfile("mid-answer")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  watchdog(pids, 200)
  go <- file.path(dir, "go")
  # job 1 answers at once; once it has, job 2's worker dies and job 3's
  # sends an answer larger than a connection holds, which this process is
  # not reading yet: the death is seen first, with that answer half sent.
  # (That answer goes on the connection, as where no file can be written
  # for it.)
  job <- function(job, shared, threads) {
    if (job$kind == "first") return("first")
    while (!file.exists(job$go)) Sys.sleep(0.01)
    if (job$kind == "die") tools::pskill(Sys.getpid(), 9L)
    rm("dir", envir = get(".worker_state", envir = asNamespace("morvelan")))
    as.raw(seq_len(2^25) %% 251L)
  }
  environment(job) <- baseenv()
  jobs <- lapply(c("first", "die", "big"), function(kind) list(kind = kind, go = go))
  done <- function(j, value) if (j == 1L) {
    file.create(go)
    expect_true(wait_for(function() process_ended(pids[2]) && socketSelect(list(cl[[3]]$con), timeout = 0)))
  }
  e <- tryCatch(.map_jobs(cl, jobs, job, balance = TRUE, done = done), error = function(e) e)
  expect_s3_class(e, "morvelan_worker_lost")
  expect_identical(e[c("worker", "lost", "finished", "stuck")],
                   list(worker = 2L, lost = 2L, finished = c(1L, 3L), stuck = integer(0)))
  expect_identical(e$values, list("first", as.raw(seq_len(2^25) %% 251L)))
  expect_identical(unlist(parallel::clusterCall(cl[-2], Sys.getpid)), pids[-2])
})

test_that("a sweep whose R process was killed resumes from its checkpoint, running only the sets it lacks", {
  skip_on_os("windows")
  skip_if(nzchar(Sys.getenv("MORVELAN_VALGRIND")), "far too slow under valgrind")
  cs <- lost_case()
  dir <- tempfile("lost")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  ck <- file.path(dir, "checkpoint")
  data <- file.path(dir, "case.rds")
  saveRDS(cs, data)
  run_child(dir, wait = FALSE, c(
    sprintf("cs <- readRDS(%s)", deparse(data)),
    "simulate_sweep(cs$sets, cs$U0, cs$Ic, W = cs$W, Anc = 0.8, Ra = 0.3, Rb = 0.5, Rc = 0.1,",
    sprintf("  steps = cs$steps, progress = FALSE, threads = 1L, checkpoint = %s)", deparse(ck))))
  pid <- as.integer(readLines(file.path(dir, "child.pid")))
  expect_true(wait_for(function() length(set_files(ck)) >= 2L))
  tools::pskill(pid, tools::SIGKILL)
  expect_true(wait_for(function() process_ended(pid)))
  had <- set_numbers(ck)
  expect_lt(length(had), 9L)
  whole <- lost_sweep(cs, threads = 2L)
  # the sets run here are those the checkpoint lacks
  ran <- count_set_runs()
  again <- lost_sweep(cs, threads = 2L, checkpoint = ck)
  expect_identical(ran$n, 9L - length(had))
  expect_identical(lapply(again$runs, run_data), lapply(whole$runs, run_data))
  expect_identical(again$outcome, whole$outcome)
  # every file whole under its name: no temporary one is left once the sweep is done
  expect_identical(sort(list.files(ck, all.files = TRUE, no.. = TRUE)),
                   c("checkpoint.rds", set_files(ck)))
})

test_that("a checkpoint made from other inputs is refused", {
  cs <- lost_case(m = 300, k = 2, steps = 5)
  dir <- tempfile("checkpoint")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  first <- lost_sweep(cs, checkpoint = dir, threads = 1L)
  expect_identical(lost_sweep(cs, checkpoint = dir, threads = 2L)$outcome, first$outcome)
  # a set's file under another set's name (copied by hand, say) is not taken
  # for that set: it runs again (it gave set 1's run as set 3's)
  gs <- cs
  gs$sets <- data.frame(threshold = 1, G = c(0.5, 1, 1.5))
  copied <- tempfile("copied")
  on.exit(unlink(copied, recursive = TRUE), add = TRUE)
  ref <- lost_sweep(gs, checkpoint = copied, threads = 1L)
  file.copy(file.path(copied, "set-000001.rds"), file.path(copied, "set-000003.rds"), overwrite = TRUE)
  expect_false(identical(ref$runs[[1]]$U, ref$runs[[3]]$U))
  expect_identical(lost_sweep(gs, checkpoint = copied, threads = 1L)$runs[[3]]$U, ref$runs[[3]]$U)
  other <- cs
  other$sets$threshold[9] <- 1.3
  cases <- list(
    list(function() lost_sweep(other, checkpoint = dir), "'checkpoint' holds a sweep of other inputs"),
    list(function() lost_sweep(cs, checkpoint = dir, keep = FALSE), "'checkpoint' holds a sweep of other inputs"),
    list(function() simulate_sweep(cs$sets, cs$U0, cs$Ic, W = cs$W, Anc = 0.8, Ra = 0.3, Rb = 0.5, Rc = 0.2,
                                   steps = cs$steps, progress = FALSE, checkpoint = dir),
         "'checkpoint' holds a sweep of other inputs"),
    list(function() lost_sweep(cs, checkpoint = file.path(dir, "checkpoint.rds")), "a file, not a folder"),
    list(function() lost_sweep(cs, checkpoint = 3), "'checkpoint' must be NULL or the path of a folder"))
  for (cas in cases) expect_error(cas[[1]](), cas[[2]], fixed = TRUE, info = cas[[2]])
  # a sweep that keeps no runs checkpoints the outcomes alone, and resumes from them
  lean <- tempfile("lean")
  on.exit(unlink(lean, recursive = TRUE), add = TRUE)
  a <- lost_sweep(cs, checkpoint = lean, keep = FALSE)
  expect_identical(a$outcome, first$outcome)
  expect_identical(readRDS(file.path(lean, "set-000001.rds"))$value, unlist(first$outcome[1, ]))
  expect_identical(lost_sweep(cs, checkpoint = lean, keep = FALSE)$outcome, first$outcome)
})

test_that("a sweep on a future plan runs the sets of a killed worker once more, with the result of one process", {
  skip_if_not_installed("future")
  skip_without_workers("multisession workers are new R processes")
  mc <- marked_lost_case(steps = 300)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  # the first worker to begin a set is killed (by its own hand) at its step 2
  environment(mc$anc)$hold <- "first"
  environment(mc$anc)$die <- TRUE
  sw <- marked_sweep(mc$cs, mc$anc, threads = 1L)
  killed <- as.integer(readLines(mc$marks)[1])
  expect_true(process_ended(killed))
  expect_identical(lapply(sw$runs, run_data), lapply(mc$whole$runs, run_data))
  expect_identical(sw$outcome, mc$whole$outcome)
})

test_that("a fit resumes from the rounds its checkpoint holds and takes the same path to the same result", {
  fc <- fit_case(profile = 5L)
  fixed <- fc$fixed; observed <- fc$observed; steps <- length(observed)
  fit <- function(...) fc$fit(threads = 2L, ...)
  plain <- fit()
  dir <- tempfile("fit")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  whole <- fit(checkpoint = dir)
  rounds <- sort(list.files(dir, pattern = "^round-"))
  expect_gte(length(rounds), 4L)
  same <- c("coefficients", "value", "start_value", "curve", "evaluations", "profile_evaluations", "rounds",
            "convergence", "message", "ranges", "profiles")
  expect_identical(whole[same], plain[same])
  # the fit stopped after half its rounds: the same call runs the rest only
  unlink(file.path(dir, rounds[-seq_len(length(rounds) %/% 2L)]))
  ran <- count_set_runs()
  again <- fit(checkpoint = dir)
  expect_identical(again[same], plain[same])
  kept <- sum(vapply(rounds[seq_len(length(rounds) %/% 2L)], function(f) nrow(readRDS(file.path(dir, f))$X), 0L))
  expect_gt(kept, 0L)
  expect_lt(ran$n, plain$evaluations + plain$profile_evaluations)
  expect_identical(sort(list.files(dir, pattern = "^round-")), rounds)
  # and all of it from the checkpoint: nothing runs
  ran$n <- 0L
  expect_identical(fit(checkpoint = dir)[same], plain[same])
  expect_identical(ran$n, 0L)
  # a checkpoint of other inputs
  other <- fixed
  other$Rc <- 0.7
  expect_error(do.call(fit_population, c(list(observed, start = c(threshold = 1.2, G = 1.08),
                                              lower = c(threshold = 0.5, G = 0.5), upper = c(threshold = 1.5, G = 1.5),
                                              checkpoint = dir), other)),
               "'checkpoint' holds a fit of other inputs", fixed = TRUE)
})
