# A run over a cluster of the parallel package: the repetitions split into
# contiguous blocks, one per worker (the static block split), run there and
# joined in repetition order. Each repetition is computed as in one process,
# so the joined result is the same bit for bit.
.run_cluster <- function(p, cl, default_thr) {
  b <- p$block
  nw <- length(cl)
  k <- p$k
  q <- k %/% nw
  r <- k %% nw
  size <- c(rep(q + 1L, r), rep(q, nw - r))
  size <- size[size > 0L]
  first <- cumsum(c(0L, size))[seq_along(size)]
  m <- p$m
  # the step refuses an own level of -1 in the first place of its own
  # levels; given per repetition, a -1 for individual 1 of a later
  # repetition is a value like any other, so a block that would begin at
  # such a repetition begins at the next one without it (the block before
  # takes those; repetitions are independent, so no value changes)
  if (k > 1L && length(b$Ic) == m * k && m > 0L) {
    minus <- b$Ic[(seq_len(k) - 1L) * m + 1L] == -1
    if (any(minus)) {
      start <- first + 1L
      for (w in seq_along(start)[-1L]) {
        s <- max(start[w], start[w - 1L])
        while (s <= k && minus[s]) s <- s + 1L
        start[w] <- s
      }
      start <- unique(start[start <= k])
      size <- diff(c(start, k + 1L))
      first <- start - 1L
    }
  }
  # anchors from a function of the step: every worker calls it for every
  # step from this process's random number state and keeps its columns, so
  # each block gets what one process would give it
  seed <- if (b$anc_form == "function") .current_seed()
  jobs <- lapply(seq_along(size), function(w) {
    cols <- first[w] + seq_len(size[w])
    pick <- function(x) {
      if (is.matrix(x) && ncol(x) == k) return(x[, cols, drop = FALSE])
      if (length(x) == m * k && m * k != m) return(matrix(x, m, k)[, cols, drop = FALSE])
      x
    }
    a <- b
    a$ties <- NULL  # this process's table of the weights' columns (.check_run())
    a$k <- size[w]
    a$U <- pick(b$U)
    a$Ic <- pick(b$Ic)
    a$S <- pick(b$S)
    if (b$anc_form == "array") a$Anc <- b$Anc[, cols, , drop = FALSE]
    if (!is.null(seed)) {
      a$k_all <- k
      a$seed <- seed
    }
    if (!is.null(b$Tot0)) a$Tot0 <- b$Tot0[cols]
    if (!is.null(b$SwStep0)) a$SwStep0 <- b$SwStep0[, cols, drop = FALSE]
    mine <- b$rep %in% cols
    if (!is.null(b$AncSum0)) a$AncSum0 <- b$AncSum0[mine]
    a$ind <- b$ind[mine]
    a$rep <- b$rep[mine] - first[w]
    a$progress <- FALSE
    a$first_rep <- first[w] + 1L
    a
  })
  # a worker's error comes back as a value, to be raised here as it would
  # be in one process (and not wrapped in the cluster's own message)
  res <- tryCatch(.map_jobs(cl, jobs, .cluster_job, threads = b$threads, default_thr = default_thr),
                  morvelan_worker_lost = function(e) {
                    reps <- function(w) sprintf("%d-%d", first[w] + 1L, first[w] + size[w])
                    stop(structure(class = c("morvelan_worker_lost", "error", "condition"),
                                   list(message = sprintf("%s died in mid-run (its process ended or its connection closed): repetitions %s lost%s",
                                                          e$where, paste(vapply(e$lost, reps, ""), collapse = ", "),
                                                          .lost_rest(e)),
                                        call = NULL, worker = e$worker)))
                  })
  .raise_first(Filter(function(x) inherits(x, "error"), res))
  # and this process goes on from the state one process would end with
  if (!is.null(seed)) .swap_seed(res[[1L]]$seed)
  L <- length(b$ind)
  records <- c(list(individual = b$ind, repetition = b$rep),
               lapply(stats::setNames(nm = .record_fields), function(f) matrix(0, p$steps, L)))
  for (w in seq_along(res)) {
    mine <- which(b$rep %in% (first[w] + seq_len(size[w])))
    for (f in .record_fields) records[[f]][, mine] <- res[[w]]$records[[f]]
  }
  counts <- do.call(cbind, lapply(res, `[[`, "counts"))
  dimnames(counts) <- .counts_dimnames
  list(counts = counts,
       totals = unlist(lapply(res, `[[`, "totals")),
       records = records,
       U = do.call(cbind, lapply(res, `[[`, "U")),
       S = do.call(cbind, lapply(res, `[[`, "S")),
       switch_step = do.call(cbind, lapply(res, `[[`, "switch_step")),
       threads = vapply(res, `[[`, 0L, "threads"),
       threads_asked = vapply(res, `[[`, 0L, "threads_asked"))
}

# The error one process would have met first: a level gone NA in the
# earliest step (the lowest repetition among equals), else the first worker's.
.raise_first <- function(errs) {
  if (!length(errs)) return(invisible())
  na <- Filter(function(e) inherits(e, "morvelan_na_level"), errs)
  if (length(na)) {
    o <- order(vapply(na, `[[`, 0, "step"), vapply(na, `[[`, 0, "repetition"))
    stop(na[[o[1L]]])
  }
  stop(simpleError(conditionMessage(errs[[1L]])))
}

# A block of repetitions on a worker.
.cluster_job <- function(a, shared, threads) {
  a$threads <- threads
  .run_block(a)
}
