# Calibration: the parameters of a run that reproduce an observed curve of
# switches. Every evaluation runs the same population on the same inputs
# (common random inputs), so the loss is a plain function of the parameters
# and the fit takes the same path on any thread count or backend. The
# evaluations of one round run as one sweep of parameter sets.
#
# The pieces, a file each: the inputs checked (fit-inputs.R), the objective
# and its evaluator (fit-loss.R), the search (fit-search.R: the start, the
# optimisers and the rounds of optimiser and profiles), the ranges
# (fit-ranges.R) and the methods of the result (fit-methods.R).

fit_population <- function(observed, start, lower, upper, ..., loss = NULL,
                           method = c("Nelder-Mead", "L-BFGS-B"), coarse = 0L,
                           tolerance = NULL, xtol = 1e-4, maxeval = 500L,
                           profile = 15L, cumfit = NULL,
                           threads = default_threads(), cl = NULL, checkpoint = NULL) {
  method <- .choice(method, "method")
  pb <- .fit_problem(observed, start, lower, upper, list(...), loss, method, coarse, tolerance,
                     xtol, maxeval, profile, cumfit)
  sw <- .fit_sweep(pb$fixed, pb$first, threads, cl, missing(threads), pb$cumfit, checkpoint)
  ev <- .fit_evaluator(pb, sw$curves)
  res <- .fit_search(pb, ev, sw$m)
  .new_fit(pb, sw, ev, res, call = .compact_call(match.call()))
}

# A fit's problem, every argument checked: the parameters to fit with their
# bounds (`names`, `start`, `lower`, `upper`), the observed curve, the
# settings of the search, and the fixed inputs every evaluation runs on
# (`fixed`, inputs given as functions drawn). `fixed` is the list of the
# call's `...`, evaluated only once the other arguments passed.
.fit_problem <- function(observed, start, lower, upper, fixed, loss, method, coarse, tolerance,
                         xtol, maxeval, profile, cumfit) {
  opts <- .fit_options()
  observed <- .fit_observed(observed)
  b <- .fit_bounds(start, lower, upper)
  cumfit <- if (is.null(cumfit)) isTRUE(opts$cumfit) else .flag(cumfit, "cumfit")
  .fit_observed_range(observed, cumfit)
  ctl <- .fit_controls(loss, coarse, tolerance, xtol, maxeval, profile, length(b$names))
  steps <- length(observed)
  fixed <- .fit_fixed(fixed, b, steps, opts$fit_repetitions)
  c(b, ctl, list(observed = observed, steps = steps, method = method, cumfit = cumfit,
                 lossf = if (is.null(loss)) .fit_sse else loss, fixed = fixed, opts = opts,
                 first = as.data.frame(as.list(stats::setNames(b$start, b$names)))))
}

# The result of a fit: the problem (pb), where it ran (sw), its evaluations
# (ev) and what the search found (res).
.new_fit <- function(pb, sw, ev, res, call) {
  names_ <- pb$names
  est <- res$est
  stopifnot(is.double(est), identical(names(est), names_), length(res$fitted) == pb$steps,
            is.double(res$value), length(res$value) == 1L)
  prof <- res$prof
  ranges <- if (is.null(prof)) NULL else prof$ranges
  structure(list(coefficients = est, value = res$value, start = stats::setNames(pb$start, names_),
                 start_value = res$start_value, lower = stats::setNames(pb$lower, names_),
                 upper = stats::setNames(pb$upper, names_),
                 curve = data.frame(step = seq_len(pb$steps), observed = pb$observed, fitted = res$fitted),
                 evaluations = ev$state$n - res$prof_evals, profile_evaluations = res$prof_evals,
                 restarts = res$restarts, rounds = ev$state$rounds, method = pb$method,
                 convergence = res$opt$convergence, message = res$opt$message, ranges = ranges,
                 tolerance = res$tol, poorly_identified = .fit_flat(ranges, pb),
                 profiles = if (is.null(prof)) NULL else prof$profiles,
                 better_in_profile = !is.null(prof) && prof$lowest < res$value,
                 cumfit = pb$cumfit, loss = if (is.null(pb$loss)) "sum of squared differences" else "given",
                 m = sw$m, k = sw$k, workers = sw$workers, steps = pb$steps, call = call),
            class = "morvelan_fit")
}
