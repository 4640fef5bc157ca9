# The search of a fit: its start (the loss at `start`, a coarse sweep's
# best point), the optimiser in the box of the bounds scaled to [0, 1], and
# the rounds of optimiser and profiles (a profile point below the optimum
# starts the optimiser again).

# The trace of a fit at the options' level: a line per round.
.fit_say <- function(pb) {
  trace <- as.integer(pb$opts$tracefit)
  function(...) if (trace >= 1L) cat(sprintf(...), "\n", sep = "")
}

.fit_show <- function(pb, x) paste(sprintf("%s = %s", pb$names, format(x, digits = 6)), collapse = ", ")

# The loss at the start, and the point the optimiser starts from: the
# start, or a coarse sweep's best point where that is lower.
.fit_start <- function(pb, ev, say) {
  first <- ev$full(rbind(pb$start))
  start_value <- first$loss
  x0 <- pb$start
  if (pb$coarse >= 2L) {
    axes <- lapply(seq_along(pb$names), function(j)
      pb$lower[j] + (seq_len(pb$coarse) - 0.5) / pb$coarse * (pb$upper[j] - pb$lower[j]))
    grid <- as.matrix(expand.grid(axes, KEEP.OUT.ATTRS = FALSE))
    gl <- ev$eval(grid)
    if (min(gl) < start_value) x0 <- grid[which.min(gl), ]
    say("fit: coarse sweep of %d sets, best loss %s at %s", nrow(grid), format(min(gl)), .fit_show(pb, x0))
  }
  say("fit: start at %s, loss %s", .fit_show(pb, x0), format(min(start_value, ev$state$best)))
  list(x0 = x0, start_value = start_value)
}

# The tolerance of the ranges at an optimum `value`: the increase of an
# approximate 95 % profile interval, at least the loss of a curve one
# individual off at every observed step (m individuals); for a loss of
# one's own, 5 % of the optimum; or the tolerance given.
.fit_tolerance <- function(pb, value, m) {
  if (!is.null(pb$tolerance)) return(pb$tolerance)
  if (!is.null(pb$loss)) return(0.05 * abs(value))
  n_obs <- sum(!is.na(pb$observed))
  unit <- if (pb$cumfit) 1 / max(1L, m) else 1
  np <- n_obs - length(pb$names)
  max(if (np > 0L) value * stats::qf(0.95, 1, np) / np else 0, n_obs * unit^2)
}

# The whole search: the start, then rounds of the optimiser and the
# profiles, the optimiser taken again from a profile point lower than its
# optimum (twice at most, and while evaluations of the optimiser remain).
.fit_search <- function(pb, ev, m) {
  say <- .fit_say(pb)
  s <- .fit_start(pb, ev, say)
  x0 <- s$x0
  width <- pb$upper - pb$lower
  to_x <- function(z) pb$lower + z * width
  to_z <- function(x) (x - pb$lower) / width
  prof_evals <- 0L
  # the cap of the search: a round that would take it beyond maxeval is
  # not run; the optimiser then ends at the best point evaluated
  zfun <- function(Z) {
    Z <- matrix(Z, ncol = length(width))
    if (ev$state$n - prof_evals + nrow(Z) > pb$maxeval)
      stop(structure(class = c("morvelan_fit_cap", "condition"), list(message = "cap", call = NULL)))
    ev$eval(rep(pb$lower, each = nrow(Z)) + Z * rep(width, each = nrow(Z)))
  }
  capped <- function(c) list(x = ev$state$at, value = ev$state$best, convergence = 1L,
                             message = "evaluation limit reached")
  restarts <- 0L
  repeat {
    # the evaluations left, counted when the optimiser first asks (a
    # promise): after its first simplex
    opt <- tryCatch(switch(pb$method,
      "Nelder-Mead" = .fit_nelder_mead(to_z(x0), zfun, xtol = pb$xtol,
                                       maxeval = pb$maxeval - (ev$state$n - prof_evals),
                                       say = function(it, f, z) say("fit: round %d, %d evaluations, loss %s at %s",
                                                                    it, ev$state$n - prof_evals, format(f),
                                                                    .fit_show(pb, to_x(z)))),
      "L-BFGS-B" = .fit_lbfgsb(to_z(x0), zfun, pb$opts, pb$maxeval - (ev$state$n - prof_evals))),
      morvelan_fit_cap = capped)
    if (!is.null(ev$state$searched)) ev$state$searched()  # the fit's progress bar
    est <- stats::setNames(if (is.null(opt$x)) to_x(opt$z) else opt$x, pb$names)
    value <- opt$value
    say("fit: %s ended after %d evaluations (%s): loss %s at %s", pb$method, ev$state$n - prof_evals,
        opt$message, format(value), .fit_show(pb, est))
    # its curve, while the evaluations still keep it
    kept <- .fit_curve_kept(ev, unname(est))
    tol <- .fit_tolerance(pb, value, m)
    if (pb$profile < 2L) { prof <- NULL; break }
    n0 <- ev$state$n
    prof <- .fit_profiles(est, value, tol, pb, ev, pb$profile)
    prof_evals <- prof_evals + ev$state$n - n0
    say("fit: profiles of %d evaluations; loss within %s of the optimum", ev$state$n - n0, format(tol))
    if (prof$lowest >= value || restarts >= 2L || ev$state$n - prof_evals >= pb$maxeval) break
    restarts <- restarts + 1L
    x0 <- prof$best
    say("fit: a profile point has a lower loss, %s at %s; starting again from it", format(prof$lowest),
        .fit_show(pb, x0))
  }
  # the fitted curve, from the evaluation at the estimate (run again only
  # where it was not kept)
  fitted <- if (is.null(kept)) .fit_pick(ev$full(rbind(est))$curves, 1L) else kept
  # two parameters that trade off along a ridge of the loss
  ridges <- NULL
  if (!is.null(prof)) {
    n0 <- ev$state$n
    ridges <- .fit_ridges(est, value, prof$ranges, pb, ev)
    prof_evals <- prof_evals + ev$state$n - n0
  }
  list(est = est, value = value, fitted = fitted, start_value = s$start_value, opt = opt,
       tol = tol, prof = prof, prof_evals = prof_evals, restarts = restarts, ridges = ridges)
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

# The curve of the point x when the evaluations keep it: x is the best
# point so far or one of the same loss; else NULL.
.fit_curve_kept <- function(ev, x) {
  if (identical(x, unname(ev$state$at))) return(ev$state$curve)
  for (t in ev$state$ties) if (identical(x, unname(t$at))) return(t$curve)
  NULL
}
