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
# keeps count of the evaluations and the best curve seen. `curves` runs a
# table of sets (.fit_sweep()).
.fit_evaluator <- function(pb, curves) {
  ctx <- list(names = pb$names, observed = pb$observed, loss = pb$lossf, curves = curves)
  env <- new.env(parent = emptyenv())
  env$n <- 0L
  env$rounds <- 0L
  env$best <- Inf
  env$curve <- NULL
  ev <- function(X) {
    X <- matrix(X, ncol = length(ctx$names))
    sets <- as.data.frame(X)
    names(sets) <- ctx$names
    curves <- ctx$curves(sets)
    vals <- vapply(seq_len(nrow(X)), function(i) {
      v <- ctx$loss(ctx$observed, curves[, i])
      if (!is.numeric(v) || length(v) != 1L || is.na(v))
        .bad("loss", "must return a single number; it returned %s", .describe(v))
      as.double(v)
    }, 0)
    env$n <- env$n + nrow(X)
    env$rounds <- env$rounds + 1L
    b <- which.min(vals)
    if (length(b) && vals[b] < env$best) {
      env$best <- vals[b]
      env$curve <- curves[, b]
      env$at <- X[b, ]
    }
    list(loss = vals, curves = curves)
  }
  list(eval = function(X) ev(X)$loss, full = ev, state = env)
}

# A fit's evaluations as one sweep whose sets come in rounds: its inputs
# checked and its weights converted once, each round's sets completed from
# the fixed arguments and run on the workers, which hand back only the
# curve of each run (a round of one set runs here, on `threads`). Returns
# function(sets) giving one curve a column. With a checkpoint, each round
# is written as it finishes, and a set it already holds (by its
# parameters' values) is taken from it: the same fit again takes the same
# path to the same result, running only what the checkpoint lacks.
.fit_sweep <- function(fixed, first, threads, cl, default_thr, cumfit, checkpoint = NULL) {
  sw <- do.call(.sweep_prepare, c(list(sets = first), fixed,
                                  list(threads = threads, progress = FALSE, cl = cl,
                                       default_thr = default_thr)))
  sw$shared$reduce <- .fit_reduce
  sw$shared$cumfit <- cumfit
  sw$what <- "fit"
  here <- sw
  here$cl <- NULL
  key <- .sweep_key(sw)
  key$vals <- NULL
  ck <- .checkpoint_open(checkpoint, "fit", c(key, list(base = sw$base, S0 = sw$S0, cumfit = cumfit,
                                                        names = names(first))))
  memo <- new.env(parent = emptyenv())
  set_key <- function(x) paste(sprintf("%a", x), collapse = " ")
  rounds <- if (is.null(ck)) list() else .checkpoint_rounds(ck)
  for (r in rounds) for (i in seq_len(nrow(r$X))) assign(set_key(r$X[i, ]), r$curves[, i], envir = memo)
  written <- length(rounds)
  list(workers = .n_workers(sw$cl), m = sw$m, k = sw$k, curves = function(sets) {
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
