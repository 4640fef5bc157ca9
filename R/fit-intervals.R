# Intervals of a fit from new histories: the observed curve is one history
# of the population, and its residuals against the mean curve are strongly
# autocorrelated, so intervals from them (as nls gives) are far too narrow.
# Instead, histories simulated at the estimate are fitted again on the
# fit's own inputs (a parametric bootstrap), and the spread of those
# estimates gives the intervals and the covariance.

# The fixed inputs `f` with the parameters `est` in place: a single rate
# sets its half of the pair, the other half from the fixed pair.
.fit_with_params <- function(f, est) {
  for (p in intersect(.sweep_scalars, names(est))) f[[p]] <- est[[p]]
  for (r in .sweep_rates) {
    h <- match(paste0(r, 1:2), names(est))
    if (all(is.na(h))) next
    pair <- if (is.null(f[[r]])) c(NA_real_, NA_real_) else rep_len(as.double(f[[r]]), 2L)
    pair[!is.na(h)] <- est[h[!is.na(h)]]
    f[[r]] <- pair
  }
  f
}

# One run at `est` on the inputs `f`: the curve of each repetition (the
# cumulative share switched, or the number switched in each step), one
# column each.
.fit_history_run <- function(f, est, pb, threads) {
  f <- .fit_with_params(f, est)
  r <- do.call(simulate_population, c(f, list(progress = FALSE, threads = threads)))
  if (pb$cumfit) .switched_share(r) else r$counts
}

# nsim new histories at the estimate for each observed curve (a list of
# steps x nsim matrices, the observed curve's unobserved steps NA). Inputs
# the fit drew from functions are drawn anew, in runs of the fit's
# repetitions, and nsim of their repetitions taken at random (anchors from
# a function of the step are drawn anew too; inputs given stay as given);
# where every input was given, the histories are repetitions of the fit's
# own inputs at the estimate, taken at random from its k repetitions (with
# replacement beyond k). Each observed curve takes its own. With `noise`,
# a cumulative curve's histories carry the noise of measurement its
# residuals show.
.fit_histories <- function(fit, nsim, threads, noise = TRUE) {
  pb <- fit$model$pb
  eng <- fit$model$eng
  est <- fit$coefficients
  drawn <- any(vapply(c("U0", "Ic", "Anc", "S0"), function(a) is.function(pb$fixed[[a]]), NA))
  lapply(seq_len(ncol(pb$obs)), function(j) {
    if (drawn) {
      H <- NULL
      while (NCOL(H) < nsim)
        H <- cbind(H, .fit_history_run(.fit_inputs(pb$fixed, pb$steps, eng$k), est, pb, threads))
      H <- H[, sample.int(ncol(H), nsim), drop = FALSE]
    } else {
      H <- .fit_history_run(eng$inputs[[j]], est, pb, threads)
      H <- H[, sample.int(ncol(H), nsim, replace = nsim > ncol(H)), drop = FALSE]
    }
    ok <- !is.na(pb$obs[, j])
    sd <- if (noise) .fit_white_noise(pb, fit, j) else 0
    if (sd > 0) H[ok, ] <- H[ok, ] + stats::rnorm(sum(ok) * nsim, 0, sd)
    H[!ok, ] <- NA
    unname(H)
  })
}

# The noise of measurement on a cumulative curve, as its standard
# deviation: its residuals are a history's own drift (each step's switches
# adding up, increments that are not correlated) plus white noise, whose
# differences follow each other with covariance -sd^2 at lag 1. Per-step
# counts have no drift to tell it from: 0 there, their histories carry the
# noise of the switches already.
.fit_white_noise <- function(pb, fit, j) {
  if (!pb$cumfit) return(0)
  r <- pb$obs[, j] - matrix(fit$curve$fitted, pb$steps)[, j]
  d <- diff(r[!is.na(r)])
  n <- length(d)
  if (n < 3L) return(0)
  d <- d - mean(d)
  sqrt(max(0, -sum(d[-1L] * d[-n]) / (n - 1L)))
}

# The estimates of a fit to the curves `obs` (a matrix, a column per
# observed curve) on the engine `eng`: the fit's own search (its start,
# coarse sweep, method and cap), so that the spread of the estimates holds
# that of where the search stops along a flat loss too; no profiles, no
# trace.
.fit_refit <- function(pb, eng, obs) {
  pb$obs <- obs
  pb$observed <- if (ncol(obs) == 1L) obs[, 1L] else obs
  pb$profile <- 0L
  pb$opts$tracefit <- 0L
  ev <- .fit_evaluator(pb, eng$curves)
  .fit_search(pb, ev, eng$m)$est
}

# The prepared sweep `sw` on the repetitions `idx` of the fit's inputs (a
# draw with replacement from its k repetitions): the inputs given per
# repetition (U0, Ic and S0 with k columns, anchors m x k x steps) taken at
# those repetitions; inputs shared by the repetitions stay. NULL idx: as
# the fit ran.
.fit_resample_inputs <- function(sw, idx) {
  if (is.null(idx)) return(sw)
  k <- sw$k
  sh <- sw$shared
  # the step refuses an own level of -1 in the first place of the own
  # levels: a draw that begins with a repetition whose individual 1 has it
  # begins with the first drawn one without it (the same draw in another
  # order), or, drawn none such, with the fit's first repetition
  if (is.matrix(sh$Ic) && ncol(sh$Ic) == k && nrow(sh$Ic) > 0L) {
    minus <- sh$Ic[1L, idx] == -1
    if (minus[1L]) {
      j <- which(!minus)[1L]
      if (is.na(j)) idx[1L] <- 1L else idx[c(1L, j)] <- idx[c(j, 1L)]
    }
  }
  for (a in c("U0", "Ic")) if (is.matrix(sh[[a]]) && ncol(sh[[a]]) == k) sh[[a]] <- sh[[a]][, idx, drop = FALSE]
  if (!is.function(sh$Anc) && length(dim(sh$Anc)) == 3L) sh$Anc <- sh$Anc[, idx, , drop = FALSE]
  if (is.matrix(sw$S0) && ncol(sw$S0) == k) sw$S0 <- sw$S0[, idx, drop = FALSE]
  sw$shared <- sh
  sw
}

# Whether the fit's inputs vary over its repetitions (so that drawing them
# again varies the fit).
.fit_inputs_vary <- function(sw) {
  sh <- sw$shared
  any(vapply(c("U0", "Ic"), function(a) is.matrix(sh[[a]]) && ncol(sh[[a]]) == sw$k && sw$k > 1L, NA)) ||
    (!is.function(sh$Anc) && length(dim(sh$Anc)) == 3L && sw$k > 1L)
}

# A refit on a worker: the sweeps as the fit prepared them (on the
# repetitions of the job), run there.
.fit_refit_job <- function(job, shared, threads) {
  sweeps <- lapply(shared$sweeps, function(sw) {
    sw <- .fit_resample_inputs(sw, job$idx)
    sw$shared$threads <- threads
    .fit_sweep_on(sw, NULL)
  })
  .fit_refit(shared$pb, .fit_engine_of(NULL, sweeps), job$obs)
}

# The resampling of a fit: nsim sets of histories, each fitted again; kept
# with the fit (one per nsim and seed) for confint(), vcov() and summary().
.fit_resampling <- function(fit, nsim, seed, threads, cl, noise = TRUE, redraw = FALSE) {
  md <- fit$model
  # without a seed, the resampling kept of as many histories serves
  key <- if (!is.null(seed)) paste(seed, collapse = " ")
  if (!is.null(md$boot) && md$boot$nsim == nsim && identical(md$boot$noise, noise) &&
      identical(md$boot$redraw, redraw) &&
      (is.null(key) || identical(md$boot$key, key)))
    return(md$boot)
  if (!is.null(seed)) {
    old <- .swap_seed(NULL, read = TRUE)
    on.exit(.swap_seed(old))
    set.seed(seed)
  }
  pb <- md$pb
  eng <- md$eng
  thr <- if (is.null(threads)) eng$sweeps[[1L]]$sw$shared$threads else threads
  t0 <- proc.time()[["elapsed"]]
  hist <- .fit_histories(fit, nsim, thr, noise)
  jobs <- lapply(seq_len(nsim), function(b) list(obs = vapply(hist, function(H) H[, b], numeric(pb$steps))))
  # with `redraw`, each fit again on the fit's repetitions drawn again
  # (with replacement), which holds the spread its own inputs give the
  # estimate
  vary <- redraw && .fit_inputs_vary(eng$sweeps[[1L]]$sw)
  k <- eng$k
  jobs <- lapply(jobs, function(j) {
    j$obs <- matrix(j$obs, pb$steps)
    if (vary) j$idx <- sample.int(k, k, replace = TRUE)
    j
  })
  backend <- .backend(cl)
  est <- fit$coefficients
  if (!is.null(backend) && length(jobs) > 1L) {
    shared <- list(pb = pb, sweeps = lapply(eng$sweeps, `[[`, "sw"))
    res <- .map_jobs(backend, jobs, .fit_refit_job, shared = shared, threads = thr,
                     default_thr = is.null(threads), balance = TRUE)
    bad <- which(vapply(res, inherits, TRUE, "error"))
    if (length(bad)) stop(res[[bad[1L]]])
  } else {
    res <- lapply(jobs, function(j) {
      here <- if (is.null(threads) && is.null(j$idx)) eng else
        .fit_engine_of(NULL, lapply(eng$sweeps, function(s) {
          sw <- .fit_resample_inputs(s$sw, j$idx)
          if (!is.null(threads)) sw$shared$threads <- threads
          .fit_sweep_on(sw, NULL)
        }))
      .fit_refit(pb, here, j$obs)
    })
  }
  E <- do.call(rbind, res)
  colnames(E) <- names(est)
  cal <- .fit_calibration(fit, E, lapply(jobs, `[[`, "obs"), .fit_engine_for(fit, threads, cl),
                          1 + if (vary) 0 else 1 / k)
  md$boot <- list(key = key, nsim = nsim, noise = noise, redraw = redraw, estimates = E,
                  gain = cal$gain, stat = cal$stat, profile = list(), cut = list(),
                  seconds = proc.time()[["elapsed"]] - t0,
                  # refits that hold the fit's own inputs fixed miss the
                  # spread they give, about 1/k of a history's variance
                  inflation = if (vary) 1 else 1 + 1 / eng$k)
  md$boot
}

.fit_parm <- function(object, parm) {
  p <- names(object$coefficients)
  if (missing(parm) || is.null(parm)) return(p)
  if (is.numeric(parm) && all(parm %in% seq_along(p))) return(p[parm])
  if (is.character(parm) && all(parm %in% p)) return(parm)
  .bad("parm", "must name fitted parameters (%s) or give their positions", paste(p, collapse = ", "))
}

confint.morvelan_fit <- function(object, parm, level = 0.95, nsim = 40L, seed = NULL,
                                 threads = NULL, cl = NULL, noise = TRUE, redraw = FALSE,
                                 method = c("profile", "normal"), ...) {
  parm <- .fit_parm(object, parm)
  level <- .in_range(level, "level", 0, 1, what = "a number between 0 and 1")
  if (level <= 0 || level >= 1) .bad("level", "must be a number between 0 and 1")
  nsim <- .fit_count2(nsim, "nsim")
  if (!is.null(threads)) threads <- .check_count(threads, "threads")
  noise <- .flag(noise, "noise")
  method <- .choice(method, "method")
  bs <- .fit_resampling(object, nsim, seed, threads, cl, noise, .flag(redraw, "redraw"))
  ci <- .fit_interval(object, level, bs)[parm, , drop = FALSE]
  if (method == "profile") ci[] <- .fit_profile_interval(object, level, bs, parm, threads, cl)
  still <- intersect(parm, .fit_unmoved(bs))
  if (length(still)) {
    one <- length(still) == 1L
    what <- if (method == "normal") (if (one) "its interval has no width" else "their intervals have no width") else
      sprintf("%s only where the loss stays at its optimum", if (one) "its interval runs" else "their intervals run")
    warning(sprintf("the %d fits again all gave the estimate of %s, so %s: the histories simulated at the estimate did not move %s %s",
                    nsim, paste(still, collapse = " and "), what, if (one) "it" else "them", .fit_unmoved_why),
            call. = FALSE)
  }
  ci
}

# The fit's own engine, its evaluations on `threads` or `cl` where given.
.fit_engine_for <- function(object, threads = NULL, cl = NULL) {
  eng <- object$model$eng
  if (is.null(cl) && is.null(threads)) return(eng)
  .fit_engine_of(eng$inputs, lapply(eng$sweeps, function(s) {
    sw <- s$sw
    if (!is.null(threads)) sw$shared$threads <- threads
    .fit_sweep_on(sw, .backend(cl))
  }))
}

# What calibrates the profiles' cut: for each set of histories b (obs[[b]],
# a column per observed curve), the rise of its loss at the truth it came
# from (the estimate) above its least loss, over all parameters (`gain`)
# and with each parameter held at its truth, the others free (a column of
# `stat` each): the statistic of a likelihood ratio, whose quantiles give
# the cut. All on the fit's own inputs, in one round: the estimate, each
# fit again's estimates, and for each parameter j and fit again b, the
# point of the slice through the truth (j at its estimate) where b's
# least loss lies if the loss is a quadratic of the covariance of the
# estimates: the others moved from b's estimates along their regression
# on j. Every set of histories takes its least loss over all points of the
# round (each a set of parameters; at most its optimum, nearer the true
# least loss than one search ends), and over those of the slice for j.
.fit_calibration <- function(fit, E, obs, eng, inflation) {
  pb <- fit$model$pb
  est <- unname(fit$coefficients)
  p <- length(est)
  nb <- nrow(E)
  lo <- unname(fit$lower)
  up <- unname(fit$upper)
  S <- stats::cov(E) * inflation + diag((1e-3 * (up - lo))^2, p)
  if (anyNA(S)) S <- diag((1e-3 * (up - lo))^2, p)
  slices <- lapply(seq_len(p), function(j) {
    X <- unname(E)
    o <- setdiff(seq_len(p), j)
    if (length(o)) X[, o] <- X[, o, drop = FALSE] - outer(X[, j] - est[j], S[o, j] / S[j, j])
    X[, j] <- est[j]
    pmin(pmax(X, rep(lo, each = nb)), rep(up, each = nb))
  })
  X <- rbind(est, unname(E), do.call(rbind, slices))
  ev <- .fit_evaluator(pb, eng$curves)
  cv <- ev$full(X)$curves
  # L[b, i]: the loss of histories b at point i
  L <- t(vapply(obs, function(o) vapply(seq_len(nrow(X)), function(i)
    sum(vapply(seq_along(cv), function(c) {
      v <- pb$lossf(o[, c], cv[[c]][, i])
      if (!is.numeric(v) || length(v) != 1L || is.na(v))
        .bad("loss", "must return a single number; it returned %s", .describe(v))
      as.double(v)
    }, 0)), 0), numeric(nrow(X))))
  L <- matrix(L, nb)
  least <- apply(L, 1L, min)
  at <- L[, 1L]
  stat <- vapply(seq_len(p), function(j) {
    cols <- 1L + nb + (j - 1L) * nb + seq_len(nb)
    pmax(0, pmin(at, apply(L[, cols, drop = FALSE], 1L, min)) - least)
  }, numeric(nb))
  stat <- matrix(stat, nb, dimnames = list(NULL, names(fit$coefficients)))
  list(gain = pmax(0, at - least), stat = stat)
}

# The parameters whose fits again of the resampling bs all gave one value:
# their spread is 0, and an interval of no width says nothing of their
# uncertainty.
.fit_unmoved <- function(bs) {
  E <- bs$estimates
  colnames(E)[apply(E, 2L, function(e) nrow(E) > 1L && all(e == e[1L]))]
}
.fit_unmoved_why <- paste(
  "(they are alike where the fit's inputs do not differ between its repetitions, or hold no",
  "switch; see ?confint.morvelan_fit)")

# Normal intervals of the resampling bs: the estimate give or take the
# spread of the estimates refitted (inflated for the fit's own inputs),
# within the bounds.
.fit_interval <- function(object, level, bs) {
  se <- apply(bs$estimates, 2L, stats::sd) * sqrt(bs$inflation)
  z <- stats::qnorm((1 + level) / 2)
  est <- object$coefficients
  a <- c((1 - level) / 2, (1 + level) / 2)
  ci <- cbind(pmax(est - z * se, object$lower), pmin(est + z * se, object$upper))
  dimnames(ci) <- list(names(est), paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3L), "%"))
  ci
}

vcov.morvelan_fit <- function(object, nsim = 40L, seed = NULL, threads = NULL, cl = NULL,
                              noise = TRUE, redraw = FALSE, ...) {
  nsim <- .fit_count2(nsim, "nsim")
  bs <- .fit_resampling(object, nsim, seed, threads, cl, .flag(noise, "noise"), .flag(redraw, "redraw"))
  stats::cov(bs$estimates) * bs$inflation
}

simulate.morvelan_fit <- function(object, nsim = 1L, seed = NULL, threads = NULL, noise = TRUE, ...) {
  nsim <- .check_count(nsim, "nsim")
  noise <- .flag(noise, "noise")
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1L)
  if (is.null(seed)) {
    state <- .swap_seed(NULL, read = TRUE)
  } else {
    old <- .swap_seed(NULL, read = TRUE)
    on.exit(.swap_seed(old))
    set.seed(seed)
    state <- structure(seed, kind = as.list(RNGkind()))
  }
  thr <- if (is.null(threads)) object$model$eng$sweeps[[1L]]$sw$shared$threads else .check_count(threads, "threads")
  H <- do.call(rbind, .fit_histories(object, nsim, thr, noise))
  out <- as.data.frame(H)
  names(out) <- paste0("sim_", seq_len(nsim))
  attr(out, "seed") <- state
  out
}

# Profile intervals with a cut calibrated by the resampling. A parameter's
# profile is the least loss with it held at a value, the others fitted
# again; its interval is where that stays within the cut of the optimum.
# The cut (`cut`, one per parameter of `parm`) is the `level` quantile of
# the same rise in the fits again (.fit_calibration()): a history's own
# cut, as a likelihood ratio's is, so that where the loss is flat along a
# parameter (a ridge, a parameter the curve barely moves) the interval
# runs along it, to the bounds if need be, however tightly the estimates
# of the fits again gathered.
#
# Each interval end is a walk from the estimate outwards, a point at a
# time at growing distances (multiples of the resampling's standard
# error) up to the bound; at each point the others are fitted by a
# compass search in the coordinates the resampling's conditional
# covariance whitens, from where the last point ended moved along the
# regression of the others on the parameter. The first point beyond the
# cut ends the walk, and the end is interpolated between it and the last
# point within, on the scale of the root of the rise (linear where the
# profile is a parabola). All walks advance together, their points of a
# round one sweep. Returns a matrix of the parameters `parm`, lower and
# upper end, and the rises found (`evaluations` as an attribute).
.fit_profile_walk <- function(fit, bs, parm, cut, ev,
                              grid = c(0.5, 1, 1.5, 2, 3, 4.5, 7, 10, 15),
                              htol = 0.125, maxit = 12L) {
  est <- fit$coefficients
  p <- length(est)
  lo <- unname(fit$lower)
  up <- unname(fit$upper)
  value <- fit$value
  z <- unname(est)
  floor_sd <- 1e-3 * (up - lo)
  S <- stats::cov(bs$estimates) * bs$inflation
  if (anyNA(S)) S <- diag(0, p)
  S <- S + diag(floor_sd^2, p)
  se <- sqrt(diag(S))
  clip <- function(x) pmin(pmax(x, lo), up)
  walks <- list()
  for (j in match(parm, names(est))) for (side in c(-1, 1)) {
    o <- setdiff(seq_len(p), j)
    w <- list(j = j, side = side, o = o, g = 0L, psi = z[j], x = z, fx = value,
              cut = unname(rep_len(cut, length(parm))[match(names(est)[j], parm)]),
              d_in = 0, r_in = 0, end = NA_real_, done = FALSE, phase = "next")
    if (length(o)) {
      w$beta <- S[o, j] / S[j, j]
      C <- S[o, o, drop = FALSE] - tcrossprod(S[o, j]) / S[j, j]
      C <- (C + t(C)) / 2 + diag(floor_sd[o]^2, length(o))
      w$dirs <- t(chol(C))  # its columns: the directions of the search
    }
    # at the bound already: the interval ends there
    if ((side < 0 && z[j] <= lo[j]) || (side > 0 && z[j] >= up[j])) {
      w$end <- z[j]
      w$done <- TRUE
    }
    walks[[length(walks) + 1L]] <- w
  }
  zq <- stats::qnorm(0.975)
  n0 <- ev$state$n
  # the end of a walk whose point at distance d rose by r^2 beyond the cut
  ended <- function(w, d, r) {
    rc <- sqrt(w$cut)
    f <- if (r > w$r_in) (rc - w$r_in) / (r - w$r_in) else 1
    w$end <- z[w$j] + w$side * (w$d_in + min(1, max(0, f)) * (d - w$d_in))
    w$done <- TRUE
    w
  }
  # a point of the profile fitted (its least loss fx): within the cut, the
  # walk goes on (or ends at the bound); beyond, it ends
  settled <- function(w) {
    d <- abs(w$psi - z[w$j])
    r <- sqrt(max(0, w$fx - value))
    if (w$fx - value > w$cut) return(ended(w, d, r))
    w$d_in <- d
    w$r_in <- r
    bound <- if (w$side < 0) lo[w$j] else up[w$j]
    if (w$psi == bound) {
      w$end <- w$psi
      w$done <- TRUE
    } else w$phase <- "next"
    w
  }
  repeat {
    open <- which(!vapply(walks, `[[`, NA, "done"))
    if (!length(open)) break
    asks <- list()
    for (i in open) {
      w <- walks[[i]]
      if (w$phase == "next") {
        w$g <- w$g + 1L
        bound <- if (w$side < 0) lo[w$j] else up[w$j]
        # the grid's distances, then the bound
        psi <- if (w$g > length(grid)) bound else z[w$j] + w$side * grid[w$g] * zq * se[w$j]
        psi <- if (w$side < 0) max(psi, bound) else min(psi, bound)
        x <- w$x
        if (length(w$o)) x[w$o] <- x[w$o] + w$beta * (psi - w$psi)
        x[w$j] <- psi
        w$psi <- psi
        w$x <- clip(x)
        w$h <- 1
        w$it <- 0L
        w$phase <- "start"
        X <- rbind(w$x)
      } else {
        D <- w$dirs * w$h
        X <- matrix(w$x, 2L * length(w$o), p, byrow = TRUE)
        X[, w$o] <- X[, w$o] + t(cbind(D, -D))
        X <- t(apply(X, 1L, clip))
      }
      walks[[i]] <- w
      asks[[length(asks) + 1L]] <- list(i = i, X = X)
    }
    l <- ev$eval(do.call(rbind, lapply(asks, `[[`, "X")))
    at <- 0L
    for (a in asks) {
      n <- nrow(a$X)
      v <- l[at + seq_len(n)]
      at <- at + n
      w <- walks[[a$i]]
      if (w$phase == "start") {
        w$fx <- v
        w$phase <- "search"
        if (!length(w$o)) w <- settled(w)
      } else {
        b <- which.min(v)
        if (v[b] < w$fx) {
          w$x <- a$X[b, ]
          w$fx <- v[b]
        } else w$h <- w$h / 2
        w$it <- w$it + 1L
        if (w$h < htol || w$it >= maxit) w <- settled(w)
      }
      walks[[a$i]] <- w
    }
  }
  ends <- vapply(walks, `[[`, 0, "end")
  out <- matrix(ends, ncol = 2L, byrow = TRUE, dimnames = list(parm, c("lower", "upper")))
  attr(out, "evaluations") <- ev$state$n - n0
  out
}

# The cut of each parameter's profile at `level`: the quantile of its own
# statistic in the fits again, but at least that of the gain over all p
# parameters scaled to one (by qchisq(level, 1) / qchisq(level, p), the
# ratio a loss that is a quadratic would give). The two agree where the
# loss is close to a quadratic; where a parameter is barely identified,
# the estimates of the fits again gather where the curve draws every
# estimate, its own statistic comes out small there whatever the truth,
# and the gain over all parameters (a likelihood ratio's, whose spread
# holds) keeps its interval honest.
.fit_cut <- function(bs, parm, level) {
  p <- ncol(bs$stat)
  own <- apply(bs$stat[, parm, drop = FALSE], 2L, stats::quantile, probs = level, names = FALSE)
  all <- stats::quantile(bs$gain, level, names = FALSE) * stats::qchisq(level, 1) / stats::qchisq(level, p)
  pmax(own, all)
}

# The profile intervals of `parm` at `level`, kept with the resampling
# (per level and parameter): the evaluations on the fit's own inputs, on
# `threads` or `cl` where given.
.fit_profile_interval <- function(object, level, bs, parm, threads = NULL, cl = NULL) {
  key <- format(level, digits = 15L)
  kept <- bs$profile[[key]]
  need <- setdiff(parm, rownames(kept))
  if (length(need)) {
    md <- object$model
    ev <- .fit_evaluator(md$pb, .fit_engine_for(object, threads, cl)$curves)
    cut <- .fit_cut(bs, need, level)
    got <- .fit_profile_walk(object, bs, need, cut, ev)
    kept <- rbind(kept, got[, , drop = FALSE])
    bs$profile[[key]] <- kept
    bs$cut[[key]] <- c(bs$cut[[key]], cut)
    md$boot <- bs
  }
  kept[parm, , drop = FALSE]
}
