# Calibration: the parameters of a run that reproduce an observed curve of
# switches. Every evaluation runs the same population on the same inputs
# (common random inputs), so the loss is a plain function of the parameters
# and the fit takes the same path on any thread count or backend. The
# evaluations of one round run as one sweep of parameter sets.

# The parameters a fit may vary: the names of a sweep's columns.
.fit_names <- c("threshold", "G", paste0(rep(c("Ra", "Rb", "Rc"), each = 2L), 1:2))

# What may be held fixed: simulate_population()'s inputs and its two flags.
.fit_fixed_names <- c("U0", "Ic", "W", "G", "Anc", "threshold", "Ra", "Rb", "Rc",
                      "steps", "S0", "k", "record", "check_na", "sparse")

# A whole number of at least `min`.
.fit_count <- function(x, arg, min = 1L) {
  if (is.numeric(x) && !is.object(x) && length(x) == 1L && is.finite(x) && x == round(x) &&
      x > .Machine$integer.max)
    .bad(arg, "%s", .count_limit_text(x))
  if (!is.numeric(x) || is.object(x) || length(x) != 1L || is.na(x) ||
      x != round(x) || x < min || x > .Machine$integer.max)
    .bad(arg, "must be a whole number of at least %d", min)
  as.integer(x)
}

# The settings of the fit kept among the package's options.
.fit_options <- function() {
  op <- Corvenkit::ckoptions()$morvelan
  op[c("cumfit", "fit_repetitions", "tracefit", "pgtol", "factr")]
}

# start, lower and upper as one table, in the order of start.
.fit_bounds <- function(start, lower, upper) {
  named <- function(x, arg) {
    if (!is.numeric(x) || is.object(x) || !length(x) || is.null(names(x)) ||
        anyNA(names(x)) || any(!nzchar(names(x))))
      .bad(arg, "must be a named numeric vector of the parameters to fit (%s)",
           paste(.fit_names, collapse = ", "))
    unknown <- setdiff(names(x), .fit_names)
    if (length(unknown))
      .bad(arg, "names \"%s\", which is not a parameter a fit may vary; those are %s",
           unknown[1L], paste(.fit_names, collapse = ", "))
    dup <- names(x)[duplicated(names(x))]
    if (length(dup)) .bad(arg, "names \"%s\" twice", dup[1L])
    bad <- which(!is.finite(x))
    if (length(bad)) .bad(arg, "must be finite; \"%s\" is %s", names(x)[bad[1L]], format(x[bad[1L]]))
    x
  }
  start <- named(start, "start")
  p <- names(start)
  for (a in c("lower", "upper")) {
    x <- named(get(a), a)
    if (!setequal(names(x), p))
      .bad(a, "must name the parameters of 'start' (%s); it names %s",
           paste(p, collapse = ", "), paste(names(x), collapse = ", "))
  }
  lo <- as.double(lower[p])
  up <- as.double(upper[p])
  st <- as.double(start)
  bad <- which(!(lo < up))
  if (length(bad)) .bad("lower", "must be below 'upper'; for \"%s\" it is %s against %s",
                        p[bad[1L]], .num_text(lo[bad[1L]]), .num_text(up[bad[1L]]))
  bad <- which(st < lo | st > up)
  if (length(bad)) .bad("start", "must lie within 'lower' and 'upper'; \"%s\" is %s, outside [%s, %s]",
                        p[bad[1L]], .num_text(st[bad[1L]]), .num_text(lo[bad[1L]]), .num_text(up[bad[1L]]))
  list(names = p, start = st, lower = lo, upper = up)
}

.fit_observed <- function(observed) {
  if (!is.numeric(observed) && !(is.logical(observed) && all(is.na(observed))) || is.object(observed) ||
      !is.null(dim(observed)) && length(dim(observed)) != 1L || !length(observed))
    .bad("observed", "must be a numeric vector, one value per step (NA for a step not observed)")
  observed <- as.double(observed)
  if (all(is.na(observed))) .bad("observed", "has no observed step: every value is NA")
  bad <- which(is.nan(observed) | is.infinite(observed))
  if (length(bad)) .bad("observed", "must be finite or NA; step %d is %s", bad[1L], format(observed[bad[1L]]))
  observed
}

# The number of individuals, from the first input that tells it.
.fit_m <- function(f) {
  for (a in c("U0", "Ic", "S0")) {
    x <- f[[a]]
    if (is.null(x) || is.function(x)) next
    if (is.matrix(x)) return(nrow(x))
    if (a == "U0" || length(x) > 1L) return(length(x))
  }
  x <- f$Anc
  if (!is.null(x) && !is.function(x) && length(dim(x)) >= 2L) return(dim(x)[1L])
  W <- f$W
  if (is.matrix(W) || inherits(W, "Matrix")) return(nrow(W))
  if (is.list(W) && length(W) == 2L)
    return(if (is.matrix(W[[1L]])) ncol(W[[1L]]) else length(W[[1L]]))
  .bad("U0", "is drawn by a function, but no other input tells the number of individuals: give 'Ic' or 'W' per individual")
}

# The repetitions the inputs fix, NULL when none does.
.fit_k <- function(f) {
  if (!is.null(f$k)) return(.fit_count(f$k, "k"))
  for (a in c("U0", "Ic", "S0")) {
    x <- f[[a]]
    if (!is.function(x) && is.matrix(x)) return(ncol(x))
  }
  x <- f$Anc
  if (!is.function(x) && length(dim(x)) == 3L) return(dim(x)[2L])
  NULL
}

# U0, Ic and S0 as functions draw the input once: f(m, k, steps). Anc as a
# function is what simulate_population() takes, a function of the step;
# the draw's form is refused there, saying how to draw anchors once.
.fit_function_form <- function(f, arg) {
  a <- names(formals(args(f)))
  takes <- if (length(a)) sprintf("(%s)", paste(a, collapse = ", ")) else "no argument"
  drawn <- all(c("m", "k", "steps") %in% a)
  if (arg != "Anc") {
    if (!drawn && !"..." %in% a)
      .bad(arg, "as a function must draw it once, function(m, k, steps) (the numbers of individuals, repetitions and steps); this one takes %s",
           takes)
  } else if (!length(a)) {
    .bad("Anc", "must be a function of one argument, the step; it takes none")
  } else if (drawn) {
    .bad("Anc", "as a function is a function of the step, as simulate_population() takes it, called for every step of every evaluation from the same random number state; this one takes %s, as a draw of U0, Ic or S0: draw the anchors beforehand and give the m x steps matrix or the m x k x steps array, or give a function of the step",
         takes)
  }
}

# The fixed inputs with U0, Ic and S0 given as functions drawn once: the
# inputs every evaluation runs on. Anchors from a function of the step stay
# a function: each run calls it, from the same random number state (see
# .sweep_prepare()).
.fit_inputs <- function(f, steps, repetitions) {
  fns <- Filter(function(a) is.function(f[[a]]), c("U0", "Ic", "Anc", "S0"))
  for (a in fns) .fit_function_form(f[[a]], a)
  gen <- setdiff(fns, "Anc")
  k <- .fit_k(f)
  if (is.null(k)) {
    k <- as.integer(repetitions)
    f$k <- k
  }
  if (length(gen)) {
    m <- .fit_m(f)
    for (a in gen) f[[a]] <- f[[a]](m = m, k = k, steps = steps)
  }
  f
}

# An observed share lies in [0, 1], give or take the noise of a
# measurement; a value far beyond (a number of individuals given as a
# share, say) is a curve of another kind.
.fit_observed_range <- function(observed, cumfit) {
  if (!cumfit) return(invisible())
  bad <- which(observed < -0.5 | observed > 1.5)
  if (length(bad))
    .bad("observed", "is the cumulative share switched (cumfit = TRUE), but step %d is %s, far outside [0, 1] (for the number switched per step, set cumfit = FALSE)",
         bad[1L], .num_text(observed[bad[1L]]))
}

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
# keeps count of the evaluations and the best curve seen.
.fit_evaluator <- function(ctx) {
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
# curve of each run (a round of one set runs here, on `threads`). Returns function(sets) giving one curve a column.
.fit_sweep <- function(fixed, first, threads, cl, default_thr, cumfit) {
  sw <- do.call(.sweep_prepare, c(list(sets = first), fixed,
                                  list(threads = threads, progress = FALSE, cl = cl,
                                       default_thr = default_thr)))
  sw$shared$reduce <- .fit_reduce
  sw$shared$cumfit <- cumfit
  here <- sw
  here$cl <- NULL
  list(workers = .n_workers(sw$cl), m = sw$m, k = sw$k, curves = function(sets) {
    # a round of one set gains nothing from the workers: it runs here
    runs <- tryCatch(.sweep_runs(if (nrow(sets) == 1L) here else sw, .sweep_complete(sw, .sweep_sets(sets))),
                     error = .fit_run_error)
    vapply(runs, identity, numeric(sw$steps))
  })
}

# A run's error, raised as the run raised it: the sets of a round are the
# fit's own, and a user knows no set by its number.
.fit_run_error <- function(e) {
  if (!is.null(e$set)) e$message <- sub("^set [0-9]+: ", "", conditionMessage(e))
  stop(e)
}

.fit_reduce <- function(run, shared) .fit_curve(run, shared$cumfit)

fit_population <- function(observed, start, lower, upper, ..., loss = NULL,
                           method = c("Nelder-Mead", "L-BFGS-B"), coarse = 0L,
                           tolerance = NULL, xtol = 1e-4, maxeval = 500L,
                           profile = 15L, cumfit = NULL,
                           threads = default_threads(), cl = NULL) {
  opts <- .fit_options()
  method <- .choice(method, "method")
  observed <- .fit_observed(observed)
  b <- .fit_bounds(start, lower, upper)
  cumfit <- if (is.null(cumfit)) isTRUE(opts$cumfit) else .flag(cumfit, "cumfit")
  .fit_observed_range(observed, cumfit)
  if (!is.null(loss) && !is.function(loss))
    .bad("loss", "must be NULL (the sum of squared differences) or a function(observed, fitted)")
  coarse <- .fit_count(coarse, "coarse", min = 0L)
  if (coarse == 1L) .bad("coarse", "must be 0 (no coarse sweep) or at least 2 points per parameter")
  if (as.double(coarse)^length(b$names) > 1e4)
    .bad("coarse", "gives %.0f sets for %d parameters; keep the grid below 10000", as.double(coarse)^length(b$names),
         length(b$names))
  profile <- .fit_count(profile, "profile", min = 0L)
  if (profile == 1L) .bad("profile", "must be 0 (no profiles) or at least 2 points per parameter")
  maxeval <- .fit_count(maxeval, "maxeval")
  xtol <- .in_range(xtol, "xtol", 0, 1, what = "a number in (0, 1]")
  if (xtol == 0) .bad("xtol", "must be a number in (0, 1]")
  if (!is.null(tolerance)) tolerance <- .in_range(tolerance, "tolerance", 0, finite = TRUE,
                                                  what = "NULL or a single finite number of at least 0")

  fixed <- list(...)
  nm <- names(fixed)
  if (length(fixed) && (is.null(nm) || any(!nzchar(nm))))
    .bad("...", "must be named arguments of simulate_population()")
  bad <- setdiff(nm, .fit_fixed_names)
  if (length(bad))
    .bad(bad[1L], "is not an input a fit holds fixed; those are %s", paste(.fit_fixed_names, collapse = ", "))
  for (p in intersect(c("threshold", "G"), b$names))
    if (p %in% nm) .bad(p, "is fitted; leave it out of the fixed arguments")
  for (r in c("Ra", "Rb", "Rc"))
    if (r %in% nm && all(paste0(r, 1:2) %in% b$names))
      .bad(r, "is fitted (%s1 and %s2); leave it out of the fixed arguments", r, r)
  for (a in c("U0", "Ic"))
    if (!a %in% nm) .bad(a, "is missing: give it among the fixed arguments (or a function that draws it)")
  if (!"threshold" %in% c(nm, b$names))
    .bad("threshold", "is missing: give it among the fixed arguments, or fit it")
  for (r in c("Ra", "Rb", "Rc"))
    if (!r %in% nm && !all(paste0(r, 1:2) %in% b$names))
      .bad(r, "is missing: give it among the fixed arguments, or fit both %s1 and %s2", r, r)
  steps <- length(observed)
  if (!is.null(fixed$steps) && !identical(.fit_count(fixed$steps, "steps"), steps))
    .bad("steps", "is %s, but 'observed' has %d values (one per step)", .num_text(fixed$steps), steps)
  fixed$steps <- steps
  fixed <- .fit_inputs(fixed, steps, opts$fit_repetitions)

  lossf <- if (is.null(loss)) .fit_sse else loss
  first <- as.data.frame(as.list(stats::setNames(b$start, b$names)))
  sw <- .fit_sweep(fixed, first, threads, cl, missing(threads), cumfit)
  ctx <- list(names = b$names, observed = observed, loss = lossf, curves = sw$curves)
  ev <- .fit_evaluator(ctx)
  trace <- as.integer(opts$tracefit)
  say <- function(...) if (trace >= 1L) cat(sprintf(...), "\n", sep = "")
  show <- function(x) paste(sprintf("%s = %s", b$names, format(x, digits = 6)), collapse = ", ")

  # the loss at the start, and the coarse sweep's best point
  first <- ev$full(rbind(b$start))
  start_value <- first$loss
  m <- NULL
  x0 <- b$start
  if (coarse >= 2L) {
    axes <- lapply(seq_along(b$names), function(j)
      b$lower[j] + (seq_len(coarse) - 0.5) / coarse * (b$upper[j] - b$lower[j]))
    grid <- as.matrix(expand.grid(axes, KEEP.OUT.ATTRS = FALSE))
    gl <- ev$eval(grid)
    if (min(gl) < start_value) x0 <- grid[which.min(gl), ]
    say("fit: coarse sweep of %d sets, best loss %s at %s", nrow(grid), format(min(gl)), show(x0))
  }
  say("fit: start at %s, loss %s", show(x0), format(min(start_value, ev$state$best)))

  width <- b$upper - b$lower
  to_x <- function(z) b$lower + z * width
  to_z <- function(x) (x - b$lower) / width
  zfun <- function(Z) {
    Z <- matrix(Z, ncol = length(width))
    ev$eval(rep(b$lower, each = nrow(Z)) + Z * rep(width, each = nrow(Z)))
  }
  n_obs <- sum(!is.na(observed))
  tol_at <- function(value) if (!is.null(tolerance)) tolerance else if (is.null(loss)) {
    unit <- if (cumfit) 1 / max(1L, sw$m) else 1
    np <- n_obs - length(b$names)
    max(if (np > 0L) value * stats::qf(0.95, 1, np) / np else 0, n_obs * unit^2)
  } else 0.05 * abs(value)
  # the optimiser, then the profiles; a profile point below the optimum
  # (a local minimum was found) starts the optimiser again, twice at most
  prof_evals <- 0L
  restarts <- 0L
  repeat {
    opt <- switch(method,
      "Nelder-Mead" = .fit_nelder_mead(to_z(x0), zfun, xtol = xtol,
                                       maxeval = maxeval - (ev$state$n - prof_evals),
                                       say = function(it, f, z) say("fit: round %d, %d evaluations, loss %s at %s",
                                                                    it, ev$state$n - prof_evals, format(f),
                                                                    show(to_x(z)))),
      "L-BFGS-B" = .fit_lbfgsb(to_z(x0), zfun, opts, maxeval - (ev$state$n - prof_evals)))
    est <- stats::setNames(to_x(opt$z), b$names)
    value <- opt$value
    say("fit: %s ended after %d evaluations (%s): loss %s at %s", method, ev$state$n - prof_evals,
        opt$message, format(value), show(est))
    tol <- tol_at(value)
    if (profile < 2L) { prof <- NULL; break }
    n0 <- ev$state$n
    prof <- .fit_profiles(est, value, tol, b, ev, profile)
    prof_evals <- prof_evals + ev$state$n - n0
    say("fit: profiles of %d evaluations; loss within %s of the optimum", ev$state$n - n0, format(tol))
    if (prof$lowest >= value || restarts >= 2L || ev$state$n - prof_evals >= maxeval) break
    restarts <- restarts + 1L
    x0 <- prof$best
    say("fit: a profile point has a lower loss, %s at %s; starting again from it", format(prof$lowest), show(x0))
  }
  # the fitted curve, from the evaluation at the estimate
  fitted <- if (identical(unname(est), unname(ev$state$at))) ev$state$curve else
    ev$full(rbind(est))$curves[, 1L]
  ranges <- if (is.null(prof)) NULL else prof$ranges
  flat <- if (is.null(prof)) character(0) else
    b$names[(ranges$upper - ranges$lower) > 0.1 * width | ranges$lower <= b$lower | ranges$upper >= b$upper]
  fit_evals <- ev$state$n - prof_evals
  structure(list(coefficients = est, value = value, start = stats::setNames(b$start, b$names),
                 start_value = start_value, lower = stats::setNames(b$lower, b$names),
                 upper = stats::setNames(b$upper, b$names),
                 curve = data.frame(step = seq_len(steps), observed = observed, fitted = fitted),
                 evaluations = fit_evals, profile_evaluations = prof_evals, restarts = restarts,
                 rounds = ev$state$rounds, method = method, convergence = opt$convergence,
                 message = opt$message, ranges = ranges, tolerance = tol, poorly_identified = flat,
                 profiles = if (is.null(prof)) NULL else prof$profiles,
                 better_in_profile = !is.null(prof) && prof$lowest < value,
                 cumfit = cumfit, loss = if (is.null(loss)) "sum of squared differences" else "given",
                 m = sw$m, k = sw$k, workers = sw$workers, steps = steps, call = .compact_call(match.call())),
            class = "morvelan_fit")
}

# Nelder-Mead in [0, 1]^p (a point outside is moved onto the bounds). The
# first simplex and every shrink are one round each; a reflection and the
# expansion or contraction it calls for are taken one at a time, as the
# method decides on them. Ends when the simplex is within xtol in every
# coordinate, or after maxeval evaluations.
.fit_nelder_mead <- function(z0, f, xtol, maxeval, step = 0.1, say) {
  p <- length(z0)
  clip <- function(z) pmin(pmax(z, 0), 1)
  S <- matrix(z0, p + 1L, p, byrow = TRUE)
  for (j in seq_len(p)) S[j + 1L, j] <- if (z0[j] + step <= 1) z0[j] + step else z0[j] - step
  fv <- f(S)
  ne <- p + 1L
  it <- 0L
  repeat {
    o <- order(fv)
    S <- S[o, , drop = FALSE]
    fv <- fv[o]
    diam <- max(abs(S[-1L, , drop = FALSE] - rep(S[1L, ], each = p)))
    if (diam <= xtol) { conv <- 0L; msg <- "converged"; break }
    if (ne >= maxeval) { conv <- 1L; msg <- "evaluation limit reached"; break }
    it <- it + 1L
    say(it, fv[1L], S[1L, ])
    c0 <- colMeans(S[-(p + 1L), , drop = FALSE])
    d <- c0 - S[p + 1L, ]
    one <- function(z) { ne <<- ne + 1L; f(rbind(z)) }
    zr <- clip(c0 + d)
    fr <- one(zr)
    shrink <- FALSE
    if (fr < fv[1L]) {
      ze <- clip(c0 + 2 * d)
      fe <- one(ze)
      if (fe < fr) { S[p + 1L, ] <- ze; fv[p + 1L] <- fe } else { S[p + 1L, ] <- zr; fv[p + 1L] <- fr }
    } else if (fr < fv[p]) {
      S[p + 1L, ] <- zr; fv[p + 1L] <- fr
    } else if (fr < fv[p + 1L]) {
      zo <- clip(c0 + 0.5 * d)
      fo <- one(zo)
      if (fo <= fr) { S[p + 1L, ] <- zo; fv[p + 1L] <- fo } else shrink <- TRUE
    } else {
      zi <- clip(c0 - 0.5 * d)
      fi <- one(zi)
      if (fi < fv[p + 1L]) { S[p + 1L, ] <- zi; fv[p + 1L] <- fi } else shrink <- TRUE
    }
    if (shrink) {
      S[-1L, ] <- rep(S[1L, ], each = p) + 0.5 * (S[-1L, , drop = FALSE] - rep(S[1L, ], each = p))
      fv[-1L] <- f(S[-1L, , drop = FALSE])
      ne <- ne + p
    }
  }
  list(z = S[1L, ], value = fv[1L], convergence = conv, message = msg, iterations = it)
}

# L-BFGS-B of optim() in [0, 1]^p, its tolerances and trace from the
# options. The gradient is a central difference over 1 % of each
# parameter's range (one-sided at a bound), wide enough to see across the
# steps of the loss; its 2p points are one round.
.fit_lbfgsb <- function(z0, f, opts, maxeval, h = 0.01) {
  p <- length(z0)
  seen <- new.env(parent = emptyenv())
  key <- function(z) paste(sprintf("%a", z), collapse = " ")
  fn <- function(z) {
    k <- key(z)
    if (is.null(seen[[k]])) seen[[k]] <- f(rbind(z))
    seen[[k]]
  }
  gr <- function(z) {
    up <- pmin(z + h, 1)
    dn <- pmax(z - h, 0)
    Z <- matrix(z, 2L * p, p, byrow = TRUE)
    Z[cbind(seq_len(p), seq_len(p))] <- up
    Z[cbind(p + seq_len(p), seq_len(p))] <- dn
    v <- f(Z)
    (v[seq_len(p)] - v[p + seq_len(p)]) / (up - dn)
  }
  o <- stats::optim(z0, fn, gr, method = "L-BFGS-B", lower = 0, upper = 1,
                    control = list(factr = opts$factr, pgtol = opts$pgtol,
                                   trace = as.integer(opts$tracefit), REPORT = 1L,
                                   maxit = max(1L, maxeval %/% (2L * p + 1L))))
  list(z = o$par, value = o$value, convergence = o$convergence,
       message = if (is.null(o$message)) "converged" else o$message)
}

# Profiles: each parameter over a grid from its lower to its upper bound,
# the others at their estimates, all in one round; then the edges of each
# range (where the loss leaves value + tol) halved in rounds of all edges
# at once. A range is the stretch around the estimate that stays within.
.fit_profiles <- function(est, value, tol, b, ev, points, halvings = 7L) {
  p <- length(est)
  grids <- lapply(seq_len(p), function(j) sort(unique(c(seq(b$lower[j], b$upper[j], length.out = points), est[j]))))
  X <- do.call(rbind, lapply(seq_len(p), function(j) {
    M <- matrix(est, length(grids[[j]]), p, byrow = TRUE)
    M[, j] <- grids[[j]]
    M
  }))
  lv <- ev$eval(X)
  best <- list(x = X[which.min(lv), ], loss = min(lv))
  owner <- rep(seq_len(p), lengths(grids))
  profiles <- lapply(seq_len(p), function(j) data.frame(value = grids[[j]], loss = lv[owner == j]))
  names(profiles) <- b$names
  inside <- function(l) l <= value + tol
  # per edge: the last point within and the first beyond (NA at a bound)
  edges <- list()
  for (j in seq_len(p)) {
    g <- grids[[j]]
    l <- profiles[[j]]$loss
    at <- match(est[j], g)
    for (side in c(-1L, 1L)) {
      i <- at
      while (i + side >= 1L && i + side <= length(g) && inside(l[i + side])) i <- i + side
      out <- i + side
      edges[[length(edges) + 1L]] <- list(j = j, side = side, inn = g[i],
                                          out = if (out >= 1L && out <= length(g)) g[out] else NA_real_)
    }
  }
  for (h in seq_len(halvings)) {
    open <- which(vapply(edges, function(e) !is.na(e$out), NA))
    if (!length(open)) break
    mid <- vapply(edges[open], function(e) (e$inn + e$out) / 2, 0)
    M <- matrix(est, length(open), p, byrow = TRUE)
    M[cbind(seq_along(open), vapply(edges[open], `[[`, 0L, "j"))] <- mid
    lm <- ev$eval(M)
    if (min(lm) < best$loss) best <- list(x = M[which.min(lm), ], loss = min(lm))
    for (q in seq_along(open)) {
      e <- edges[[open[q]]]
      if (inside(lm[q])) e$inn <- mid[q] else e$out <- mid[q]
      edges[[open[q]]] <- e
      j <- e$j
      profiles[[j]] <- rbind(profiles[[j]], data.frame(value = mid[q], loss = lm[q]))
    }
  }
  edge <- function(e) if (is.na(e$out)) e$inn else (e$inn + e$out) / 2
  lo <- vapply(seq_len(p), function(j) edge(edges[[2L * j - 1L]]), 0)
  hi <- vapply(seq_len(p), function(j) edge(edges[[2L * j]]), 0)
  profiles <- lapply(profiles, function(d) d[order(d$value), , drop = FALSE])
  list(ranges = data.frame(parameter = b$names, lower = lo, upper = hi),
       profiles = profiles, lowest = best$loss, best = best$x)
}

coef.morvelan_fit <- function(object, ...) object$coefficients

print.morvelan_fit <- function(x, digits = 5L, ...) {
  cat(sprintf("morvelan fit of %d parameter%s to the %s over %d steps (%d observed)\n",
              length(x$coefficients), if (length(x$coefficients) == 1L) "" else "s",
              if (x$cumfit) "cumulative share switched" else "number switched per step",
              x$steps, sum(!is.na(x$curve$observed))))
  cat(sprintf("%d individuals, %d repetitions%s; %s, %d evaluations%s: %s\n", x$m, x$k,
              if (x$workers > 0L) sprintf(", on %d workers", x$workers) else "", x$method,
              x$evaluations, if (x$profile_evaluations > 0L) sprintf(" (and %d for the profiles)", x$profile_evaluations) else "",
              x$message))
  tab <- data.frame(estimate = format(x$coefficients, digits = digits),
                    start = format(x$start, digits = digits),
                    bounds = sprintf("[%s, %s]", format(x$lower, digits = digits), format(x$upper, digits = digits)),
                    row.names = names(x$coefficients), check.names = FALSE)
  if (!is.null(x$ranges)) {
    tab$range <- sprintf("%s to %s", format(x$ranges$lower, digits = digits), format(x$ranges$upper, digits = digits))
    tab$` ` <- ifelse(names(x$coefficients) %in% x$poorly_identified, "poorly identified", "")
  }
  print(tab)
  if (isTRUE(x$restarts > 0L))
    cat(sprintf("started again %s from a lower point of a profile\n",
                if (x$restarts == 1L) "once" else sprintf("%d times", x$restarts)))
  cat(sprintf("loss %s (at the start %s)\n", format(x$value, digits = digits), format(x$start_value, digits = digits)))
  if (!is.null(x$ranges))
    cat(sprintf("range: where the loss stays within %s of the optimum, the others at their estimates\n",
                format(x$tolerance, digits = 3)))
  if (length(x$poorly_identified))
    cat(sprintf("poorly identified (the loss is flat over a wide range): %s\n",
                paste(x$poorly_identified, collapse = ", ")))
  if (isTRUE(x$better_in_profile))
    cat("a profile point has a lower loss than the estimate: the fit found a local minimum; try a coarse sweep\n")
  invisible(x)
}

summary.morvelan_fit <- function(object, ...) {
  d <- object$curve
  ok <- !is.na(d$observed)
  tab <- data.frame(estimate = object$coefficients, start = object$start,
                    lower = object$lower, upper = object$upper)
  if (!is.null(object$ranges)) {
    tab$range_lower <- object$ranges$lower
    tab$range_upper <- object$ranges$upper
    tab$poorly_identified <- rownames(tab) %in% object$poorly_identified
  }
  structure(list(fit = object, table = tab,
                 rms = sqrt(mean((d$observed[ok] - d$fitted[ok])^2)),
                 largest = max(abs(d$observed[ok] - d$fitted[ok]))),
            class = "summary.morvelan_fit")
}

print.summary.morvelan_fit <- function(x, ...) {
  f <- x$fit
  cat(sprintf("morvelan fit: %s, %d evaluations (and %d for the profiles) in %d rounds; %s\n",
              f$method, f$evaluations, f$profile_evaluations, f$rounds, f$message))
  cat(sprintf("%d individuals, %d repetitions, %d steps; loss: %s\n\n", f$m, f$k, f$steps, f$loss))
  print(x$table, digits = 5L)
  cat(sprintf("\nloss %s at the estimate, %s at the start\n", format(f$value, digits = 5L),
              format(f$start_value, digits = 5L)))
  cat(sprintf("observed against fitted curve: root mean square difference %s, largest %s\n",
              format(x$rms, digits = 3L), format(x$largest, digits = 3L)))
  if (!is.null(f$ranges))
    cat(sprintf("ranges: the loss within %s of the optimum\n", format(f$tolerance, digits = 3L)))
  invisible(x)
}

# The observed curve against the fitted one; then the profile of each
# parameter with its range.
plot.morvelan_fit <- function(x, which = c("curve", "profiles"), col = "steelblue", ...) {
  which <- match.arg(which, several.ok = TRUE)
  panels <- ("curve" %in% which) + if ("profiles" %in% which) length(x$profiles) else 0L
  if (panels > 1L) {
    old <- graphics::par(mfrow = c((panels + 1L) %/% 2L, 2L))
    on.exit(graphics::par(old))
  }
  if ("curve" %in% which) {
    d <- x$curve
    graphics::plot(d$step, d$observed, pch = 1, xlab = "step",
                   ylab = if (x$cumfit) "share switched" else "switched per step",
                   ylim = range(c(d$observed, d$fitted), na.rm = TRUE), main = "observed and fitted", ...)
    graphics::lines(d$step, d$fitted, col = col, lwd = 2)
    graphics::legend("topleft", bty = "n", pch = c(1, NA), lwd = c(NA, 2), col = c("black", col),
                     legend = c("observed", "fitted"))
  }
  if ("profiles" %in% which) for (p in names(x$profiles)) {
    d <- x$profiles[[p]]
    r <- x$ranges[x$ranges$parameter == p, ]
    # a log scale shows the neighbourhood of the optimum, unless a loss is 0
    logy <- all(d$loss > 0)
    graphics::plot(d$value, d$loss, type = "o", pch = 20, col = col, xlab = p,
                   ylab = if (logy) "loss (log scale)" else "loss", log = if (logy) "y" else "",
                   main = sprintf("profile of %s%s", p, if (p %in% x$poorly_identified) " (flat)" else ""), ...)
    graphics::abline(h = x$value + x$tolerance, lty = 2)
    graphics::abline(v = c(r$lower, r$upper), lty = 3)
    graphics::points(x$coefficients[[p]], x$value, pch = 19)
  }
  invisible(x)
}
