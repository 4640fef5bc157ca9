# Threads a run takes by default. The same policy as the library's regions
# (kl_threads() in src/kleinkram/threads.cc): the processors this process may
# run on, never more than OMP_THREAD_LIMIT or OMP_NUM_THREADS allow (read as
# the OpenMP runtime reads them: a value it would refuse is ignored), and one
# thread in a process forked after the package was loaded.
default_threads <- function() {
  if (!identical(Sys.getpid(), .state$pid)) return(1L)
  n <- .processors()
  for (v in c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")) {
    lim <- .omp_count(Sys.getenv(v), list = v == "OMP_NUM_THREADS")
    if (!is.na(lim)) n <- min(n, lim)
  }
  as.integer(n)
}

# A positive count as the OpenMP runtime accepts it: digits with an optional
# sign and blanks around, for OMP_NUM_THREADS a comma list of such counts
# (the first one applies to the outermost region). NA when it would refuse it.
.omp_count <- function(x, list = FALSE) {
  one <- "[[:space:]]*[+]?[0-9]+[[:space:]]*"
  re <- if (list) sprintf("^%s(,%s)*$", one, one) else sprintf("^%s$", one)
  if (!grepl(re, x)) return(NA_real_)
  v <- as.numeric(strsplit(x, ",", fixed = TRUE)[[1]])
  if (any(v < 1)) NA_real_ else v[1]
}

# The processors R's parallel package detects, within the CPUs this process
# may run on (a taskset or a cgroup's cpuset), as the OpenMP runtime counts.
.processors <- function() {
  n <- parallel::detectCores(logical = TRUE)
  if (is.na(n) || n < 1L) n <- 1L
  allowed <- .allowed_cpus()
  if (!is.na(allowed) && allowed >= 1L) n <- min(n, allowed)
  n
}

.allowed_cpus <- function(status = "/proc/self/status") {
  if (!file.exists(status)) return(NA_integer_)
  line <- grep("^Cpus_allowed_list:", readLines(status, warn = FALSE), value = TRUE)
  if (length(line) != 1L) return(NA_integer_)
  ranges <- strsplit(strsplit(trimws(sub("^[^:]*:", "", line)), ",")[[1]], "-")
  n <- sum(vapply(ranges, function(r) {
    r <- suppressWarnings(as.integer(r))
    if (anyNA(r) || !length(r)) NA_integer_ else if (length(r) == 1L) 1L else r[2] - r[1] + 1L
  }, 0L))
  if (is.na(n)) NA_integer_ else n
}
