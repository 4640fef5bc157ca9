# Jobs on the workers of a cluster of the parallel package or of a future
# plan, for a run split over its repetitions (R/cluster.R), a sweep's sets
# (R/sweep.R) and a fit's rounds (R/fit.R).
#
# .map_jobs() is the whole interface: it maps a function over a list of
# jobs on the workers and hands back one value per job, in job order, an
# error as the condition object (to be raised by the caller as one process
# would raise it). .backend() picks the workers: the cluster given, else
# the user's future plan when it has more than one worker.
#
#   cl           the workers: a cluster, or what .backend() gives for a plan
#   jobs         a list, one element a job
#   fun          function(job, shared, threads), run on a worker; a function
#                of the namespace (it travels as a reference to it)
#   shared       what every job reads, sent to each worker once
#   threads      the thread count a job runs on; with default_thr, each
#                worker's share of its host's processors instead
#   balance      FALSE: job w on worker w (as many jobs as workers at most);
#                TRUE: each job to the next free worker
#   done         NULL, or function(j, value) called here as job j's value
#                comes back (a checkpoint writes it)
#
# A worker that dies (its process ends, its connection closes) stops the
# call at once with a condition of class "morvelan_worker_lost": the
# worker, the jobs it held (`lost`), the values of the jobs that finished
# (`finished`, by job position) and those never started (`unstarted`).
# The other workers are told to stop first: on a cluster, those on this
# machine find a stop file between two batches and each answers, so that
# the cluster is in step again (its dead worker left out); on a future
# plan, the jobs of a worker that died run once more elsewhere before the
# call gives up.

.map_jobs <- function(cl, jobs, fun, shared = NULL, threads = 1L,
                      default_thr = FALSE, balance = FALSE, done = NULL, session = NULL) {
  if (inherits(cl, "morvelan_plan"))
    return(.map_future(cl, jobs, fun, shared, threads, default_thr, done, session))
  if (!balance) {
    if (length(jobs) > length(cl)) stop("internal: more jobs than workers")
    cl <- cl[seq_along(jobs)]
  }
  # the workers found and loaded once per session
  info <- if (!is.null(session) && identical(session$cl, cl)) session$info else .worker_hosts(cl)
  # the workers in step with this process (not dead, no answer pending)
  st <- new.env(parent = emptyenv())
  st$live <- rep(TRUE, length(cl))
  # the shared inputs to the workers that lack them: all of them, or
  # within a session those that do not hold them yet
  lack <- seq_along(cl)
  if (!is.null(session)) {
    if (!identical(session$cl, cl)) {
      session$close()
      session$cl <- cl
      session$info <- info
      session$holds <- rep(FALSE, length(cl))
    }
    lack <- which(!session$holds)
    on.exit({
      session$holds <- session$holds & st$live
      if (!all(st$live)) session$cl <- NULL  # found again next time
    })
  } else {
    on.exit(if (any(st$live)) parallel::clusterCall(cl[st$live], .worker_clear))
  }
  if (length(lack)) {
    .store_shared(cl[lack], info$per_host[lack], info$local[lack],
                  list(shared = shared, threads = threads, default_thr = default_thr))
    if (!is.null(session)) session$holds[lack] <- TRUE
  }
  if (!all(vapply(cl, inherits, NA, c("SOCKnode", "SOCK0node")))) {
    # a cluster of another kind: through the parallel package's own calls
    res <- if (balance) parallel::clusterApplyLB(cl, jobs, .worker_job, fun)
      else parallel::clusterApply(cl, jobs, .worker_job, fun)
    if (!is.null(done)) for (j in seq_along(res)) done(j, res[[j]])
    return(res)
  }
  .dispatch(cl, jobs, fun, balance, done, info, st)
}

# A session of calls of .map_jobs() on one backend (a fit's rounds): the
# shared inputs reach each worker once, at its first job, and stay there
# until close(). On a cluster, this process knows which workers hold them;
# the worker of a future plan keeps the last session's inputs under the
# session's token (the plan gives a chunk to whichever worker is free: a
# chunk on a worker that lacks them comes back at once, and goes again with
# them). The jobs of a plan that starts a process per future (a
# scheduler's) always carry them.
.jobs_session <- function() {
  s <- new.env(parent = emptyenv())
  .session_count$n <- .session_count$n + 1L
  s$token <- sprintf("%d-%d-%.6f", Sys.getpid(), .session_count$n, as.double(Sys.time()))
  s$cl <- NULL
  s$close <- function() {
    if (!is.null(s$cl) && any(s$holds))
      tryCatch(parallel::clusterCall(s$cl[s$holds], .worker_clear), error = function(e) NULL)
    s$cl <- NULL
    s$holds <- logical(0)
    invisible()
  }
  s
}

.session_count <- new.env(parent = emptyenv())
.session_count$n <- 0L

# The shared inputs to the workers `cl`, serialized once: those on this
# machine read them from a file, all at once, in R's native format; the
# others take them over their connection, in XDR. Then each answer is
# read. (A cluster of another kind: through the parallel package.)
.store_shared <- function(cl, per_host, local, x) {
  if (!all(vapply(cl, inherits, NA, c("SOCKnode", "SOCK0node")))) {
    parallel::clusterApply(cl, lapply(per_host, function(h) c(x, list(per_host = h))), .worker_store)
    return(invisible())
  }
  if (any(local)) {
    f <- tempfile("morvelan-shared")
    on.exit(unlink(f))
    con <- file(f, "wb")
    tryCatch(serialize(x, con, xdr = FALSE), finally = close(con))
  }
  for (w in seq_along(cl)) {
    if (local[w]) .send_call(cl[[w]], .worker_store_file, list(f, per_host[w]), "store")
    else .send_call(cl[[w]], .worker_store, list(c(x, list(per_host = per_host[w]))), "store")
  }
  for (w in seq_along(cl)) {
    while (!socketSelect(list(cl[[w]]$con), timeout = 60)) {}
    a <- .read_answer(cl[[w]], .read_bound)
    if (is.null(a)) stop(sprintf("worker %d of the cluster stopped answering as it took the shared inputs", w),
                         call. = FALSE)
    if (!isTRUE(a$success)) stop(a$value, call. = FALSE)
  }
  invisible()
}

# Loads the package on every worker (from this process's libraries first):
# each worker's host and process, whether it runs on this machine, and how
# many workers of the cluster share its host.
.worker_hosts <- function(cl) {
  # sent with the global environment, not the namespace: a worker can only
  # take functions of the namespace once it has found the package
  load <- .worker_load
  environment(load) <- globalenv()
  at <- parallel::clusterCall(cl, load, .libPaths())
  hosts <- vapply(at, `[[`, "", "host")
  list(host = hosts, pid = vapply(at, `[[`, 0L, "pid"),
       local = hosts == Sys.info()[["nodename"]],
       per_host = as.vector(table(hosts)[hosts]))
}

# The jobs over the sockets of a PSOCK cluster, each as the parallel
# package sends a call: every worker one job at a time, the next job to the
# first worker free (balance), each value handed to `done` as it comes.
# Every job answers exactly once (its value, its error, or "stopped"), or
# its worker dies; an answer is read only once its first bytes are there,
# and a read that then waits longer than .read_bound seconds for the rest
# gives up (a worker that stopped in mid-answer), so that no read here
# waits for good.
.dispatch <- function(cl, jobs, fun, balance, done, info, st) {
  n <- length(jobs)
  res <- vector("list", n)
  finished <- logical(n)
  st$busy <- rep(NA_integer_, length(cl))
  # the file whose presence tells this call's jobs to stop (.stop_busy())
  st$stop <- tempfile("morvelan-stop")
  nxt <- 1L
  send <- function(w) {
    st$busy[w] <- nxt
    nxt <<- nxt + 1L
    # a worker gone before its job reached it is found as its answer is read
    tryCatch(.send_call(cl[[w]], .worker_job, list(jobs[[nxt - 1L]], fun, st$stop), nxt - 1L),
             error = function(e) NULL)
  }
  take <- function(j, value) {
    value <- .unpack(value)
    res[j] <<- list(value)
    finished[j] <<- TRUE
    if (!is.null(done)) done(j, value)
  }
  # an interrupt or an error here: the busy workers are stopped and back in step
  on.exit({
    if (any(!is.na(st$busy))) .stop_busy(cl, st, info)
    # a worker that did not answer in time may still look for it
    if (!any(st$stuck)) unlink(st$stop)
  })
  for (w in seq_len(min(length(cl), n))) send(w)
  while (any(!is.na(st$busy))) {
    ws <- which(!is.na(st$busy))
    ready <- socketSelect(lapply(cl[ws], `[[`, "con"), timeout = 60)
    for (w in ws[ready]) {
      msg <- .read_answer(cl[[w]], .read_bound)
      j <- st$busy[w]
      st$busy[w] <- NA
      if (is.null(msg) || !identical(msg$type, "VALUE") || !identical(msg$tag, j)) {
        # the worker is gone (or out of step): stop the others, keep what they finish
        st$live[w] <- FALSE
        held <- st$busy
        late <- .stop_busy(cl, st, info)
        for (x in late) take(x$tag, x$value)
        held <- held[!is.na(held) & !finished[held]]
        stop(.worker_lost(w, info, lost = j, stopped = held,
                          unstarted = if (nxt <= n) seq.int(nxt, n) else integer(0),
                          finished = which(finished), values = res, stuck = which(st$stuck)))
      }
      if (!isTRUE(msg$success)) stop(msg$value, call. = FALSE)
      take(j, msg$value)
      if (balance && nxt <= n) send(w)
    }
  }
  res
}

# A read that has begun waits at most this many seconds for more bytes.
.read_bound <- 30L

# The next message of a worker whose answer has begun to arrive, or NULL
# where its connection failed, closed, or brought nothing for `bound`
# seconds in mid-message (the worker is then out of step).
.read_answer <- function(node, bound) {
  con <- node$con
  old <- socketTimeout(con, as.integer(max(1, ceiling(bound))))
  on.exit(tryCatch(socketTimeout(con, old), error = function(e) NULL))
  tryCatch(unserialize(con), error = function(e) NULL)
}

# A call as the parallel package sends it to a worker of a PSOCK cluster
# (the worker answers with a "VALUE" carrying the tag).
.send_call <- function(node, fun, args, tag) {
  msg <- list(type = "EXEC", data = list(fun = fun, args = args, return = TRUE, tag = tag), tag = NULL)
  serialize(msg, node$con, xdr = !inherits(node, "SOCK0node"))
}

# Stops the busy workers. Those on this machine find the call's stop file
# between two batches of their run and answer "stopped" (.worker_job());
# an answer that was on its way comes whole, since no signal from here cuts
# a worker short in mid-message (an interrupt of a worker in the middle of
# sending its answer left half a message on the connection, and the read
# of it here waited for good). Ctrl-C in a terminal reaches the workers
# too, and one that takes it as its job ends sends no answer: a worker
# that has not answered within half a second is asked for a ping, after
# which it is in step again (what it sends before the ping's answer is its
# job's). Every answer of the next `wait` seconds is read; what a worker
# finished is returned (a list of its answers). A worker that has not
# answered by then (one on another machine, which finishes its job first,
# or one in a long batch) is left out of step (st$stuck): its answers
# would come later, so the cluster is to be stopped.
.stop_busy <- function(cl, st, info, wait = 1.5) {
  ws <- which(!is.na(st$busy) & st$live)
  st$busy[] <- NA
  st$stuck <- rep(FALSE, length(cl))
  if (!length(ws)) return(list())
  file.create(st$stop)
  got <- list()
  t0 <- Sys.time()
  # what worker w still owes: "job" its job's answer, "ping" the ping's
  owe <- stats::setNames(rep("job", length(ws)), ws)
  pinged <- FALSE
  while (length(owe)) {
    now <- as.double(difftime(Sys.time(), t0, units = "secs"))
    if (!pinged && now >= 0.5) {
      for (w in as.integer(names(owe))) {
        sent <- tryCatch({
          .send_call(cl[[w]], .worker_ping, list(), "ping")
          TRUE
        }, error = function(e) FALSE)
        if (sent) owe[[as.character(w)]] <- "ping" else {
          st$live[w] <- FALSE
          owe <- owe[names(owe) != as.character(w)]
        }
      }
      pinged <- TRUE
      next
    }
    left <- (if (pinged) wait else 0.5) - now
    if (left <= 0) break
    wsn <- as.integer(names(owe))
    ready <- socketSelect(lapply(cl[wsn], `[[`, "con"), timeout = left)
    for (w in wsn[ready]) {
      key <- as.character(w)
      msg <- .read_answer(cl[[w]], max(1, wait - now))
      if (is.null(msg) || !identical(msg$type, "VALUE")) {
        st$live[w] <- FALSE
        owe <- owe[names(owe) != key]
        next
      }
      if (is.numeric(msg$tag) && isTRUE(msg$success) && !inherits(msg$value, "morvelan_stopped"))
        got[[length(got) + 1L]] <- msg
      # the job's answer settles what was owed, unless a ping is owed too
      if (identical(msg$tag, "ping") || owe[[key]] == "job") owe <- owe[names(owe) != key]
    }
  }
  stuck <- as.integer(names(owe))
  st$stuck[stuck] <- TRUE
  st$live[stuck] <- FALSE
  got
}

# The condition of a worker lost in mid-call (see .map_jobs()); the caller
# words its message.
.worker_lost <- function(w, info, lost, stopped, unstarted, finished, values, stuck) {
  where <- sprintf("worker %d of the cluster (process %d on %s)", w, info$pid[w], info$host[w])
  structure(class = c("morvelan_worker_lost", "error", "condition"),
            list(message = sprintf("%s stopped answering", where), call = NULL, worker = w, where = where,
                 lost = lost, stopped = stopped, unstarted = unstarted, finished = finished,
                 values = values[finished], stuck = stuck))
}

# The rest runs on the workers.
.worker_ping <- function() "ping"

.worker_load <- function(libs) {
  .libPaths(unique(c(libs, .libPaths())))
  loadNamespace("morvelan")
  list(host = Sys.info()[["nodename"]], pid = Sys.getpid())
}


# What a worker keeps between the calls of one .map_jobs().
.worker_state <- new.env(parent = emptyenv())

.worker_store <- function(x) {
  .worker_state$shared <- x$shared
  .worker_state$threads <- if (x$default_thr) max(1L, default_threads() %/% x$per_host) else
    x$threads
  invisible(NULL)
}

.worker_store_file <- function(path, per_host) {
  con <- file(path, "rb")
  x <- tryCatch(unserialize(con), finally = close(con))
  x$per_host <- per_host
  .worker_store(x)
  # answers go back in the native format too, large ones through a file
  # beside this one (.worker_job())
  .worker_state$pack <- TRUE
  .worker_state$dir <- dirname(path)
  invisible(NULL)
}

.worker_clear <- function() {
  rm(list = ls(.worker_state), envir = .worker_state)
  invisible(NULL)
}

# Where a job runs, for the messages of what fails there (an anchor
# function that reads the global environment of this process): "" here.
# On a cluster's worker, `stop` is the file whose presence tells the job to
# stop (.stop_check()).
.job_place <- new.env(parent = emptyenv())
.job_place$where <- ""
.job_place$stop <- NULL

.on_worker <- function(where, expr, stop_file = NULL) {
  .job_place$where <- where
  .job_place$stop <- stop_file
  on.exit({
    .job_place$where <- ""
    .job_place$stop <- NULL
  })
  expr
}

# Between two batches of a run: a job of a cluster's worker that this
# process told to stop (.stop_busy()) ends there, as an interrupt would.
.stop_check <- function() {
  f <- .job_place$stop
  if (!is.null(f) && file.exists(f))
    stop(structure(class = c("morvelan_stop", "interrupt", "condition"),
                   list(message = "stopped by the process that sent the job", call = NULL)))
}

# A job told to stop, or interrupted (Ctrl-C reaches the workers of a
# terminal's session too), comes back as stopped, an answer like any other.
.worker_job <- function(job, fun, stop_file = NULL) {
  v <- .on_worker("a cluster worker",
                  tryCatch(fun(job, .worker_state$shared, .worker_state$threads),
                           error = function(e) e,
                           interrupt = function(i) structure(list(), class = "morvelan_stopped")),
                  stop_file = stop_file)
  if (isTRUE(.worker_state$pack) && !inherits(v, "morvelan_stopped")) v <- .pack(v)
  v
}

# An answer to this process on the same machine: serialized here in the
# native format to a file in this process's folder (beside the shared
# inputs' file), which it reads at once (a connection brings a socket's
# bytes 4 kB a read: 12.8 MB, a set of 50,000 x 16, took 65 ms that way;
# through the file, 5 ms each way); where that file cannot be written, as
# plain bytes on the connection.
.pack <- function(v) {
  if (!is.null(.worker_state$dir)) {
    f <- tempfile(sprintf("morvelan-answer-%d-", Sys.getpid()), tmpdir = .worker_state$dir)
    wrote <- tryCatch({
      con <- file(f, "wb")
      tryCatch(serialize(v, con, xdr = FALSE), finally = close(con))
      TRUE
    }, error = function(e) FALSE)
    if (wrote) return(structure(list(path = f), class = "morvelan_packed"))
    unlink(f)
  }
  structure(list(bytes = serialize(v, NULL, xdr = FALSE)), class = "morvelan_packed")
}

.unpack <- function(v) {
  if (!inherits(v, "morvelan_packed")) return(v)
  if (is.null(v$path)) return(unserialize(v$bytes))
  on.exit(unlink(v$path))
  con <- file(v$path, "rb")
  on.exit(close(con), add = TRUE, after = FALSE)
  unserialize(con)
}

# The workers of a sweep or a fit: the cluster given, else the user's
# future plan when it has more than one worker (NULL: this process). A plan
# is only looked at when future is loaded or a plan is named in its option
# or environment variable, so that a session without it pays nothing.
.backend <- function(cl) {
  if (!is.null(cl)) return(cl)
  if (!isNamespaceLoaded("future") && is.null(getOption("future.plan")) &&
      !nzchar(Sys.getenv("R_FUTURE_PLAN")))
    return(NULL)
  if (!requireNamespace("future", quietly = TRUE)) return(NULL)
  n <- suppressWarnings(as.integer(future::nbrOfWorkers()))
  if (is.na(n) || n < 2L) return(NULL)  # sequential, or one worker
  # workers of a multisession or multicore plan share this machine
  pl <- future::plan("next")
  local <- inherits(pl, c("multisession", "multicore"))
  # workers that live on from one future to the next (a session's inputs
  # can stay there)
  keeps <- inherits(pl, c("multisession", "cluster")) && !inherits(pl, "batchtools")
  structure(list(workers = n, per_host = if (local) n else 1L, keeps = keeps), class = "morvelan_plan")
}

# The number of workers of a backend (0: this process).
.n_workers <- function(cl) if (is.null(cl)) 0L else if (inherits(cl, "morvelan_plan")) cl$workers else length(cl)

# Over a future plan: the jobs in one chunk per worker, each chunk a
# future, so that the shared inputs travel once to each worker (as a global
# of its chunk; within a session, only until the worker holds them). Each
# job gives the value it would give in this process. A chunk whose worker
# died runs once more; a second loss stops the call.
.map_future <- function(plan, jobs, fun, shared, threads, default_thr, done = NULL, session = NULL) {
  n <- length(jobs)
  chunks <- parallel::splitIndices(n, min(n, plan$workers))
  res <- vector("list", n)
  finished <- logical(n)
  token <- if (!is.null(session) && plan$keeps) session$token
  launch <- function(idx, with_shared)
    future::future(quote(f(jobs, fun, shared, token, threads, per_host, default_thr)),
                   substitute = FALSE, packages = "morvelan", seed = FALSE,
                   globals = list(f = .future_chunk, jobs = jobs[idx], fun = fun,
                                  shared = if (with_shared) shared, token = token, threads = threads,
                                  per_host = plan$per_host, default_thr = default_thr))
  fs <- vector("list", length(chunks))
  tries <- integer(length(chunks))
  open <- seq_along(chunks)
  stop_all <- function() for (c in open) tryCatch(.future_cancel(fs[[c]]), error = function(e) NULL)
  on.exit(stop_all())
  first <- is.null(token) || !isTRUE(session$sent)
  for (c in seq_along(chunks)) fs[[c]] <- launch(chunks[[c]], first)
  if (!is.null(token)) session$sent <- TRUE
  while (length(open)) {
    for (c in open) {
      if (!future::resolved(fs[[c]])) next
      # the warnings of a future whose worker was lost are the backend's
      # about that loss: dropped, as its jobs run again
      warned <- list()
      v <- tryCatch(withCallingHandlers(future::value(fs[[c]]), warning = function(w) {
        warned[[length(warned) + 1L]] <<- w
        invokeRestart("muffleWarning")
      }), FutureError = function(e) e)
      if (!inherits(v, "FutureError")) for (w in warned) warning(w)
      if (inherits(v, "morvelan_no_shared")) {  # a worker new to the session
        fs[[c]] <- launch(chunks[[c]], TRUE)
        next
      }
      if (inherits(v, "FutureError")) {
        if (tries[c] == 0L) {  # once more, on the worker the plan gives it
          tries[c] <- 1L
          fs[[c]] <- launch(chunks[[c]], TRUE)
          next
        }
        open <- setdiff(open, c)
        others <- unlist(chunks[open])
        stop_all()
        open <- integer(0)
        stop(structure(class = c("morvelan_worker_lost", "error", "condition"),
                       list(message = "a worker stopped answering", call = NULL, worker = NA_integer_,
                            where = sprintf("a worker of the future plan (%s), twice", conditionMessage(v)),
                            lost = chunks[[c]], stopped = others, unstarted = integer(0),
                            finished = which(finished), values = res[finished], stuck = integer(0))))
      }
      for (q in seq_along(chunks[[c]])) {
        j <- chunks[[c]][q]
        res[j] <- list(v[[q]])
        finished[j] <- TRUE
        if (!is.null(done)) done(j, v[[q]])
      }
      open <- setdiff(open, c)
    }
    if (length(open)) Sys.sleep(0.02)
  }
  res
}

# A chunk of jobs on a worker of a future plan. Within a session (`token`)
# the worker keeps the shared inputs it is given, and takes them from there
# when they do not come with the chunk.
.future_chunk <- function(jobs, fun, shared, token, threads, per_host, default_thr) {
  if (!is.null(token)) {
    kept <- .worker_state$session
    if (!is.null(shared)) .worker_state$session <- list(token = token, shared = shared)
    else if (identical(kept$token, token)) shared <- kept$shared
    else return(structure(list(), class = "morvelan_no_shared"))
  }
  lapply(jobs, .future_job, fun = fun, shared = shared, threads = threads, per_host = per_host,
         default_thr = default_thr)
}

# Tells a future's worker to stop its job, where the future package can.
.future_cancel <- function(f) {
  cancel <- get0("cancel", envir = asNamespace("future"), mode = "function")
  if (!is.null(cancel) && !future::resolved(f)) cancel(f, interrupt = TRUE)
  invisible()
}

# A job of a scheduler (Slurm) has its processors to itself: by default it
# runs on all of those it was given.
.future_job <- function(job, fun, shared, threads, per_host, default_thr) {
  if (default_thr) threads <- .job_threads(per_host)
  .on_worker("a worker of the future plan", tryCatch(fun(job, shared, threads), error = function(e) e))
}

.job_threads <- function(per_host) {
  given <- suppressWarnings(as.integer(Sys.getenv("SLURM_CPUS_PER_TASK")))
  if (per_host == 1L && !is.na(given) && given >= 1L) given else max(1L, default_threads() %/% per_host)
}
