# A run's result (class "morvelan_sim"): built from what its blocks gave,
# and its accessors. The statuses over time are not kept by default: they
# follow from the final statuses and the switch steps.

# The fields of the records, each a steps x L matrix (one column a recorded
# individual): the level before the step, after it, the own level, the
# influence, the anchor and the running sum of the anchors; the batch
# routine writes them into its vectors of the same names with "Rec" before.
.record_fields <- c("U0", "U", "Ic", "Nb", "Anc", "AncSum")
.rec_fields <- paste0("Rec", .record_fields)

# The counts' dimensions are named, their rows and columns not (a long run
# would hold a string a step). Set where a counts matrix is made, on a
# matrix nothing else holds yet, so that R sets them without a copy.
.counts_dimnames <- list(step = NULL, repetition = NULL)

.result <- function(res, run, call, cont = NULL, keep_status = FALSE) {
  params <- run$params
  # the count that ran: the step takes at most what the process may use
  params$threads <- res$threads
  params$threads_asked <- res$threads_asked
  res$threads <- res$threads_asked <- NULL
  res$m <- run$m
  res$k <- run$k
  res$steps <- run$steps
  res$threshold <- run$block$thr
  res$weights <- run$form
  res$switched0 <- .switched(run$block$S, run$m, run$k)
  if (!is.null(cont)) {  # the history of `start`, then this run's steps
    sim <- cont$sim
    counts <- rbind(sim$counts, res$counts)
    dimnames(counts) <- .counts_dimnames  # in place: `counts` is not shared
    res$counts <- counts
    for (f in .record_fields)
      res$records[[f]] <- rbind(sim$records[[f]], res$records[[f]])
    res$steps <- res$steps + sim$steps
    res$switched0 <- sim$switched0
    params$steps <- res$steps
    params$continued <- sim$steps
  }
  # the statuses over time follow from the final statuses and the switch
  # steps (the switch is one way): kept only when asked for
  res$status1 <- if (keep_status != "none") .status_rows1(res$S, res$switch_step, res$steps)
  if (keep_status == "all") res$status <- .status_array(res$S, res$switch_step, res$steps)
  res$params <- params
  res$call <- call
  structure(res, class = "morvelan_sim")
}

# The individuals switched at the start in each repetition, from the
# starting statuses as given (0 or 1: one value, m recycled, or m * k).
.switched <- function(S0, m, k) {
  if (length(S0) == m * k && k > 1L) return(m - colSums(matrix(as.double(S0), m, k)))
  rep(m - sum(as.double(S0)) * (m / max(length(S0), 1L)), k)
}

# keep_status: FALSE (keep neither), "first" (status1) or TRUE (status1
# and status); "none", "first" or "all".
.keep_status <- function(x) {
  if (identical(x, "first")) return("first")
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    .bad("keep_status", "must be TRUE, FALSE or \"first\"")
  if (x) "all" else "none"
}

# The status of every individual of the first repetition after each step
# (a steps x m matrix), from its final statuses and switch steps.
.status_rows1 <- function(S, sw, steps) {
  m <- nrow(S)
  .Call(C_statusRows, as.integer(S[seq_len(m)]), as.integer(sw[seq_len(m)]), as.integer(steps), 0L)
}

# sim$status1 and sim[["status1"]]: kept, or derived when asked for.
# sim$status is matched exactly: it is not status1 when only that is kept.
`$.morvelan_sim` <- function(x, name) {
  if (identical(name, "status1")) .status1(x) else
    if (identical(name, "status")) .subset2(x, "status") else NextMethod()
}

`[[.morvelan_sim` <- function(x, i, ...) {
  if (identical(i, "status1")) .status1(x) else NextMethod()
}

.status1 <- function(x) {
  kept <- .subset2(x, "status1")
  S <- .subset2(x, "S")
  if (!is.null(kept) || is.null(S)) return(kept)
  steps <- .subset2(x, "steps")
  .fits_in_memory("status1", sprintf("a matrix of %s steps x %s individuals", .count_text(steps),
                                      .count_text(nrow(S))), 4 * as.double(steps) * nrow(S),
                  "as.data.frame(what = \"status\", repetitions = 1) selects individuals = and steps =")
  .status_rows1(S, .subset2(x, "switch_step"), .subset2(x, "steps"))
}

# The status of every individual and repetition after each step (an
# m x k x steps array), from the final statuses and the switch steps.
.status_array <- function(S, sw, steps) {
  st <- t(.Call(C_statusRows, as.integer(S), as.integer(sw), as.integer(steps), 0L))
  dim(st) <- c(nrow(S), ncol(S), steps)
  st
}
