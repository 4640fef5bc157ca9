# Anchors as the batches of a run take them: read where they are when the
# step can read them so, else laid out batch by batch within a buffer of
# bounded size.

# Anchors given per repetition (an m x k x steps array) are read where they
# are, and a single value is passed as it is. Anchors shared by the
# repetitions (an m x steps matrix) are read where they are by a run of one
# batch; in longer runs each batch gets its columns, at most about this many
# doubles, so that memory stays flat however long the run.
.anchor_buffer_doubles <- 2^20

# The anchors of a block's batches, by their form (anc_form of the check):
# anchors(t0, len) gives those of steps t0 + 1 ... t0 + len as the batch
# routine takes them (buf), and the steps they hold (len, fewer where a
# feed's buffer is full). An array is read where it is, its rows running
# over all steps (the batch starts at row t0); every other form starts at
# row 0 (row0). The block is repetitions first_rep ... first_rep + k - 1
# of k_all; a continued run's first step is step0 + 1. With `sets` > 1 the
# block is that many sets of a sweep side by side, each of k / sets
# repetitions: anchors per repetition (an array, form "array_sets", or a
# function's m x k values) are a set's, the same for every set.
.anchor_batches <- function(Anc, anc_form, m, k, steps, k_all = k, first_rep = 1L, step0 = 0L,
                            sets = 1L) {
  if (anc_form == "array") {
    buf <- if (is.double(Anc)) Anc else as.double(Anc)  # read only
    return(function(t0, len) list(buf = buf, len = len, row0 = t0))
  }
  if (anc_form == "scalar") {
    buf <- as.double(Anc)  # the batch routine reads one value
    return(function(t0, len) list(buf = buf, len = len, row0 = 0L))
  }
  if (anc_form == "shared")  # step s of the batch reads column t0 + s
    return(function(t0, len) {
      buf <- if (t0 == 0L && len == steps && is.double(Anc)) Anc else
        as.double(Anc[, t0 + seq_len(len), drop = FALSE])
      list(buf = buf, len = len, row0 = 0L)
    })
  feed <- .anc_feed(Anc, anc_form, m, k, k_all, first_rep, step0, sets)
  function(t0, len) {  # may hold fewer steps than asked for
    f <- feed(t0, len)
    list(buf = f$buf, len = f$len, row0 = 0L)
  }
}

# The anchors of step t from a function of the step, checked as the run
# takes them (one value, m values or m x k), a refusal naming the step.
.anc_at <- function(Anc, t, m, k) {
  v <- tryCatch(Anc(t), error = function(e) {
    if (!length(formals(args(Anc))))
      .bad("Anc", "must be a function of one argument, the step; it takes none")
    where <- .job_place$where
    if (!nzchar(where))
      .bad("Anc", "(a function of the step) failed in step %d: %s", t, conditionMessage(e))
    # a worker has only what the function carries in its environment
    .bad("Anc", "(a function of the step) failed in step %d on %s: %s (the function travels with its enclosing environment only, not with the global one)",
         t, where, conditionMessage(e))
  })
  tryCatch(.check_one("Anc", v, sizes = .given_sizes(m, k)), error = function(e)
    .bad("Anc", "(a function of the step) in step %d %s", t, sub("^'Anc' ", "", conditionMessage(e))))
  v
}

# Anchors laid out batch by batch, for one value per step (`Anc` a vector
# of `steps` values) or a function of the step. The function is called once
# per step, in step order, on R's thread, with the step's number in the
# whole run (a continued run's first step is start$steps + 1): its random
# numbers come in that order whatever the batches and the threads. Each
# value is checked as it comes: one value, m values or m x k_all; a block
# of repetitions (first_rep ... first_rep + k - 1) takes its columns.
# feed(t0, len) gives the anchors of steps t0 + 1 ... t0 + len in the
# narrowest layout that holds them all (one value for a batch of one step,
# m values a step, or m * k), within the anchor buffer's size: it may give
# fewer steps, and keeps a value it has asked for for the next batch.
.anc_feed <- function(Anc, anc_form, m, k, k_all, first_rep, step0, sets = 1L) {
  n <- m * k
  n_set <- n %/% sets
  value <- function(t) {
    if (anc_form == "steps") return(Anc[[t]])
    if (anc_form == "array_sets")  # step t's slice, for every set
      return(rep.int(as.double(Anc[(t - 1) * n_set + seq_len(n_set)]), sets))
    if (sets > 1L) {  # the one value, m values or m x k of a set, for every set
      v <- .anc_at(Anc, step0 + t, m, k_all %/% sets)
      return(if (length(v) > m) rep.int(as.double(v), sets) else v)
    }
    v <- .anc_at(Anc, step0 + t, m, k_all)
    if (length(v) <= m || k == k_all) return(v)  # one value, m, or all columns
    v[(first_rep - 1) * m + seq_len(n)]
  }
  ahead <- NULL
  # the function's values since the last collection: a large population's
  # anchors per repetition are collected as they go (a collection of the
  # young generation, which holds them, costs little), not left to pile up
  # for several steps before R's next collection
  young <- 0
  function(t0, len) {
    if (young >= max(n, .anchor_buffer_doubles)) {
      gc(verbose = FALSE, full = FALSE)
      young <<- 0
    }
    vals <- vector("list", len)
    width <- 1
    got <- 0L
    for (i in seq_len(len)) {
      v <- if (!is.null(ahead)) ahead else value(t0 + i)
      ahead <<- NULL
      w <- max(width, if (length(v) == 1L) 1 else if (length(v) == m) m else n)
      if (i > 1L && max(w, m) * i > .anchor_buffer_doubles) {
        ahead <<- v  # step t0 + i opens the next batch
        break
      }
      vals[[i]] <- v
      young <<- young + length(v)
      width <- w
      got <- i
    }
    if (got == 1L) {
      v <- vals[[1L]]
      # one value, m values (shared, or k = 1) or m * k: the batch routine
      # tells them by their length
      return(list(buf = if (is.double(v) && length(v) == width) v else
        as.double(rep_len(v, width)), len = 1L))
    }
    width <- max(width, m)  # a batch of one value a step: m copies each
    list(buf = as.double(unlist(lapply(vals[seq_len(got)], rep_len, width))), len = got)
  }
}
