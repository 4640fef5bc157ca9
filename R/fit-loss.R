# The objective of a fit: the simulated curve of a parameter set, its loss
# against the observed curve, and the evaluator that runs the sets of a
# round as one sweep on the fit's fixed inputs.

# The simulated curve of a run: the mean share switched after each step
# (cumulative), or the mean number switched in each step.
.fit_curve <- function(run, cumfit) {
  if (cumfit) rowMeans(.switched_share(run)) else rowMeans(run$counts)
}

.fit_sse <- function(observed, fitted) {
  ok <- !is.na(observed)
  sum((observed[ok] - fitted[ok])^2)
}

# Losses of the rows of X (parameter sets, natural units), as one sweep;
# keeps count of the evaluations and the best curve seen (and those of
# other points of the same loss, `ties`). `curves` runs a
# table of sets on each observed curve's inputs (.fit_engine()): a list of
# one matrix per observed curve, a column per set. With several curves the
# loss of a set is the sum of its losses on each; the best curve is then a
# matrix of one column per observed curve.
.fit_evaluator <- function(pb, curves) {
  obs <- pb$obs
  n <- ncol(obs)
  observed <- if (n == 1L) list(pb$observed) else lapply(seq_len(n), function(j) obs[, j])
  loss <- pb$lossf
  env <- new.env(parent = emptyenv())
  env$n <- 0L
  env$rounds <- 0L
  env$best <- Inf
  env$curve <- NULL
  env$ties <- list()
  one <- function(o, f) {
    v <- tryCatch(loss(o, f), error = function(e)
      .bad("loss", "failed on a fitted curve: %s", conditionMessage(e)))
    if (!is.numeric(v) || length(v) != 1L)
      .bad("loss", "must return a single number; it returned %s", .describe(v))
    # Inf may mark a set ruled out; -Inf would win over every fit
    if (is.na(v) || v == -Inf)
      .bad("loss", "must return a number, not NA, NaN or -Inf; it returned %s", format(v))
    as.double(v)
  }
  ev <- function(X) {
    X <- matrix(X, ncol = length(pb$names))
    sets <- as.data.frame(X)
    names(sets) <- pb$names
    cv <- curves(sets)
    vals <- vapply(seq_len(nrow(X)), function(i) {
      if (n == 1L) return(one(observed[[1L]], cv[[1L]][, i]))
      sum(vapply(seq_len(n), function(j) one(observed[[j]], cv[[j]][, i]), 0))
    }, 0)
    env$n <- env$n + nrow(X)
    env$rounds <- env$rounds + 1L
    b <- which.min(vals)
    if (length(b) && vals[b] < env$best) {
      env$best <- vals[b]
      env$curve <- .fit_pick(cv, b)
      env$at <- X[b, ]
      env$ties <- list()
    }
    # the other points of the best loss so far, with their curves (a few)
    for (i in which(vals == env$best))
      if (length(env$ties) < 64L && !identical(X[i, ], env$at))
        env$ties[[length(env$ties) + 1L]] <- list(at = X[i, ], curve = .fit_pick(cv, i))
    list(loss = vals, curves = cv)
  }
  list(eval = function(X) ev(X)$loss, full = ev, state = env)
}

# The curve of set i: a vector for one observed curve, else a matrix of a
# column per observed curve.
.fit_pick <- function(cv, i) {
  if (length(cv) == 1L) cv[[1L]][, i] else vapply(cv, function(m) m[, i], numeric(nrow(cv[[1L]])))
}

# A fit's evaluations as one sweep whose sets come in rounds: its inputs
# checked and its weights converted once, each round's sets completed from
# the fixed arguments and run on the workers, which hand back only the
# curve of each run (a round of one set runs here, on `threads`). With a
# checkpoint, each round is written as it finishes, and a set it already
# holds (by its parameters' values) is taken from it: the same fit again
# takes the same path to the same result, running only what the checkpoint
# lacks.
.fit_sweep <- function(fixed, first, threads, cl, default_thr, cumfit, checkpoint = NULL) {
  sw <- do.call(.sweep_prepare, c(list(sets = first), fixed,
                                  list(threads = threads, progress = FALSE, cl = cl,
                                       default_thr = default_thr)))
  # the fit's rounds check their shared inputs with their first set
  # (once for the fit where it holds them, see .fit_sweep_on()): the first
  # set's checked run would go with the fit wherever it is sent or saved
  sw$first <- NULL
  sw$shared$reduce <- .fit_reduce
  sw$shared$cumfit <- cumfit
  sw$what <- "fit"
  key <- .sweep_key(sw)
  key$vals <- NULL
  ck <- .checkpoint_open(checkpoint, "fit", c(key, list(base = sw$base, S0 = sw$S0, cumfit = cumfit,
                                                        names = names(first))))
  .fit_sweep_on(sw, sw$cl, ck, session = TRUE)
}

# The prepared sweep `sw` on the backend `cl` (NULL: here), with the
# checkpoint `ck` (NULL: none): its sizes and function(sets) giving one
# curve a column. A set run before (by its parameters' values) is taken
# from what it gave. A round too small to pay for the trip to the workers
# runs here (.round_costs()). With `session`, the shared inputs reach each
# worker once until close(). Between hold() and close() the rounds that
# run here keep the checked inputs and the run of their sets for the next
# round (a round's first set would otherwise check all inputs again and
# open a run of its own, see .sweep_here()); close() gives them back.
.fit_sweep_on <- function(sw, cl, ck = NULL, session = FALSE) {
  sw$cl <- cl
  here <- sw
  here$cl <- NULL
  sw$session <- if (session && !is.null(cl)) .jobs_session()
  nw <- .n_workers(cl)
  # the threads of a worker, against this process's
  per_worker <- if (is.null(cl) || !isTRUE(sw$default_thr)) sw$shared$threads else
    max(1L, default_threads() %/% if (inherits(cl, "morvelan_plan")) cl$per_host else nw)
  cost <- .round_costs(nw, cl, sw$shared$threads / per_worker)
  memo <- new.env(parent = emptyenv())
  set_key <- function(x) paste(sprintf("%a", x), collapse = " ")
  rounds <- if (is.null(ck)) list() else .checkpoint_rounds(ck)
  for (r in rounds) for (i in seq_len(nrow(r$X))) assign(set_key(r$X[i, ]), r$curves[, i], envir = memo)
  written <- length(rounds)
  # the fit's progress bar, while it has one (bar$tick(n): n evaluations)
  bar <- new.env(parent = emptyenv())
  held <- NULL
  list(sw = here, workers = .n_workers(sw$cl), m = sw$m, k = sw$k, cost = cost, bar = bar,
       hold = function() if (is.null(held)) held <<- new.env(parent = emptyenv()),
       close = function() {
         if (!is.null(held)) .close_sets(held)
         held <<- NULL
         if (!is.null(sw$session)) sw$session$close()
       },
       curves = function(sets) {
    X <- as.matrix(sets)
    keys <- vapply(seq_len(nrow(X)), function(i) set_key(X[i, ]), "")
    todo <- which(!vapply(keys, exists, NA, envir = memo, inherits = FALSE))
    tick <- bar$tick
    if (!is.null(tick) && length(todo) < nrow(X)) tick(nrow(X) - length(todo))
    if (length(todo)) {
      part <- sets[todo, , drop = FALSE]
      # a round too small to pay for the trip to the workers runs here
      there <- !is.null(sw$cl) && cost$workers_pay(length(todo))
      go <- if (there) sw else here
      if (!there) go$shared$checked <- held
      go$tick <- tick
      t0 <- proc.time()[["elapsed"]]
      runs <- tryCatch(.sweep_runs(go, .sweep_complete(sw, .sweep_sets(part))), error = .fit_run_error)
      cost$took(there, length(todo), proc.time()[["elapsed"]] - t0)
      got <- vapply(runs, identity, numeric(sw$steps))
      dim(got) <- c(sw$steps, length(todo))
      if (!is.null(ck)) {
        written <<- written + 1L
        .checkpoint_put_round(ck, written, X[todo, , drop = FALSE], got)
      }
      for (q in seq_along(todo)) assign(keys[todo[q]], got[, q], envir = memo)
    }
    curves <- vapply(keys, get, numeric(sw$steps), envir = memo, inherits = FALSE)
    dim(curves) <- c(sw$steps, nrow(X))
    curves
  })
}

# A run's error, raised as the run raised it: the sets of a round are the
# fit's own, and a user knows no set by its number.
.fit_run_error <- function(e) {
  if (!is.null(e$set)) e$message <- sub("^set [0-9]+: ", "", conditionMessage(e))
  stop(e)
}

.fit_reduce <- function(run, shared) .fit_curve(run, shared$cumfit)

# Where a fit's rounds run: the measured cost of a set here, and of a round
# on the workers (its trip and its sets, a share of them per worker). A
# round goes to the workers when they would take less time than this
# process: a round of one set stays here; before any round has gone there,
# a round's cost there is the trip and its sets at the cost they have
# here, times `slower` (this process's threads over a worker's); the trip
# is measured with an empty call on a cluster, and taken as what a future
# costs on a future plan (an empty one would cost as much to measure: see
# .trip_time()). Once a round has gone there,
# as measured. Every eighth round that stays here goes there once more,
# as their cost can change. Only where a round runs depends on this,
# never what it gives.
.round_costs <- function(workers, cl, slower) {
  e <- new.env(parent = emptyenv())
  e$here <- NA_real_      # seconds per set here
  e$there <- NA_real_     # seconds of a round there, per set of its busiest worker
  e$trip <- NA_real_      # seconds of an empty job there
  e$kept <- 0L            # rounds kept here since the last on the workers
  e$rounds_here <- 0L
  e$rounds_there <- 0L
  e$workers_pay <- function(n) {
    if (workers < 1L || n < 2L) return(FALSE)
    if (identical(.trip_setting(), 0)) return(TRUE)  # every round there
    if (is.na(e$here)) return(TRUE)
    if (is.na(e$there)) {
      if (is.na(e$trip)) e$trip <- .trip_time(cl)
      return(e$trip + e$here * slower * ceiling(n / workers) < e$here * n)
    }
    if (e$kept >= 8L) return(TRUE)
    e$there * ceiling(n / workers) < e$here * n
  }
  e$took <- function(there, n, seconds) {
    seconds <- max(seconds, 1e-6)
    if (there) {
      per <- seconds / ceiling(n / workers)
      e$there <- if (is.na(e$there)) per else min(per, 0.5 * (e$there + per))
      e$kept <- 0L
      e$rounds_there <- e$rounds_there + 1L
    } else {
      per <- seconds / n
      e$here <- if (is.na(e$here)) per else 0.5 * (e$here + per)
      if (workers >= 1L && n >= 2L) e$kept <- e$kept + 1L
      e$rounds_here <- e$rounds_here + 1L
    }
    invisible()
  }
  e
}

# Seconds of a call that does nothing on each worker of a cluster; on a
# future plan, 50 ms for workers that live on (background sessions), 1 s
# for a process per future (a scheduler's job). The environment variable
# MORVELAN_TRIP_SECONDS sets it instead; 0 sends every round of several
# sets to the workers (as the tests do).
.trip_time <- function(cl) {
  set <- .trip_setting()
  if (!is.na(set)) return(set)
  if (inherits(cl, "morvelan_plan")) return(if (isTRUE(cl$keeps)) 0.05 else 1)
  t0 <- proc.time()[["elapsed"]]
  parallel::clusterCall(cl, function() NULL)
  proc.time()[["elapsed"]] - t0
}

.trip_setting <- function() {
  x <- suppressWarnings(as.double(Sys.getenv("MORVELAN_TRIP_SECONDS", "")))
  if (length(x) == 1L && !is.na(x) && x >= 0) x else NA_real_
}
