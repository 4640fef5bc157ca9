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
  md$boot <- list(key = key, nsim = nsim, noise = noise, redraw = redraw, estimates = E,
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
                                 threads = NULL, cl = NULL, noise = TRUE, redraw = FALSE, ...) {
  parm <- .fit_parm(object, parm)
  level <- .in_range(level, "level", 0, 1, what = "a number between 0 and 1")
  if (level <= 0 || level >= 1) .bad("level", "must be a number between 0 and 1")
  nsim <- .fit_count2(nsim, "nsim")
  if (!is.null(threads)) threads <- .check_count(threads, "threads")
  noise <- .flag(noise, "noise")
  bs <- .fit_resampling(object, nsim, seed, threads, cl, noise, .flag(redraw, "redraw"))
  still <- intersect(parm, .fit_unmoved(bs))
  if (length(still))
    warning(sprintf("the %d fits again all gave the estimate of %s, so %s no width: the histories simulated at the estimate did not move %s %s",
                    nsim, paste(still, collapse = " and "),
                    if (length(still) == 1L) "its interval has" else "their intervals have",
                    if (length(still) == 1L) "it" else "them", .fit_unmoved_why), call. = FALSE)
  .fit_interval(object, level, bs)[parm, , drop = FALSE]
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
