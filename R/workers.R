# Jobs on the workers of a cluster of the parallel package, for a run split
# over its repetitions (R/cluster.R) and for a sweep's sets (R/sweep.R).
#
# .map_jobs() is the whole interface: it maps a function over a list of
# jobs on the workers and hands back one value per job, in job order, an
# error as the condition object (to be raised by the caller as one process
# would raise it). Another backend (a future plan, say) slots in as another
# branch of .map_jobs() with the same arguments and the same result.
#
#   cl           the workers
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

.worker_job <- function(job, fun)
  tryCatch(fun(job, .worker_state$shared, .worker_state$threads), error = function(e) e)
