# Batches: how many steps a compiled call makes. Batch boundaries change no
# value; they keep memory flat however long the run, let the progress bar
# move and an interrupt be seen between batches.

# A batch's rows (its counts and records) come to about this many values:
# few batches, and memory still flat however long the run. Many recorded
# individuals still get up to 16 steps a batch within the anchor buffer's
# size.
.batch_row_values <- 2^17

# A batch is also capped at about this many units of work per thread (a
# level updated or a weight applied, in one repetition): a few seconds at
# the slowest, a bound only where the times below mislead.
.batch_units <- 1e10

# The first batch does at most about this many units per thread, a fraction
# of a second: the steps' real speed is seen before more is risked in one
# call. A whole run of at most .batch_short times as many is one batch (a
# second or so: each batch of a large population lays its levels out and
# back, which a short run, such as a fit's evaluation, would pay again for
# every batch).
.batch_first_units <- 2.5e8
.batch_short <- 8

# From then on the times of the last batches (a fixed cost per call and a
# cost per step) set the next one: a batch takes about this many seconds,
# so that the progress bar moves and an interrupt is seen between batches,
# and up to .batch_stretch times as long where the fixed cost would
# otherwise be more than a tenth of it (large populations, whose calls lay
# out and check their weights and levels). Batch boundaries change no value.
.batch_seconds <- 0.5
.batch_stretch <- 4

# The next batch's length from the lengths n and times t of the last
# batches, t = a + b * n: a from a fit where the lengths differ (the last
# fit's a, 0 before any, where they do not), b from the last batch. Until
# a fit has seen three lengths (two are too few on a busy machine), the
# next is at least twice as long where that stays within the longest time. At most four times the last length, at
# least 1, at most `longest`; gives the length and a.
.next_batch <- function(n, t, longest, a = NA) {
  len <- n[length(n)]
  took <- t[length(t)]
  fitted <- !is.na(a) || length(unique(n)) > 2L
  if (is.na(a)) a <- 0
  if (length(unique(n)) > 1L) {
    a <- stats::cov(n, t) / stats::var(n)  # the slope, then the intercept
    a <- mean(t) - a * mean(n)
    a <- if (is.finite(a)) min(max(a, 0), 0.9 * min(t)) else 0
  }
  b <- (took - a) / len
  want <- min(.batch_seconds * .batch_stretch, max(.batch_seconds, 10 * a))
  next_len <- if (b > 0) floor((want - a) / b) else Inf
  if (!fitted && 2 * took <= .batch_seconds * .batch_stretch)
    next_len <- max(next_len, 2 * len)
  list(len = as.integer(max(1, min(longest, 4 * len, next_len))),
       a = if (fitted) a else NA)
}

# The weights a step applies to one repetition, in the form the step takes.
.entries <- function(W, m) {
  if (length(W) == 0L) return(0)
  if (is.matrix(W)) return(as.double(m) * m)
  length(W[[2L]])
}

# The batches of a block of k repetitions of m individuals (weights W, L
# recorded, anchors of form anc_form) on `threads` threads: the longest
# batch (what the batch's matrices hold, a row a step) and the first (short
# by the cost model unless the whole run is, see .batch_first_units).
.batch_bounds <- function(m, k, L, W, steps, threads, anc_form) {
  # work per step: every level, and every weight in every repetition
  work <- as.double(k) * (m + .entries(W, m))
  cap <- max(1, floor(.batch_units * max(1L, threads) / max(work, 1)))
  rows <- max(.batch_row_values / (k + 6 * L),
              min(16, .anchor_buffer_doubles / (k + 6 * L)))
  room <- switch(anc_form, array = Inf, scalar = rows,
                 shared = min(rows, .anchor_buffer_doubles / max(m, 1)),
                 rows)  # a feed keeps its own buffer within bounds
  longest <- as.integer(max(1, min(steps, cap, floor(room))))
  first <- longest
  whole <- longest == steps &&
    as.double(steps) * work / max(1L, threads) <= .batch_short * .batch_first_units
  if (!whole && as.double(first) * work / max(1L, threads) > .batch_first_units)
    first <- as.integer(max(1, floor(.batch_first_units * max(1L, threads) / max(work, 1))))
  list(longest = longest, first = first)
}
