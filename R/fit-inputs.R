# The inputs of a fit, checked: the parameters to fit with their bounds,
# the observed curve, and simulate_population()'s arguments held fixed
# (inputs given as functions drawn once).

# The parameters a fit may vary: the columns of a sweep's table of single
# numbers (a rate pair as its two rates).
.fit_names <- function() c(.sweep_scalars, paste0(rep(.sweep_rates, each = 2L), 1:2))

# What may be held fixed: simulate_population()'s inputs and its two flags.
.fit_fixed_names <- c("U0", "Ic", "W", "G", "Anc", "threshold", "Ra", "Rb", "Rc",
                      "steps", "S0", "k", "record", "check_na", "sparse")

# A count of at least 0 or 1: the one rule of counts (the explorer calls it
# by this name).
.fit_count <- function(x, arg, min = 1L) .check_count(x, arg, min)

# A count of at least 2 (points of a grid, histories of a resampling).
.fit_count2 <- function(x, arg) {
  n <- .check_count(x, arg)
  if (n < 2L) .bad(arg, "must be a whole number of at least 2")
  n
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
           paste(.fit_names(), collapse = ", "))
    unknown <- setdiff(names(x), .fit_names())
    if (length(unknown))
      .bad(arg, "names \"%s\", which is not a parameter a fit may vary; those are %s",
           unknown[1L], paste(.fit_names(), collapse = ", "))
    dup <- names(x)[duplicated(names(x))]
    if (length(dup)) .bad(arg, "names \"%s\" twice", dup[1L])
    bad <- which(!is.finite(x))
    if (length(bad)) .bad(arg, "must be finite; \"%s\" is %s", names(x)[bad[1L]], format(x[bad[1L]]))
    x
  }
  for (a in c("start", "lower", "upper"))
    if (eval(call("missing", as.name(a))))
      .bad(a, "is missing: the search needs start, lower and upper, named numeric vectors of the parameters to fit (%s)",
           paste(.fit_names(), collapse = ", "))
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

# The observed curve as a matrix, one column per observed history (a
# vector is one history).
.fit_observed <- function(observed) {
  # a time series is its values, one a step (several series, a column each)
  if (stats::is.ts(observed)) {
    observed <- unclass(observed)
    attr(observed, "tsp") <- NULL
  }
  one <- is.null(dim(observed)) || length(dim(observed)) == 1L
  if (!is.numeric(observed) && !(is.logical(observed) && all(is.na(observed))) || is.object(observed) ||
      !one && length(dim(observed)) != 2L || !length(observed))
    .bad("observed", "must be a numeric vector, one value per step (NA for a step not observed), or a matrix of one column per observed curve")
  d <- if (one) c(length(observed), 1L) else dim(observed)
  observed <- matrix(as.double(observed), d[1L], d[2L])
  for (j in seq_len(ncol(observed)))
    if (all(is.na(observed[, j])))
      .bad("observed", "has no observed step%s: every value is NA", if (one) "" else sprintf(" in column %d", j))
  bad <- which(is.nan(observed) | is.infinite(observed))
  if (length(bad)) {
    at <- if (one) sprintf("step %d", bad[1L]) else
      sprintf("step %d of column %d", (bad[1L] - 1L) %% d[1L] + 1L, (bad[1L] - 1L) %/% d[1L] + 1L)
    .bad("observed", "must be finite or NA; %s is %s", at, format(observed[bad[1L]]))
  }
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
  if (!is.null(f$k)) return(.check_count(f$k, "k"))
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
# share, say) is a curve of another kind. A cumulative share does not fall
# (beyond noise: not by more than half its range and a tenth of the
# population); per-step values that are shares (all within [0, 1], not
# whole numbers) cannot add up to more than 1.
.fit_observed_range <- function(observed, cumfit) {
  where <- function(j) if (ncol(observed) > 1L) sprintf(" in column %d", j) else ""
  if (!cumfit) {
    for (j in seq_len(ncol(observed))) {
      o <- observed[!is.na(observed[, j]), j]
      if (all(o >= 0 & o <= 1) && any(o != round(o)) && sum(o) > 1)
        .bad("observed", "is the number switched in each step (cumfit = FALSE), but its values%s are shares that add up to %s, more than the whole population: for the cumulative share switched, set cumfit = TRUE",
             where(j), .num_text(sum(o)))
    }
    return(invisible())
  }
  bad <- which(observed < -0.5 | observed > 1.5)
  if (length(bad)) {
    step <- (bad[1L] - 1L) %% nrow(observed) + 1L
    .bad("observed", "is the cumulative share switched (cumfit = TRUE), but step %d%s is %s, far outside [0, 1] (for the number switched per step, set cumfit = FALSE)",
         step, where((bad[1L] - 1L) %/% nrow(observed) + 1L), .num_text(observed[bad[1L]]))
  }
  for (j in seq_len(ncol(observed))) {
    o <- observed[, j]
    ok <- which(!is.na(o))
    top <- cummax(o[ok])
    drop <- top - o[ok]
    i <- which.max(drop)
    if (length(i) && drop[i] > 0.1 && drop[i] > 0.5 * (max(o[ok]) - min(o[ok])))
      .bad("observed", "is the cumulative share switched (cumfit = TRUE), which cannot fall, but%s it falls from %s to %s at step %d (for the number switched per step, set cumfit = FALSE)",
           where(j), .num_text(top[i]), .num_text(o[ok][i]), ok[i])
  }
}

# A loss of one's own takes the two curves, observed and fitted.
.fit_loss_form <- function(loss) {
  if (is.null(loss)) return(invisible())
  if (!is.function(loss))
    .bad("loss", "must be NULL (the sum of squared differences) or a function(observed, fitted)")
  f <- formals(args(loss))
  a <- names(f)
  if ("..." %in% a) return(invisible())
  needed <- a[vapply(f, function(x) identical(x, quote(expr = )), NA)]
  if (length(a) < 2L || length(needed) > 2L)
    .bad("loss", "must be a function of two arguments, function(observed, fitted); this one takes %s",
         if (length(a)) sprintf("(%s)", paste(a, collapse = ", ")) else "no argument")
}

# Anchors as a matrix (m x steps) or an array (m x k x steps) hold so many
# steps, which the observed curve's length must match (the steps come from
# it, so a refusal names it as well as the anchors).
.fit_anchor_steps <- function(Anc, steps) {
  if (is.function(Anc) || is.null(dim(Anc))) return(invisible())
  d <- dim(Anc)
  have <- d[length(d)]
  if (length(d) %in% 2:3 && have > 1L && have < steps)
    .bad("observed", "has %d values (one per step), but 'Anc' holds anchors for %d steps: give anchors for every observed step, or a shorter curve",
         steps, have)
  if (length(d) %in% 2:3 && have > steps)
    .bad("observed", "has %d values (one per step), but 'Anc' holds anchors for %d steps: give the anchors of the observed steps only, or a curve of %d steps with NA where a step was not observed",
         steps, have, have)
}

# The arguments of simulate_population() held fixed, checked against the
# parameters fitted (b) and the observed curve; `steps` is the curve's
# length. Inputs given as functions are checked for their form here, and
# drawn by .fit_inputs().
.fit_fixed <- function(fixed, b, steps) {
  nm <- names(fixed)
  if (length(fixed) && (is.null(nm) || any(!nzchar(nm))))
    .bad("...", "must be named arguments of simulate_population()")
  bad <- setdiff(nm, .fit_fixed_names)
  if (length(bad))
    .bad(bad[1L], "is not an input a fit holds fixed; those are %s", paste(.fit_fixed_names, collapse = ", "))
  for (p in intersect(.sweep_scalars, b$names))
    if (p %in% nm) .bad(p, "is fitted; leave it out of the fixed arguments")
  for (r in .sweep_rates)
    if (r %in% nm && all(paste0(r, 1:2) %in% b$names))
      .bad(r, "is fitted (%s1 and %s2); leave it out of the fixed arguments", r, r)
  for (a in c("U0", "Ic"))
    if (!a %in% nm) .bad(a, "is missing: give it among the fixed arguments (or a function that draws it)")
  if (!"threshold" %in% c(nm, b$names))
    .bad("threshold", "is missing: give it among the fixed arguments, or fit it")
  for (r in .sweep_rates)
    if (!r %in% nm && !all(paste0(r, 1:2) %in% b$names))
      .bad(r, "is missing: give it among the fixed arguments, or fit both %s1 and %s2", r, r)
  if (!is.null(fixed$steps) && !identical(as.integer(.check_one("steps", fixed$steps)$steps), steps))
    .bad("steps", "is %s, but 'observed' has %d values (one per step)", .num_text(fixed$steps), steps)
  fixed$steps <- steps
  .fit_anchor_steps(fixed$Anc, steps)
  for (a in Filter(function(a) is.function(fixed[[a]]), c("U0", "Ic", "Anc", "S0")))
    .fit_function_form(fixed[[a]], a)
  fixed
}

# The evaluations the search takes before it can stop, the least cap it
# can keep: the start, the coarse sweep and the optimiser's first round (a
# simplex, or a point and its gradient). The explorer asks for as many.
.fit_first_evals <- function(n_par, coarse = 0L, method = "Nelder-Mead")
  1 + (if (coarse >= 2L) as.double(coarse)^n_par else 0) +
    if (method == "Nelder-Mead") n_par + 1L else 2L * n_par + 1L

# The settings of the search and of the ranges, checked.
.fit_controls <- function(loss, coarse, tolerance, xtol, maxeval, profile, n_par, method) {
  .fit_loss_form(loss)
  coarse <- .check_count(coarse, "coarse", min = 0L)
  if (coarse == 1L) .bad("coarse", "must be 0 (no coarse sweep) or at least 2 points per parameter")
  if (as.double(coarse)^n_par > 1e4)
    .bad("coarse", "gives %.0f sets for %d parameters; keep the grid below 10000", as.double(coarse)^n_par,
         n_par)
  profile <- .check_count(profile, "profile", min = 0L)
  if (profile == 1L) .bad("profile", "must be 0 (no profiles) or at least 2 points per parameter")
  maxeval <- .check_count(maxeval, "maxeval")
  first <- .fit_first_evals(n_par, coarse, method)
  if (maxeval < first)
    .bad("maxeval", "is %d, but the search takes at least %.0f evaluations before it can stop: the start%s and %s; give at least that",
         maxeval, first, if (coarse >= 2L) sprintf(", the coarse sweep's %.0f sets", as.double(coarse)^n_par) else "",
         if (method == "Nelder-Mead") sprintf("the first simplex of %d points", n_par + 1L) else
           sprintf("a point and its gradient (%d points)", 2L * n_par + 1L))
  xtol <- .in_range(xtol, "xtol", 0, 1, what = "a number in (0, 1]")
  if (xtol == 0) .bad("xtol", "must be a number in (0, 1]")
  if (!is.null(tolerance)) tolerance <- .in_range(tolerance, "tolerance", 0, finite = TRUE,
                                                  what = "NULL or a single finite number of at least 0")
  list(loss = loss, coarse = coarse, tolerance = tolerance, xtol = xtol, maxeval = maxeval,
       profile = profile)
}

# Options of the package set through base R's options() are not read: the
# package's settings live in Corvenkit::ckoptions(). Said once a session
# for each such option, when a fit (which reads them) is called.
.noticed <- new.env(parent = emptyenv())
.option_notice <- function() {
  set <- grep("^morvelan\\.", names(options()), value = TRUE)
  for (o in setdiff(set, ls(.noticed, all.names = TRUE))) {
    assign(o, TRUE, envir = .noticed)
    warning(sprintf("option '%s' was set with options(), which the package does not read: its settings live in Corvenkit::ckoptions(); set it there, as in Corvenkit::ckoptions(%s = %s)",
                    o, o, paste(deparse(getOption(o)), collapse = " ")), call. = FALSE)
  }
}
