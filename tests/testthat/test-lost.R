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

# A run without what depends on where it ran.
lost_data <- function(r) {
  r$call <- NULL
  r$params$threads <- r$params$threads_asked <- r$params$workers <- NULL
  r
}

set_files <- function(dir) sort(list.files(dir, pattern = "^set-[0-9]+\\.rds$"))
set_numbers <- function(dir) as.integer(sub("^set-([0-9]+)\\.rds$", "\\1", set_files(dir)))

# In the background: once the folder holds a set's file, SIGKILL to `pid`.
kill_after_first_set <- function(dir, pid)
  shell_background(sprintf("while [ -z \"$(ls %s/set-*.rds 2>/dev/null)\" ]; do sleep 0.02; done; kill -9 %d",
                           shQuote(dir), pid))

wait_for <- function(done, seconds = 120) {
  t0 <- Sys.time()
  while (!done() && difftime(Sys.time(), t0, units = "secs") < seconds) Sys.sleep(0.05)
  done()
}

# One try of the test below on a cluster of its own. A watchdog ends the
# try's workers should it still run after `seconds` (it then leaves the
# file `fired`), so that a read that waits for good comes back.
lost_psock_try <- function(cs, whole, fired, seconds = 400) {
  cl <- parallel::makePSOCKcluster(3)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  on.exit({
    parallel::stopCluster(cl[-2])
    close(cl[[2]]$con)  # the lost worker's end of the conversation
  }, add = TRUE)
  mark <- tempfile("lost-try")
  file.create(mark)
  on.exit(unlink(mark), add = TRUE)
  shell_background(sprintf("sleep %d; [ -e %s ] && touch %s && kill -9 %s", seconds, shQuote(mark),
                           shQuote(fired), paste(pids, collapse = " ")))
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
  for (i in fin) expect_identical(lost_data(e$finished[[as.character(i)]]), lost_data(whole$runs[[i]]), info = i)
  if (ready) {
    # the others stopped their sets and answer in step
    expect_identical(unlist(parallel::clusterCall(cl[-2], Sys.getpid)), pids[-2])
    # the same call again, on the workers left, runs the rest
    again <- lost_sweep(cs, cl = cl[-2], threads = 1L, checkpoint = dir)
    expect_identical(lapply(again$runs, lost_data), lapply(whole$runs, lost_data))
    expect_identical(again$outcome, whole$outcome)
    expect_identical(set_numbers(dir), 1:9)
  }
  "done"
}

test_that("a worker killed in mid-sweep stops it naming the worker and the lost set; the rest is kept and the cluster is ready", {
  skip_on_os("windows")
  skip_if_not(identical(Sys.getenv("NOT_CRAN"), "true"), "PSOCK workers are new R processes")
  skip_if(nzchar(Sys.getenv("MORVELAN_VALGRIND")), "far too slow under valgrind")
  cs <- lost_case()
  whole <- lost_sweep(cs, threads = 2L)
  # a survivor's answer that never comes would block this process for good
  # (seen once in many runs, on a loaded machine): a try that its watchdog
  # had to end is made once more on a new cluster
  for (try in 1:2) {
    fired <- tempfile("lost-fired")
    r <- tryCatch(lost_psock_try(cs, whole, fired),
                  error = function(e) if (file.exists(fired)) "late" else stop(e))
    if (identical(r, "done")) break
  }
  expect_identical(r, "done")
})

test_that("a worker killed in its share of a sweep without a checkpoint stops the sweep naming that share's sets", {
  skip_on_os("windows")
  skip_if_not(identical(Sys.getenv("NOT_CRAN"), "true"), "PSOCK workers are new R processes")
  skip_if(nzchar(Sys.getenv("MORVELAN_VALGRIND")), "far too slow under valgrind")
  cs <- lost_case()
  dir <- tempfile("share")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  marks <- file.path(dir, "pids")
  # anchors from a function that says in which process it runs
  anc <- function(t) {
    if (t == 1) cat(Sys.getpid(), "\n", file = marks, append = TRUE)
    0.8
  }
  environment(anc) <- list2env(list(marks = marks), parent = baseenv())
  sweep_anc <- function(...) simulate_sweep(cs$sets, cs$U0, cs$Ic, W = cs$W, Anc = anc, Ra = 0.3, Rb = 0.5,
                                            Rc = 0.1, steps = cs$steps, progress = FALSE, ...)
  whole <- sweep_anc(threads = 2L)
  unlink(marks)
  cl <- parallel::makePSOCKcluster(3)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  on.exit({
    parallel::stopCluster(cl[-2])
    close(cl[[2]]$con)
  }, add = TRUE, after = FALSE)
  # worker 2 takes sets 4 to 6 in one pass: killed once that pass has begun
  shell_background(sprintf("while ! grep -q '^%d ' %s 2>/dev/null; do sleep 0.02; done; kill -9 %d",
                           pids[2], shQuote(marks), pids[2]))
  e <- tryCatch(sweep_anc(cl = cl, threads = 1L), error = function(e) e)
  expect_s3_class(e, "morvelan_worker_lost")
  expect_match(conditionMessage(e), sprintf(
    "^worker 2 of the cluster \\(process %d on [^)]+\\) died in mid-sweep \\(its process ended or its connection closed\\): sets 4, 5, 6 lost; ",
    pids[2]))
  expect_identical(e$lost, 4:6)
  fin <- as.integer(names(e$finished))
  expect_setequal(c(fin, e$lost, e$not_run), 1:9)
  for (i in fin) expect_identical(lost_data(e$finished[[as.character(i)]]), lost_data(whole$runs[[i]]), info = i)
})

test_that("a survivor in mid-answer as another worker dies sends its answer whole: it is kept, and the cluster is in step", {
  skip_on_os("windows")
  skip_if_not(identical(Sys.getenv("NOT_CRAN"), "true"), "PSOCK workers are new R processes")
  skip_if(nzchar(Sys.getenv("MORVELAN_VALGRIND")), "far too slow under valgrind")
  cl <- parallel::makePSOCKcluster(3)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  on.exit({
    parallel::stopCluster(cl[-2])
    close(cl[[2]]$con)
  }, add = TRUE)
  dir <- tempfile("mid-answer")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # a read here that waited for good would come back once the workers end
  running <- file.path(dir, "running")
  file.create(running)
  shell_background(sprintf("sleep 200; [ -e %s ] && kill -9 %s", shQuote(running), paste(pids, collapse = " ")))
  go <- file.path(dir, "go")
  # job 1 answers at once; once it has, job 2's worker dies and job 3's
  # sends an answer larger than a connection holds, which this process is
  # not reading yet: the death is seen first, with that answer half sent
  job <- function(job, shared, threads) {
    if (job$kind == "first") return("first")
    while (!file.exists(job$go)) Sys.sleep(0.01)
    if (job$kind == "die") tools::pskill(Sys.getpid(), 9L)
    as.raw(seq_len(2^25) %% 251L)
  }
  environment(job) <- baseenv()
  jobs <- lapply(c("first", "die", "big"), function(kind) list(kind = kind, go = go))
  done <- function(j, value) if (j == 1L) {
    file.create(go)
    expect_true(wait_for(function() process_ended(pids[2]) && socketSelect(list(cl[[3]]$con), timeout = 0)))
  }
  e <- tryCatch(.map_jobs(cl, jobs, job, balance = TRUE, done = done), error = function(e) e)
  unlink(running)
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
  ns <- asNamespace("morvelan")
  ran <- new.env()
  ran$n <- 0L
  suppressMessages(trace(".sweep_run", bquote(assign("n", .(ran)$n + 1L, envir = .(ran))), where = ns,
                         print = FALSE))
  on.exit(suppressMessages(untrace(".sweep_run", where = ns)), add = TRUE, after = FALSE)
  again <- lost_sweep(cs, threads = 2L, checkpoint = ck)
  expect_identical(ran$n, 9L - length(had))
  expect_identical(lapply(again$runs, lost_data), lapply(whole$runs, lost_data))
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
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if_not(identical(Sys.getenv("NOT_CRAN"), "true"), "multisession workers are new R processes")
  skip_if(nzchar(Sys.getenv("MORVELAN_VALGRIND")), "far too slow under valgrind")
  cs <- lost_case(steps = 300)
  dir <- tempfile("marks")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  marks <- file.path(dir, "pids")
  # anchors from a function that says in which process it runs
  anc <- function(t) {
    if (t == 1) cat(Sys.getpid(), "\n", file = marks, append = TRUE)
    0.8
  }
  environment(anc) <- list2env(list(marks = marks), parent = baseenv())
  sweep_anc <- function(...) simulate_sweep(cs$sets, cs$U0, cs$Ic, W = cs$W, Anc = anc, Ra = 0.3, Rb = 0.5,
                                            Rc = 0.1, steps = cs$steps, progress = FALSE, ...)
  whole <- sweep_anc(threads = 2L)
  unlink(marks)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  shell_background(sprintf("while [ ! -s %s ]; do sleep 0.02; done; kill -9 $(head -n 1 %s)",
                           shQuote(marks), shQuote(marks)))
  sw <- sweep_anc(threads = 1L)
  killed <- as.integer(readLines(marks)[1])
  expect_true(process_ended(killed))
  expect_identical(lapply(sw$runs, lost_data), lapply(whole$runs, lost_data))
  expect_identical(sw$outcome, whole$outcome)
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
  ns <- asNamespace("morvelan")
  ran <- new.env()
  ran$n <- 0L
  suppressMessages(trace(".sweep_run", bquote(assign("n", .(ran)$n + 1L, envir = .(ran))), where = ns,
                         print = FALSE))
  on.exit(suppressMessages(untrace(".sweep_run", where = ns)), add = TRUE, after = FALSE)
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
