# Memory: what the machine has, and a run's history laid out within it.

# The machine's memory in bytes where the system tells it (Inf elsewhere).
.memory_bytes <- function() {
  x <- tryCatch(readLines("/proc/meminfo", n = 1L, warn = FALSE), error = function(e) "")
  v <- suppressWarnings(as.double(sub("^MemTotal: *([0-9]+) kB.*$", "\\1", x)))
  if (length(v) == 1L && is.finite(v) && v > 0) v * 1024 else Inf
}

# The history of a block of k repetitions with L recorded individuals over
# `steps` steps: its counts (steps x k) and its records (steps x L each,
# named by .record_fields), zeros laid out on up to `threads` threads. The
# counts and records keep a row a step: a step count beyond what memory
# holds is refused naming it, before the first step (where the system
# would let the allocation pass and then end the process as it fills the
# rows).
.history <- function(steps, k, L, threads) {
  rows_bytes <- as.double(steps) * (4 * k + 8 * length(.record_fields) * L)
  too_many <- function(have = "")
    .bad("steps", "is %s, more than memory holds: the counts and records of so many steps (a row a step for %d repetitions and %d recorded individuals) take %.1f GB%s",
         .num_text(steps), k, L, rows_bytes / 2^30, have)
  if (rows_bytes > 2^30) {
    mem <- .memory_bytes()
    if (rows_bytes > mem) too_many(sprintf(", and this machine has %.1f GB", mem / 2^30))
  }
  counts <- records <- NULL
  tryCatch({
    counts <- .zeros(steps, k, "integer", threads)
    records <- lapply(.record_fields, function(f) .zeros(steps, L, threads = threads))
  }, error = function(e) too_many())
  dimnames(counts) <- .counts_dimnames  # in place: `counts` is not shared
  names(records) <- .record_fields
  list(counts = counts, records = records)
}
