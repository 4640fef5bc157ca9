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

.map_jobs <- function(cl, jobs, fun, shared = NULL, threads = 1L,
                      default_thr = FALSE, balance = FALSE) {
  if (inherits(cl, "morvelan_plan"))
    return(.map_future(cl, jobs, fun, shared, threads, default_thr))
  if (!balance) {
    if (length(jobs) > length(cl)) stop("internal: more jobs than workers")
    cl <- cl[seq_along(jobs)]
  }
  per_host <- .worker_hosts(cl)
  on.exit(parallel::clusterCall(cl, .worker_clear))
  parallel::clusterApply(cl, lapply(per_host, function(h)
    list(shared = shared, threads = threads, per_host = h, default_thr = default_thr)),
    .worker_store)
  if (balance) parallel::clusterApplyLB(cl, jobs, .worker_job, fun)
  else parallel::clusterApply(cl, jobs, .worker_job, fun)
}

# Loads the package on every worker (from this process's libraries first);
# for each worker, how many workers of the cluster share its host.
.worker_hosts <- function(cl) {
  # sent with the global environment, not the namespace: a worker can only
  # take functions of the namespace once it has found the package
  load <- .worker_load
  environment(load) <- globalenv()
  hosts <- unlist(parallel::clusterCall(cl, load, .libPaths()))
  as.vector(table(hosts)[hosts])
}

# The rest runs on the workers.
.worker_load <- function(libs) {
  .libPaths(unique(c(libs, .libPaths())))
  loadNamespace("morvelan")
  Sys.info()[["nodename"]]
}

# What a worker keeps between the calls of one .map_jobs().
.worker_state <- new.env(parent = emptyenv())

.worker_store <- function(x) {
  .worker_state$shared <- x$shared
  .worker_state$threads <- if (x$default_thr) max(1L, default_threads() %/% x$per_host) else
    x$threads
  invisible(NULL)
}

.worker_clear <- function() {
  rm(list = ls(.worker_state), envir = .worker_state)
  invisible(NULL)
}

# Where a job runs, for the messages of what fails there (an anchor
# function that reads the global environment of this process): "" here.
.job_place <- new.env(parent = emptyenv())
.job_place$where <- ""

.on_worker <- function(where, expr) {
  .job_place$where <- where
  on.exit(.job_place$where <- "")
  expr
}

.worker_job <- function(job, fun)
  .on_worker("a cluster worker", tryCatch(fun(job, .worker_state$shared, .worker_state$threads),
                                          error = function(e) e))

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
  if (!requireNamespace("future.apply", quietly = TRUE))
    stop("the future plan has ", n, " workers, but the package future.apply, which hands them the jobs, ",
         "is not installed: install it, or use plan(sequential)", call. = FALSE)
  # workers of a multisession or multicore plan share this machine
  local <- inherits(future::plan("next"), c("multisession", "multicore"))
  structure(list(workers = n, per_host = if (local) n else 1L), class = "morvelan_plan")
}

# The number of workers of a backend (0: this process).
.n_workers <- function(cl) if (is.null(cl)) 0L else if (inherits(cl, "morvelan_plan")) cl$workers else length(cl)

# Over a future plan: the jobs in one chunk per worker, so that the shared
# inputs travel once to each worker (as a global of its chunk). Each job
# gives the value it would give in this process.
.map_future <- function(plan, jobs, fun, shared, threads, default_thr) {
  future.apply::future_lapply(jobs, .future_job, fun = fun, shared = shared, threads = threads,
                              per_host = plan$per_host, default_thr = default_thr,
                              future.packages = "morvelan", future.seed = FALSE,
                              future.scheduling = 1)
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
