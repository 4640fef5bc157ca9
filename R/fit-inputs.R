# The inputs of a fit, checked: the parameters to fit with their bounds,
# the observed curve, and simulate_population()'s arguments held fixed
# (inputs given as functions drawn once).

# The parameters a fit may vary: the columns of a sweep's table of single
# numbers (a rate pair as its two rates).
.fit_names <- function() c(.sweep_scalars, paste0(rep(.sweep_rates, each = 2L), 1:2))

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

# The arguments of simulate_population() held fixed, checked against the
# parameters fitted (b) and the observed curve; `steps` is the curve's
# length. Inputs given as functions are drawn here, once.
.fit_fixed <- function(fixed, b, steps, repetitions) {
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
  if (!is.null(fixed$steps) && !identical(.fit_count(fixed$steps, "steps"), steps))
    .bad("steps", "is %s, but 'observed' has %d values (one per step)", .num_text(fixed$steps), steps)
  fixed$steps <- steps
  .fit_inputs(fixed, steps, repetitions)
}

# The settings of the search and of the ranges, checked.
.fit_controls <- function(loss, coarse, tolerance, xtol, maxeval, profile, n_par) {
  if (!is.null(loss) && !is.function(loss))
    .bad("loss", "must be NULL (the sum of squared differences) or a function(observed, fitted)")
  coarse <- .fit_count(coarse, "coarse", min = 0L)
  if (coarse == 1L) .bad("coarse", "must be 0 (no coarse sweep) or at least 2 points per parameter")
  if (as.double(coarse)^n_par > 1e4)
    .bad("coarse", "gives %.0f sets for %d parameters; keep the grid below 10000", as.double(coarse)^n_par,
         n_par)
  profile <- .fit_count(profile, "profile", min = 0L)
  if (profile == 1L) .bad("profile", "must be 0 (no profiles) or at least 2 points per parameter")
  maxeval <- .fit_count(maxeval, "maxeval")
  xtol <- .in_range(xtol, "xtol", 0, 1, what = "a number in (0, 1]")
  if (xtol == 0) .bad("xtol", "must be a number in (0, 1]")
  if (!is.null(tolerance)) tolerance <- .in_range(tolerance, "tolerance", 0, finite = TRUE,
                                                  what = "NULL or a single finite number of at least 0")
  list(loss = loss, coarse = coarse, tolerance = tolerance, xtol = xtol, maxeval = maxeval,
       profile = profile)
}
