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
    v <- loss(o, f)
    if (!is.numeric(v) || length(v) != 1L || is.na(v))
      .bad("loss", "must return a single number; it returned %s", .describe(v))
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
  sw$shared$reduce <- .fit_reduce
  sw$shared$cumfit <- cumfit
  sw$what <- "fit"
  key <- .sweep_key(sw)
  key$vals <- NULL
  ck <- .checkpoint_open(checkpoint, "fit", c(key, list(base = sw$base, S0 = sw$S0, cumfit = cumfit,
                                                        names = names(first))))
  .fit_sweep_on(sw, sw$cl, ck)
}

# The prepared sweep `sw` on the backend `cl` (NULL: here), with the
# checkpoint `ck` (NULL: none): its sizes and function(sets) giving one
# curve a column. A set run before (by its parameters' values) is taken
# from what it gave.
.fit_sweep_on <- function(sw, cl, ck = NULL) {
  sw$cl <- cl
  here <- sw
  here$cl <- NULL
  memo <- new.env(parent = emptyenv())
  set_key <- function(x) paste(sprintf("%a", x), collapse = " ")
  rounds <- if (is.null(ck)) list() else .checkpoint_rounds(ck)
  for (r in rounds) for (i in seq_len(nrow(r$X))) assign(set_key(r$X[i, ]), r$curves[, i], envir = memo)
  written <- length(rounds)
  list(sw = here, workers = .n_workers(sw$cl), m = sw$m, k = sw$k, curves = function(sets) {
    X <- as.matrix(sets)
    keys <- vapply(seq_len(nrow(X)), function(i) set_key(X[i, ]), "")
    todo <- which(!vapply(keys, exists, NA, envir = memo, inherits = FALSE))
    if (length(todo)) {
      part <- sets[todo, , drop = FALSE]
      # a round of one set gains nothing from the workers: it runs here
      runs <- tryCatch(.sweep_runs(if (length(todo) == 1L) here else sw, .sweep_complete(sw, .sweep_sets(part))),
                       error = .fit_run_error)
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
