# Memory: what the machine has, a run's history laid out within it, and
# outputs that fit: a view that would build more than the process can hold
# says so, with its size and the selection that makes it smaller, before it
# allocates anything.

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


# The bytes this process may still allocate: the least of what the system
# has available, what the process's control group may still use, and what
# its limits on address space and data leave. NA where none can be read
# (a system without /proc): no view is then refused.
.mem_available <- function() {
  read <- function(f) tryCatch(suppressWarnings(readLines(f, warn = FALSE)), error = function(e) character(0))
  field <- function(lines, name) {
    l <- grep(paste0("^", name, ":"), lines, value = TRUE)
    if (!length(l)) return(NA_real_)
    as.double(sub("^[^:]*:[[:space:]]*([0-9]+).*", "\\1", l[1L])) * 1024  # kB
  }
  avail <- field(read("/proc/meminfo"), "MemAvailable")
  cg_max <- read("/sys/fs/cgroup/memory.max")
  cg_cur <- read("/sys/fs/cgroup/memory.current")
  if (length(cg_max) && length(cg_cur) && grepl("^[0-9]+$", cg_max[1L]))
    avail <- min(avail, as.double(cg_max[1L]) - as.double(cg_cur[1L]), na.rm = TRUE)
  status <- read("/proc/self/status")
  lim <- read("/proc/self/limits")
  for (l in list(c("Max address space", "VmSize"), c("Max data size", "VmData"))) {
    row <- grep(paste0("^", l[1L]), lim, value = TRUE)
    if (!length(row)) next
    soft <- strsplit(trimws(sub(l[1L], "", row[1L], fixed = TRUE)), " +")[[1L]][1L]
    if (grepl("^[0-9]+$", soft))
      avail <- min(avail, as.double(soft) - field(status, l[2L]), na.rm = TRUE)
  }
  max(avail, 0)
}

.bytes_text <- function(b) {
  u <- c("bytes", "kB", "MB", "GB", "TB")
  e <- if (b < 1000) 0L else min(4L, floor(log(b, 1000)))
  if (e == 0L) sprintf("%.0f bytes", b) else sprintf("%.1f %s", b / 1000^e, u[e + 1L])
}

.count_text <- function(n) formatC(n, format = "f", digits = 0, big.mark = ",")

# Refuses to build `what` when the bytes it takes (`bytes`: its values and
# what building them needs on the way) are more than the memory available;
# `shape` tells its size ("N rows x C columns"), `hint` how to ask for less.
.fits_in_memory <- function(what, shape, bytes, hint) {
  avail <- .mem_available()
  if (is.na(avail) || bytes <= avail) return(invisible(TRUE))
  stop(sprintf("%s would be %s, %s to build, but %s of memory is available: %s",
               what, shape, .bytes_text(bytes), .bytes_text(avail), hint), call. = FALSE)
}

.rows_text <- function(rows, cols) sprintf("%s rows x %d columns", .count_text(rows), cols)

# A selection of `n` things (individuals, repetitions or steps): NULL for
# all, else whole numbers from 1 to n, in the order given.
.selection <- function(x, arg, n) {
  if (is.null(x)) return(seq_len(n))
  if (!is.numeric(x) || is.object(x) || !length(x) || anyNA(x) || any(x != round(x)) ||
      any(x < 1) || any(x > n))
    .bad(arg, "must be whole numbers from 1 to %d", n)
  as.integer(x)
}


# The statuses a run keeps (keep_status), counted before the run starts:
# status1 (steps x m), and with "all" status (m x k x steps) and its
# transpose on the way.
.keep_status_fits <- function(run, cont, keep_status) {
  steps <- as.double(run$steps) + if (is.null(cont)) 0 else cont$sim$steps
  m <- as.double(run$m)
  n <- steps * m * if (keep_status == "all") run$k else 1
  .fits_in_memory(sprintf("keep_status = %s", if (keep_status == "all") "TRUE" else "\"first\""),
                  sprintf("%s statuses", .count_text(n)), n * if (keep_status == "all") 12 else 4,
                  "keep fewer (keep_status = \"first\" or FALSE) and ask for a part with as.data.frame(what = \"status\", individuals =, repetitions =, steps =)")
}
