# Calibration: the parameters of a run that reproduce an observed curve of
# switches. Every evaluation runs the same population on the same inputs
# (common random inputs), so the loss is a plain function of the parameters
# and the fit takes the same path on any thread count or backend. The
# evaluations of one round run as one sweep of parameter sets.
#
# The pieces, a file each: the inputs checked (fit-inputs.R), the objective
# and its evaluator (fit-loss.R), the search (fit-search.R: the start, the
# optimisers and the rounds of optimiser and profiles), the ranges and the
# identifiability checks (fit-ranges.R), the intervals from new histories
# (fit-intervals.R), profiles and maps of the loss (fit-profile.R), and the
# methods of the result (fit-methods.R).

fit_population <- function(observed, start, lower, upper, ..., loss = NULL,
                           method = c("Nelder-Mead", "L-BFGS-B"), coarse = 0L,
                           tolerance = NULL, xtol = 1e-4, maxeval = 500L,
                           profile = 15L, cumfit = NULL,
                           threads = default_threads(), cl = NULL, checkpoint = NULL,
                           progress = interactive()) {
  .option_notice()
  method <- .choice(method, "method")
  progress <- .flag(progress, "progress")
  pb <- .fit_problem(observed, start, lower, upper, list(...), loss, method, coarse, tolerance,
                     xtol, maxeval, profile, cumfit)
  eng <- .fit_engine(pb, threads, cl, missing(threads), checkpoint)
  on.exit(for (s in eng$sweeps) s$close(), add = TRUE)
  # one observed curve: its rounds here keep their run from round to round
  # (several would each hold a population's run at once)
  if (length(eng$sweeps) == 1L) eng$sweeps[[1L]]$hold()
  ev <- .fit_evaluator(pb, eng$curves)
  res <- .fit_with_bar(progress, pb, eng, ev, function() .fit_search(pb, ev, eng$m))
  .new_fit(pb, eng, ev, res, call = .kept_call(match.call(), "fit_population"))
}

# One progress bar per fit (.with_progress(), as a sweep on workers has):
# its evaluations, counted as they come back (from the workers set by set,
# here round by round, from what the fit kept or its checkpoint at once),
# against its budget: the cap of the search, then the profiles' points,
# the halvings of their edges and the corners of their pairs, for every
# observed curve. A search that ends before its cap moves the bar on to
# the profiles; evaluations beyond the budget (a search started again)
# hold it just short of its end, which it reaches as the search is done.
.fit_with_bar <- function(progress, pb, eng, ev, search) {
  if (!progress) return(search())
  p <- length(pb$names)
  curves <- length(eng$sweeps)
  part <- pb$maxeval * curves
  halvings <- eval(formals(.fit_profiles)$halvings)
  total <- part + if (pb$profile >= 2L)
    (p * (pb$profile + 1L + 2L * halvings) + 4L * choose(p, 2L)) * curves else 0
  .with_progress(TRUE, total, function(tick) {
    at <- 0
    add <- function(n = 1L) {
      by <- min(n, total - 1 - at)
      if (by > 0) {
        at <<- at + by
        tick(by)
      }
    }
    for (s in eng$sweeps) s$bar$tick <- add
    ev$state$searched <- function() add(part - at)
    on.exit({
      for (s in eng$sweeps) s$bar$tick <- NULL
      ev$state$searched <- NULL
    })
    res <- search()
    tick(total - at)
    res
  })
}

# A fit's problem, every argument checked: the parameters to fit with their
# bounds (`names`, `start`, `lower`, `upper`), the observed curves (`obs`,
# one column each; `observed` as given, a vector for one curve), the
# settings of the search, and the fixed inputs (`fixed`, inputs given as
# functions not yet drawn). `fixed` is the list of the call's `...`,
# evaluated only once the other arguments passed.
.fit_problem <- function(observed, start, lower, upper, fixed, loss, method, coarse, tolerance,
                         xtol, maxeval, profile, cumfit) {
  opts <- .fit_options()
  obs <- .fit_observed(observed)
  b <- .fit_bounds(start, lower, upper)
  cumfit <- if (is.null(cumfit)) isTRUE(opts$cumfit) else .flag(cumfit, "cumfit")
  .fit_observed_range(obs, cumfit)
  ctl <- .fit_controls(loss, coarse, tolerance, xtol, maxeval, profile, length(b$names), method)
  steps <- nrow(obs)
  fixed <- .fit_fixed(fixed, b, steps)
  c(b, ctl, list(obs = obs, observed = if (ncol(obs) == 1L) obs[, 1L] else obs, steps = steps,
                 method = method, cumfit = cumfit, lossf = if (is.null(loss)) .fit_sse else loss,
                 fixed = fixed, opts = opts,
                 first = as.data.frame(as.list(stats::setNames(b$start, b$names)))))
}

# Where a fit's evaluations run: for each observed curve its inputs (those
# given as functions drawn) and a sweep on them, its weights converted once
# (with a checkpoint, a folder of its own per curve within `checkpoint`).
# One curve draws from the random number state as it is; several curves
# each from a seed of their own, drawn from that state first, which is left
# where those draws leave it.
.fit_engine <- function(pb, threads, cl, default_thr, checkpoint = NULL) {
  n <- ncol(pb$obs)
  seeds <- if (n > 1L) sample.int(.Machine$integer.max, n)
  after <- if (n > 1L) .current_seed()
  inputs <- vector("list", n)
  sweeps <- vector("list", n)
  for (j in seq_len(n)) {
    if (n > 1L) set.seed(seeds[j])
    inputs[[j]] <- .fit_inputs(pb$fixed, pb$steps, pb$opts$fit_repetitions)
    # with several curves, each keeps its checkpoint in a folder of its own
    ck <- if (is.null(checkpoint) || n == 1L) checkpoint else file.path(checkpoint, sprintf("curve-%03d", j))
    sweeps[[j]] <- .fit_sweep(inputs[[j]], pb$first, threads, cl, default_thr, pb$cumfit, ck)
  }
  if (n > 1L) .swap_seed(after)
  .fit_engine_of(inputs, sweeps)
}

.fit_engine_of <- function(inputs, sweeps)
  list(inputs = inputs, sweeps = sweeps, m = sweeps[[1L]]$m, k = sweeps[[1L]]$k,
       workers = sweeps[[1L]]$workers,
       curves = function(sets) lapply(sweeps, function(s) s$curves(sets)))

# The engine of a fit made before, its evaluations on `cl` (or the plan).
.fit_engine_on <- function(eng, cl) {
  sweeps <- lapply(eng$sweeps, function(s) .fit_sweep_on(s$sw, .backend(cl)))
  .fit_engine_of(eng$inputs, sweeps)
}

# The result of a fit: the problem (pb), where it ran (eng), its
# evaluations (ev) and what the search found (res). `model` keeps the
# problem and the engine for the methods that evaluate again (profile,
# confint, predict, simulate), and the resampling once made.
.new_fit <- function(pb, eng, ev, res, call) {
  names_ <- pb$names
  est <- res$est
  n <- ncol(pb$obs)
  stopifnot(is.double(est), identical(names(est), names_), is.double(res$value), length(res$value) == 1L,
            NROW(res$fitted) == pb$steps, NCOL(res$fitted) == n)
  prof <- res$prof
  ranges <- if (is.null(prof)) NULL else prof$ranges
  curve <- if (n == 1L) data.frame(step = seq_len(pb$steps), observed = pb$observed, fitted = res$fitted) else
    data.frame(step = rep(seq_len(pb$steps), n), curve = rep(seq_len(n), each = pb$steps),
               observed = as.vector(pb$obs), fitted = as.vector(res$fitted))
  flat <- .fit_flat(ranges, pb)
  model <- new.env(parent = emptyenv())
  model$pb <- pb
  model$eng <- eng
  structure(list(coefficients = est, value = res$value, start = stats::setNames(pb$start, names_),
                 start_value = res$start_value, lower = stats::setNames(pb$lower, names_),
                 upper = stats::setNames(pb$upper, names_), curve = curve,
                 evaluations = ev$state$n - res$prof_evals, profile_evaluations = res$prof_evals,
                 restarts = res$restarts, rounds = ev$state$rounds, method = pb$method,
                 convergence = res$opt$convergence, message = res$opt$message, ranges = ranges,
                 tolerance = res$tol, poorly_identified = flat,
                 profiles = if (is.null(prof)) NULL else prof$profiles,
                 better_in_profile = !is.null(prof) && prof$lowest < res$value,
                 cumfit = pb$cumfit, loss = if (is.null(pb$loss)) "sum of squared differences" else "given",
                 m = eng$m, k = eng$k, workers = eng$workers,
                 rounds_on_workers = .rounds_on_workers(eng), steps = pb$steps, curves = n,
                 identifiability = .fit_identifiability(ranges, res$ridges, pb), model = model,
                 call = call),
            class = "morvelan_fit")
}

# The rounds of a fit that ran on the workers (those of its first curve's
# sweep: each round runs on every curve's sweep).
.rounds_on_workers <- function(eng) {
  cost <- eng$sweeps[[1L]]$cost
  if (is.null(cost)) 0L else cost$rounds_there
}
