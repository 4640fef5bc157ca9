# Parameter sweeps: many runs of one population, one per row of a table of
# parameter sets. Everything but the swept parameters is checked once and
# shared; the weights are converted once. Each set is one ordinary
# simulate_population() run, so its result is that of a separate call.

# A set's outcome: the final share switched (mean and 5 - 95 % band over
# repetitions) and the step at which half had switched (median and band;
# a repetition that never got there counts as later than any step, so a
# quantile that falls among those is NA).
.set_outcome <- function(run) {
  steps <- run$steps
  # the shares switched after each step (.switched_share(), without a
  # function call per repetition)
  share <- .shares(run$counts, run$switched0, run$m, steps)
  final <- share[steps, ]
  # a share never falls (a switch is for good): the first step at one half
  # follows the steps below it
  below <- colSums(share < 0.5)
  half <- ifelse(below < steps, below + 1, Inf)
  fb <- .quantile7(final, c(0.05, 0.95))
  hq <- .quantile1(half, c(0.5, 0.05, 0.95))
  hq[!is.finite(hq)] <- NA
  c(final_share = mean(final), final_lo = fb[1L], final_hi = fb[2L],
    half_step = hq[1L], half_lo = hq[2L], half_hi = hq[3L],
    never_half = sum(!is.finite(half)))
}

# The quantiles of stats::quantile() of types 7 and 1 (the same values), of
# numbers without NA: a sweep takes five of each set, and quantile()'s own
# checks cost more than the rest of a set's outcome.
.quantile7 <- function(x, probs) {
  xs <- sort.int(x)
  index <- 1 + max(length(x) - 1, 0) * probs
  lo <- floor(index)
  hi <- ceiling(index)
  qs <- xs[lo]
  i <- which(index > lo & xs[hi] != qs)
  h <- (index - lo)[i]
  qs[i] <- (1 - h) * qs[i] + h * xs[hi[i]]
  qs
}
.quantile1 <- function(x, probs) {
  xs <- sort.int(x)
  n <- length(x)
  nppm <- n * probs
  j <- floor(nppm)
  xs[pmin(pmax(j + (nppm > j), 1), n)]
}

# The shares switched after each step (a steps x repetitions matrix) from
# a run's counts, the individuals switched at its start and m, as
# .set_outcome() and .switched_share() form them: the counts summed down
# all columns at once, each column then less what the columns before it
# summed to and plus its switched at the start. Sums of whole numbers,
# exact in doubles in any order, so the same values over one set's
# columns or many.
.shares <- function(counts, switched0, m, steps) {
  k <- ncol(counts)
  cum <- cumsum(as.double(counts))
  dim(cum) <- c(steps, k)
  before <- if (k > 1L) c(0, cum[steps, -k]) else 0
  (cum + rep(as.double(switched0) - before, each = steps)) / max(m, 1L)
}

# The outcomes of ns sets of k repetitions each side by side (`share`: the
# shares of all of them, set after set), each one .set_outcome() of its
# own run: the quantiles of .quantile7() and .quantile1() taken on every
# set's sorted column at once.
.set_outcomes <- function(share, k, ns) {
  steps <- nrow(share)
  final <- share[steps, ]
  below <- colSums(share < 0.5)
  half <- ifelse(below < steps, below + 1, Inf)
  set <- rep(seq_len(ns), each = k)
  sorted <- function(x) matrix(x[order(set, x)], k)
  fs <- sorted(final)
  index <- 1 + max(k - 1, 0) * c(0.05, 0.95)
  lo <- floor(index)
  hi <- ceiling(index)
  fb <- fs[lo, , drop = FALSE]
  up <- fs[hi, , drop = FALSE]
  h <- rep(index - lo, ns)
  i <- which(rep(index > lo, ns) & up != fb)
  fb[i] <- (1 - h[i]) * fb[i] + h[i] * up[i]
  nppm <- k * c(0.5, 0.05, 0.95)
  j <- floor(nppm)
  hq <- sorted(half)[pmin(pmax(j + (nppm > j), 1), k), , drop = FALSE]
  hq[!is.finite(hq)] <- NA
  means <- vapply(seq_len(ns), function(s) mean(final[(s - 1L) * k + seq_len(k)]), 0)
  out <- rbind(final_share = means, final_lo = fb[1L, ], final_hi = fb[2L, ],
               half_step = hq[1L, ], half_lo = hq[2L, ], half_hi = hq[3L, ],
               never_half = colSums(matrix(!is.finite(half), k)))
  lapply(seq_len(ns), function(s) out[, s])
}

simulate_sweep <- function(sets, U0, Ic, W = NULL, G = 1, Anc = 0,
                           threshold, Ra, Rb, Rc, steps, S0 = 1L, k = NULL,
                           record = integer(0), threads = default_threads(),
                           check_na = FALSE, sparse = TRUE,
                           progress = interactive(), cl = NULL, keep = TRUE,
                           checkpoint = NULL) {
  sw <- .sweep_prepare(sets, U0, Ic, W, G, Anc, threshold, Ra, Rb, Rc, steps, S0, k,
                       record, threads, check_na, sparse, progress, cl, missing(threads))
  keep <- .flag(keep, "keep")
  # without the runs kept, each set comes back as its outcome alone
  if (!keep) sw$shared$reduce <- .outcome_reduce
  ck <- .checkpoint_open(checkpoint, "sweep", c(.sweep_key(sw), keep = keep))
  runs <- .sweep_runs(sw, sw$vals, ck)
  outcome <- t(vapply(runs, if (keep) .set_outcome else identity, numeric(7)))
  table <- .sweep_table(sets, sw$vals, sw$m, sw$k)
  structure(list(sets = table, outcome = as.data.frame(outcome),
                 runs = if (keep) runs else NULL, swept = names(table),
                 m = sw$m, k = sw$k, steps = sw$steps, weights = sw$form,
                 weight_entries = sw$entries,
                 workers = min(.n_workers(sw$cl), length(sw$vals)),  # those that ran a set
                 call = .kept_call(match.call(), "simulate_sweep")),
            class = "morvelan_sweep")
}

# Everything a sweep runs on, checked once: the sets' own values (`vals`),
# what they share (`shared`, the weights converted), and what later sets
# of the same sweep (a fit's rounds) are completed from (`base`, `S0`).
# `cl` is the backend: the cluster given or the user's future plan. The
# defaults are simulate_sweep()'s, for a fit's fixed arguments.
.sweep_prepare <- function(sets, U0, Ic, W = NULL, G = 1, Anc = 0, threshold, Ra, Rb, Rc, steps,
                           S0 = 1L, k = NULL, record = integer(0), threads, check_na = FALSE,
                           sparse = TRUE, progress, cl, default_thr) {
  vals <- .sweep_sets(sets)
  cols <- names(sets)
  swept <- function(p) p %in% cols
  # a parameter that every set gives needs no argument
  given <- list(threshold = !missing(threshold), Ra = !missing(Ra), Rb = !missing(Rb), Rc = !missing(Rc))
  for (p in c("threshold", .sweep_rates)) {
    full <- swept(p) || all(paste0(p, 1:2) %in% cols)
    if (!full && !given[[p]])
      .bad(p, "is missing: give it as an argument or as a column of 'sets'")
  }
  base <- list(G = if (swept("G")) NULL else .single(G, "G"),
               threshold = if (swept("threshold") || !given$threshold) NULL else .single(threshold, "threshold"))
  for (r in .sweep_rates)
    base[[r]] <- if (given[[r]] && !(swept(r) || all(paste0(r, 1:2) %in% cols))) .rate_pair(get(r), r)
  # the inputs every set shares, checked here once
  sh <- .check_shared(U0, Ic, if (swept("S0")) 1L else S0, Anc, k, steps, record)
  m <- sh$m
  kk <- sh$k
  steps <- sh$steps
  ctl <- .check_controls(threads, check_na, sparse, progress, cl)
  threads <- ctl$threads
  if (!swept("S0")) S0 <- .check_status(S0, m, kk)
  # The first set's run, checked whole here: it checks and converts the
  # weights as .weights() would (their walk is most of a large population's
  # checks), and every set run here takes the shared inputs from it
  # (.check_set()), instead of checking them once more with the first set.
  # Where anything is refused, the checks below name it as they always do.
  first <- tryCatch({
    v1 <- .sweep_complete(list(base = base, S0 = S0, m = m, k = kk), vals[1L])[[1L]]$run
    .check_run(U0 = U0, Ic = Ic, W = W, G = v1$G, Anc = Anc, threshold = v1$threshold,
               Ra = v1$Ra, Rb = v1$Rb, Rc = v1$Rc, steps = steps, S0 = v1$S0, k = kk,
               record = record, threads = threads, check_na = ctl$check_na, sparse = ctl$sparse,
               progress = FALSE, cl = NULL)
  }, error = function(e) NULL)
  w <- if (is.null(first)) .weights(W, m, ctl$sparse, threads) else
    list(W = first$block$W, form = first$form, entries = first$params$weight_entries)
  shared <- list(m = m, U0 = U0, Ic = Ic, W = w$W, Anc = Anc, steps = steps, k = kk,
                 record = record, threads = threads, check_na = ctl$check_na,
                 form = w$form, user_sparse = ctl$sparse,
                 # anchors from a function of the step: every set draws from
                 # the state at the sweep's start (the same anchors for all)
                 seed = if (sh$anc_form == "function") .current_seed())
  sw <- list(base = base, S0 = S0, m = m, k = kk, steps = steps, form = w$form,
             entries = w$entries, shared = shared, cl = .backend(cl),
             default_thr = default_thr, progress = ctl$progress, first = first)
  sw$vals <- .sweep_complete(sw, vals)
  sw
}

# Each set's own values, complete and checked before any set runs: what a
# set leaves out comes from the arguments (`base`, `S0`).
.sweep_complete <- function(sw, vals) {
  base <- sw$base
  for (i in seq_along(vals)) {
    v <- vals[[i]]
    run <- list(G = if (is.null(v$G)) base$G else v$G,
                threshold = if (is.null(v$threshold)) base$threshold else v$threshold)
    for (r in .sweep_rates) {
      x <- v[[r]]
      if (is.null(x)) x <- base[[r]]
      else if (anyNA(x)) {  # one of the pair from the argument
        x[is.na(x)] <- base[[r]][is.na(x)]
      }
      run[[r]] <- x
    }
    run$S0 <- if (is.null(v$S0)) sw$S0 else
      .sets_cell("S0", i, function() .check_status(v$S0, sw$m, sw$k))
    vals[[i]] <- list(run = run)
  }
  vals
}

# The runs of the sets `vals`, here or on the backend's workers; with
# `shared$reduce` (a function of the namespace) each run is reduced to
# reduce(run, shared) where it ran. With a checkpoint (`ck`), the sets it
# holds are taken from it and each other set is written to it as it
# finishes. `sw$tick`, where given, moves a bar of the caller's (a fit's)
# by the sets run: on the workers as they come back, here once all ran.
.sweep_runs <- function(sw, vals, ck = NULL) {
  n <- length(vals)
  res <- if (is.null(ck)) vector("list", n) else .checkpoint_sets(ck, n)
  todo <- if (is.null(ck)) seq_len(n) else which(vapply(res, is.null, NA))
  done <- if (!is.null(ck)) function(i, value) .checkpoint_put(ck, i, value)
  outer <- sw$tick
  if (length(todo)) {
    got <- if (is.null(sw$cl)) {
      r <- .sweep_here(sw$shared, vals[todo], sw$progress, todo, done, sw$first)
      if (!is.null(outer)) outer(length(todo))
      r
    } else
      .with_progress(isTRUE(sw$progress) && is.null(outer), n, function(tick) {
        if (!is.null(outer)) tick <- outer
        tick(n - length(todo))  # the sets of the checkpoint
        .sweep_cluster(sw$shared, vals[todo], sw$cl, sw$default_thr, todo, function(i, value) {
          if (!is.null(done)) done(i, value)
          tick()
        }, ck, if (is.null(sw$what)) "sweep" else sw$what, sw$session)
      })
    res[todo] <- got
  }
  res
}

# One progress bar over the n sets of a sweep on workers, which
# run(tick) moves on (tick(by)) as sets come back: through progressr when
# it is installed (with the user's progressr::handlers(); shown where
# progressr shows progress, by default in an interactive session), else
# utils' text bar. Nothing with progress = FALSE.
.with_progress <- function(progress, n, run) {
  if (!progress) return(run(function(by = 1L) NULL))
  if (requireNamespace("progressr", quietly = TRUE)) {
    go <- function() {
      p <- progressr::progressor(steps = n)
      run(function(by = 1L) if (by > 0L) p(amount = by))
    }
    return(if (isTRUE(progressr::handlers(global = NA))) go() else progressr::with_progress(go()))
  }
  pb <- utils::txtProgressBar(min = 0, max = n, style = 3)
  on.exit(close(pb))
  at <- 0L
  run(function(by = 1L) {
    at <<- at + by
    utils::setTxtProgressBar(pb, at)
  })
}

.outcome_reduce <- function(run, shared) .set_outcome(run)

# What decides a sweep's runs, for its checkpoint's key: the sets' values
# and the inputs they share (an anchor function by its code and the random
# number state it draws from; the thread count changes nothing).
.sweep_key <- function(sw) {
  sh <- sw$shared
  anc <- if (is.function(sh$Anc)) list(deparse(sh$Anc), sh$seed) else sh$Anc
  list(vals = lapply(sw$vals, `[[`, "run"), U0 = sh$U0, Ic = sh$Ic, W = sh$W, Anc = anc,
       steps = sh$steps, k = sh$k, record = sh$record, check_na = sh$check_na,
       sparse = sh$user_sparse)
}

# One set's run as a separate simulate_population() call would make it, on
# the weights converted once: the weight form and the `sparse` flag of the
# result are those the call would report. A set's run keeps no call.
.sweep_run <- function(shared, run, threads) {
  if (!is.null(shared$seed)) {
    old <- .swap_seed(shared$seed)
    on.exit(.swap_seed(old))
  }
  checked <- .check_run(U0 = shared$U0, Ic = shared$Ic, W = shared$W, G = run$G,
                        Anc = shared$Anc, threshold = run$threshold,
                        Ra = run$Ra, Rb = run$Rb, Rc = run$Rc,
                        steps = shared$steps, S0 = run$S0, k = shared$k,
                        record = shared$record, threads = threads,
                        check_na = shared$check_na, sparse = FALSE,
                        progress = FALSE, cl = NULL, base = .set_base(shared))
  .keep_base(shared, checked)
  # a run reduced to its counts steps on the vectors of the set before it
  if (.counts_only(shared) && !is.null(shared$checked)) checked$block$state <- shared$checked
  res <- .run_checked(checked, call = NULL)
  res$weights <- shared$form
  res$params$weights <- shared$form
  res$params$sparse <- shared$user_sparse
  res
}

# The run of a set checked before in this process on the sweep's shared
# inputs (NULL for none), and the first one kept for the sets after it:
# shared$checked, an environment of this process (.sweep_here()), which
# also holds the vectors that sets reduced to their counts step on one
# after the other (.step_vectors()); a worker checks its share of sets so too,
# and one set alone whole.
.set_base <- function(shared) if (!is.null(shared$checked)) shared$checked$run

.keep_base <- function(shared, checked)
  if (!is.null(checked) && !is.null(shared$checked) && is.null(shared$checked$run))
    shared$checked$run <- checked

# An error of a set's run, raised as the run would raise it, its message
# naming the set.
.set_error <- function(e, i) {
  e$message <- sprintf("set %d: %s", i, conditionMessage(e))
  e$call <- NULL
  e$set <- i
  e
}

# The sets of a sweep run here side by side, as the repetitions of one run
# (each with its own G, threshold and rate pairs): one pass over the
# weights a step for all sets, and every set's values those of its own
# run. FALSE: set by set (the tests compare the two).
.sweep_one_pass <- TRUE

# The sets `vals` in one run, each set's result that of its own run
# (.sweep_run()), reduced where `shared$reduce` says so; NULL where one run
# cannot hold them all or where it stopped (a level gone NaN, an anchor
# function's failure): set by set, the sweep then stops where and as the
# first failing set's run does.
.sweep_together <- function(shared, vals, progress) {
  ns <- length(vals)
  if (!is.null(shared$seed)) {
    old <- .swap_seed(shared$seed)
    on.exit(.swap_seed(old))
  }
  checked <- vector("list", ns)
  for (i in seq_len(ns)) {
    run <- vals[[i]]$run
    # a set refused here runs on its own, where its refusal names it (held
    # apart first: a NULL put into the list would drop its element)
    chk <- tryCatch(
      .check_run(U0 = shared$U0, Ic = shared$Ic, W = shared$W, G = run$G,
                 Anc = shared$Anc, threshold = run$threshold,
                 Ra = run$Ra, Rb = run$Rb, Rc = run$Rc,
                 steps = shared$steps, S0 = run$S0, k = shared$k,
                 record = shared$record, threads = shared$threads,
                 check_na = shared$check_na, sparse = FALSE,
                 progress = FALSE, cl = NULL, base = .set_base(shared)),
      error = function(e) NULL)
    if (is.null(chk)) return(NULL)
    checked[[i]] <- chk
    .keep_base(shared, chk)
  }
  b <- checked[[1L]]$block
  m <- b$m
  k <- b$k
  K <- as.double(k) * ns
  if (K > .Machine$integer.max || as.double(m) * K > .Machine$integer.max) return(NULL)
  L <- length(b$ind)
  n1 <- m * k
  # what a set's repetitions have each of their own, for every set
  if (k > 1L && length(b$Ic) == n1) b$Ic <- rep.int(as.double(b$Ic), ns)
  # (the step's vectors recycle the levels and a status shared by the sets)
  S1 <- b$S
  if (!all(vapply(checked, function(r) identical(r$block$S, S1), NA)))
    b$S <- unlist(lapply(checked, function(r) .fresh(r$block$S, n1, "integer")), use.names = FALSE)
  b$par <- unlist(lapply(checked, function(r) {
    x <- r$block
    rep.int(as.double(c(x$G, x$thr, x$Ra, x$Rb, x$Rc)), k)
  }), use.names = FALSE)
  b$k <- as.integer(K)
  b$ind <- rep.int(b$ind, ns)
  b$rep <- b$rep + rep(seq.int(0L, ns - 1L) * k, each = L)
  b$anc_sets <- ns
  b$progress <- progress
  res <- tryCatch(.run_block(b), error = function(e) NULL)
  if (is.null(res)) return(NULL)
  b1 <- checked[[1L]]$block
  # a run reduced to what its counts give needs no levels and statuses,
  # nor a result of its own
  if (.counts_only(shared)) {
    counts <- res$counts
    # the levels, statuses and switch steps are garbage from here (a
    # collection while they are held would keep them for a later one)
    res <- NULL
    return(.counts_reduce_sets(shared, counts, checked, k))
  }
  lapply(seq_len(ns), function(i) {
    cols <- (i - 1L) * k + seq_len(k)
    lr <- (i - 1L) * L + seq_len(L)
    part <- function(x) x[, cols, drop = FALSE]
    rs <- list(counts = res$counts[, cols, drop = FALSE], totals = res$totals[cols],
               records = c(list(individual = b1$ind, repetition = b1$rep),
                           lapply(res$records[.record_fields], function(x) x[, lr, drop = FALSE])),
               U = part(res$U), S = part(res$S), switch_step = part(res$switch_step),
               threads = res$threads, threads_asked = res$threads_asked)
    r <- .result(rs, checked[[i]], NULL, NULL, "none")
    r$weights <- shared$form
    r$params$weights <- shared$form
    r$params$sparse <- shared$user_sparse
    if (is.null(shared$reduce)) r else shared$reduce(r, shared)
  })
}

# The reductions of a run (shared$reduce) that read only its counts, steps,
# m and switched0.
.counts_reducers <- c(".outcome_reduce", ".fit_reduce")

# The runs of sets side by side (their counts, set after set, and their
# checked inputs), each reduced by shared$reduce, one of .counts_reducers:
# every set's value that of the reduction of its own run, all sets taken
# at once (a result a set, and a reduction of it, cost more than the
# step of small sets).
.counts_reduce_sets <- function(shared, counts, checked, k) {
  ns <- length(checked)
  m <- checked[[1L]]$m
  steps <- checked[[1L]]$steps
  cols <- function(s) (s - 1L) * k + seq_len(k)
  fit <- identical(shared$reduce, .fit_reduce)
  if (fit && !shared$cumfit)
    return(lapply(seq_len(ns), function(s) rowMeans(counts[, cols(s), drop = FALSE])))
  switched0 <- unlist(lapply(checked, function(r) .switched(r$block$S, r$m, r$k)), use.names = FALSE)
  share <- .shares(counts, switched0, m, steps)
  if (fit) return(lapply(seq_len(ns), function(s) rowMeans(share[, cols(s), drop = FALSE])))
  .set_outcomes(share, k, ns)
}

# Whether the sets' runs are reduced to what their counts give (their
# levels, statuses and switch steps are then read by nobody after the run).
.counts_only <- function(shared)
  !is.null(shared$reduce) &&
    any(vapply(.counts_reducers, function(f) identical(shared$reduce, get(f)), NA))

# One run holds the sets side by side up to about this many levels (m x k
# x sets): a sweep of large sets runs them in groups (one set each where a
# set alone has as many), so that it holds the state of a few runs at a
# time, not that of all.
.sweep_pass_levels <- 2^22

# The sets of `vals` in consecutive groups of one run each (within
# .sweep_pass_levels), and set by set where a group's run cannot be made.
.sweep_groups <- function(shared, vals, progress, ids = seq_along(vals)) {
  n <- length(vals)
  levels <- max(1, as.double(shared$m) * shared$k)
  g <- max(1L, min(n, floor(.sweep_pass_levels / levels)))
  out <- vector("list", n)
  for (first in seq(1L, n, by = g)) {
    q <- first:min(n, first + g - 1L)
    runs <- if (length(q) > 1L) .sweep_together(shared, vals[q], progress)
    out[q] <- if (!is.null(runs)) runs else
      lapply(q, function(i) .sweep_job(list(i = ids[i], run = vals[[i]]$run), shared, shared$threads))
  }
  out
}

.sweep_here <- function(shared, vals, progress, ids = seq_along(vals), done = NULL, first = NULL) {
  n <- length(vals)
  # the sets' shared inputs are checked with the first set's run, the
  # others' own values alone (.check_set()); the sets reduced to their
  # counts step one after the other on one run (.next_set()), closed at
  # the end, however it ends. A fit's rounds keep both from one round to
  # the next (shared$checked given, which the fit closes).
  if (is.null(shared$checked)) {
    shared$checked <- new.env(parent = emptyenv())
    on.exit(.close_sets(shared$checked), add = TRUE)
  }
  # the first set's run checked with the sweep's inputs (.sweep_prepare())
  .keep_base(shared, first)
  # a checkpoint keeps each set as it finishes: set by set then
  if (n > 1L && .sweep_one_pass && is.null(done) && !is.null(shared$m) &&
      as.double(shared$m) * shared$k * 2 <= .sweep_pass_levels)
    return(.sweep_groups(shared, vals, progress, ids))
  pb <- if (progress) utils::txtProgressBar(min = 0, max = n, style = 3) else NULL
  if (!is.null(pb)) on.exit(close(pb), add = TRUE)
  lapply(seq_len(n), function(q) {
    r <- .sweep_job(list(i = ids[q], run = vals[[q]]$run), shared, shared$threads)
    if (!is.null(done)) done(ids[q], r)
    if (!is.null(pb)) utils::setTxtProgressBar(pb, q)
    r
  })
}


# Over a cluster or a future plan: the shared inputs go to each worker
# once, then the sets as workers become free (on a plan, in one chunk of
# jobs per worker). A job is a share of consecutive sets that its worker
# runs side by side in one pass, as this process would (.sweep_groups():
# one pass reads the ties once a step for all of them, and keeps the
# worker's threads busy however few repetitions a set has); with a
# checkpoint, each set is a job of its own, kept as it finishes. A worker
# runs a job on its share of its host's processors (unless `threads` was
# given), as a cluster run does. A set that failed is raised once all came
# back (a checkpoint keeps the others); a worker lost stops the sweep at
# once, naming the sets.
.sweep_cluster <- function(shared, vals, cl, default_thr, ids = seq_along(vals), done = NULL,
                           ck = NULL, what = "sweep", session = NULL) {
  n <- length(vals)
  parts <- if (is.null(ck)) .sweep_parts(shared, n, .n_workers(cl)) else as.list(seq_len(n))
  single <- length(parts) == n  # a job a set
  jobs <- if (single) lapply(seq_len(n), function(q) list(i = ids[q], run = vals[[q]]$run))
    else lapply(parts, function(q) list(i = ids[q], vals = vals[q]))
  # a set that failed is not kept (it is raised once all came back)
  keep_done <- if (!is.null(done)) function(j, value) {
    if (inherits(value, "error")) return()
    if (single) done(ids[j], value)
    else for (q in seq_along(parts[[j]])) done(ids[parts[[j]][q]], value[[q]])
  }
  res <- tryCatch(.map_jobs(cl, jobs, if (single) .sweep_job else .sweep_share_job, shared = shared,
                            threads = shared$threads, default_thr = default_thr, balance = TRUE,
                            done = keep_done, session = session),
                  morvelan_worker_lost = function(e) stop(.lost_sets(.lost_jobs_sets(e, parts, single), ids, what,
                                                                     !is.null(ck))))
  bad <- which(vapply(res, inherits, TRUE, "error"))
  if (length(bad)) stop(res[[bad[1L]]])
  if (single) return(res)
  out <- vector("list", n)
  for (j in seq_along(parts)) out[parts[[j]]] <- res[[j]]
  out
}

# The shares of consecutive sets that the jobs of a sweep on `workers`
# workers take: as many as there are workers, or more where a share would
# exceed what one pass holds, their sizes within one of each other; a set
# a job where two sets exceed it.
.sweep_parts <- function(shared, n, workers) {
  levels <- max(1, as.double(shared$m) * shared$k)
  if (!.sweep_one_pass || is.null(shared$m) || levels * 2 > .sweep_pass_levels || workers < 1L)
    return(as.list(seq_len(n)))
  parallel::splitIndices(n, max(min(workers, n), ceiling(n / floor(.sweep_pass_levels / levels))))
}

# A share of sets on a worker, in one pass as here (on the worker's threads).
.sweep_share_job <- function(job, shared, threads) {
  shared$threads <- threads
  shared$checked <- new.env(parent = emptyenv())
  on.exit(.close_sets(shared$checked))
  .sweep_groups(shared, job$vals, FALSE, job$i)
}

# A lost worker's condition over jobs of shares of sets (parts[[j]]: the
# sets of job j), as it would be over a job a set.
.lost_jobs_sets <- function(e, parts, single) {
  if (single) return(e)
  sets <- function(j) as.integer(unlist(parts[j]))
  e$values <- as.list(unlist(e$values, recursive = FALSE, use.names = FALSE))
  for (f in c("lost", "stopped", "unstarted", "finished")) e[[f]] <- sets(e[[f]])
  e
}

# A lost worker's condition, worded for the sets of a sweep (or a fit's
# round): which were lost, which finished (the condition's `finished`, by
# set), which were stopped or never started.
.lost_sets <- function(e, ids, what, checkpointed) {
  sets <- function(x) {
    x <- sort(ids[x])
    sprintf("%s %s", if (length(x) == 1L) "set" else "sets", paste(x, collapse = ", "))
  }
  fin <- stats::setNames(e$values, ids[e$finished])
  fin <- fin[order(ids[e$finished])]
  msg <- sprintf("%s died in mid-%s (its process ended or its connection closed): %s lost",
                 e$where, what, sets(e$lost))
  others <- c(e$stopped, e$unstarted)
  if (length(others)) msg <- paste0(msg, sprintf("; %s stopped or not started", sets(others)))
  msg <- paste0(msg, sprintf("; %d finished (in the error's $finished, by set)", length(fin)),
                .lost_rest(e))
  msg <- paste0(msg, if (checkpointed) "; the same call again runs only the sets its checkpoint lacks"
                     else "; with checkpoint = a folder, the same call again would run only the sets that did not finish")
  structure(class = c("morvelan_worker_lost", "error", "condition"),
            list(message = msg, call = NULL, worker = e$worker, lost = sort(ids[e$lost]),
                 not_run = sort(ids[others]), finished = fin))
}

.sweep_job <- function(job, shared, threads) {
  run <- tryCatch(.sweep_run(shared, job$run, threads), error = function(e) stop(.set_error(e, job$i)))
  if (is.null(shared$reduce)) run else shared$reduce(run, shared)
}

# What became of the other workers, and how to stop the cluster.
.lost_rest <- function(e) {
  if (is.na(e$worker)) return("; the other workers were told to stop")
  stop_it <- sprintf("parallel::stopCluster(cl[-%d])", e$worker)
  if (length(e$stuck))
    sprintf("; the other workers were told to stop, but worker %s did not answer in time: stop the cluster without the lost worker, %s",
            paste(e$stuck, collapse = ", "), stop_it)
  else sprintf("; the other workers were stopped and are ready (stop the cluster without the lost worker: %s)", stop_it)
}
