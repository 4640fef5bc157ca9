# The methods of a fit's result (class morvelan_fit).

coef.morvelan_fit <- function(object, ...) object$coefficients

print.morvelan_fit <- function(x, digits = 5L, ...) {
  n <- if (is.null(x$curves)) 1L else x$curves
  cat(sprintf("morvelan fit of %d parameter%s to the %s over %d steps (%d observed%s)\n",
              length(x$coefficients), if (length(x$coefficients) == 1L) "" else "s",
              if (x$cumfit) "cumulative share switched" else "number switched per step",
              x$steps, sum(!is.na(x$curve$observed)),
              if (n > 1L) sprintf(", %d curves with inputs of their own, the loss summed", n) else ""))
  cat(sprintf("%d individuals, %d repetitions%s; %s, %d evaluations%s: %s\n", x$m, x$k,
              if (x$workers > 0L) sprintf(", on %d workers (%s)", x$workers, .rounds_there_text(x)) else "", x$method,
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
  .fit_print_flags(x)
  invisible(x)
}

summary.morvelan_fit <- function(object, intervals = FALSE, level = 0.95, nsim = 40L, ...) {
  d <- object$curve
  ok <- !is.na(d$observed)
  tab <- data.frame(estimate = object$coefficients, start = object$start,
                    lower = object$lower, upper = object$upper)
  if (!is.null(object$ranges)) {
    tab$range_lower <- object$ranges$lower
    tab$range_upper <- object$ranges$upper
    tab$poorly_identified <- rownames(tab) %in% object$poorly_identified
  }
  ci <- NULL
  if (isTRUE(intervals) || (!is.null(object$model) && !is.null(object$model$boot))) {
    if (!isTRUE(intervals)) nsim <- object$model$boot$nsim
    ci <- confint(object, level = level, nsim = nsim, ...)
    tab$se <- sqrt(diag(vcov(object, nsim = nsim, ...)))
    tab$ci_lower <- ci[, 1L]
    tab$ci_upper <- ci[, 2L]
  }
  structure(list(fit = object, table = tab, intervals = ci, nsim = nsim,
                 level_text = if (!is.null(ci)) sprintf("%s %% (se and ci_lower, ci_upper)", format(100 * level)),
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
  if (!is.null(x$intervals))
    cat(sprintf("intervals: %s: the profiles cut at a rise of the loss calibrated from %d histories simulated at the estimate and fitted again (se from their estimates)\n",
                x$level_text, x$nsim))
  .fit_print_flags(f)
  invisible(x)
}

# The observed curve against the fitted one; then the profile of each
# parameter with its range.
plot.morvelan_fit <- function(x, which = c("curve", "profiles"), col = "steelblue", ...) {
  which <- .choices(which, c("curve", "profiles"), "which")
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
    # one line per observed curve
    for (g in split(d, if (is.null(d$curve)) 1L else d$curve)) graphics::lines(g$step, g$fitted, col = col, lwd = 2)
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

# The fitted curve: the mean simulated curve at the estimates, a value per
# step (a matrix of a column per observed curve for several).
fitted.morvelan_fit <- function(object, ...) {
  f <- object$curve$fitted
  n <- if (is.null(object$curves)) 1L else object$curves
  if (n == 1L) f else matrix(f, object$steps, n)
}

# Observed minus fitted, NA at the steps not observed.
residuals.morvelan_fit <- function(object, ...) {
  r <- object$curve$observed - object$curve$fitted
  n <- if (is.null(object$curves)) 1L else object$curves
  if (n == 1L) r else matrix(r, object$steps, n)
}

nobs.morvelan_fit <- function(object, ...) sum(!is.na(object$curve$observed))

# The loss at the estimates (for the default loss, the residual sum of
# squares, as deviance() gives it for nls).
deviance.morvelan_fit <- function(object, ...) object$value

# The mean curve at the estimates on other inputs or for other steps: the
# fit's fixed inputs, any of them replaced by `newdata` (a named list),
# run over max(steps) steps (at least the fit's, unless new anchors are
# given); the values at `steps`.
predict.morvelan_fit <- function(object, newdata = NULL, steps = NULL, threads = NULL, ...) {
  md <- object$model
  pb <- md$pb
  if (!is.null(newdata)) {
    if (!is.list(newdata) || is.data.frame(newdata) || (length(newdata) && is.null(names(newdata))))
      .bad("newdata", "must be a named list of inputs of the fit to replace (%s)",
           paste(setdiff(.fit_fixed_names, "steps"), collapse = ", "))
    bad <- setdiff(names(newdata), setdiff(.fit_fixed_names, "steps"))
    if (length(bad)) .bad("newdata", "names \"%s\", which is not an input of the fit", bad[1L])
    # a fitted parameter runs at its estimate: a value for it would be
    # dropped without a word
    est <- names(object$coefficients)
    for (a in names(newdata)) {
      fitted <- intersect(if (a %in% .sweep_rates) paste0(a, 1:2) else a, est)
      if (length(fitted))
        .bad("newdata", "gives \"%s\", but the fit estimated %s: predict() runs at the estimates; fit again with %s fixed, or run simulate_population() at the value",
             a, paste(fitted, collapse = " and "), if (length(fitted) == 1L) "it" else "them")
    }
  }
  if (is.null(steps)) steps <- seq_len(pb$steps)
  if (!is.numeric(steps) || !length(steps) || anyNA(steps) || any(steps < 1) || any(steps != round(steps)))
    .bad("steps", "must be the steps to predict, whole numbers of at least 1")
  thr <- if (is.null(threads)) md$eng$sweeps[[1L]]$sw$shared$threads else .check_count(threads, "threads")
  out <- vapply(seq_along(md$eng$inputs), function(j) {
    f <- md$eng$inputs[[j]]
    if (!is.null(newdata)) for (a in names(newdata)) f[[a]] <- newdata[[a]]
    # the inputs' own steps at least (anchors hold as many)
    f$steps <- as.integer(max(steps, if (is.null(newdata$Anc)) pb$steps))
    rowMeans(.fit_history_run(f, object$coefficients, pb, thr))[steps]
  }, numeric(length(steps)))
  if (length(md$eng$inputs) == 1L) as.vector(out) else matrix(out, length(steps))
}

# One row per fitted parameter: its estimate, start, bounds and range, and
# its flags.
as.data.frame.morvelan_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  p <- names(x$coefficients)
  d <- data.frame(parameter = p, estimate = unname(x$coefficients), start = unname(x$start),
                  lower = unname(x$lower), upper = unname(x$upper),
                  range_lower = if (is.null(x$ranges)) NA_real_ else x$ranges$lower,
                  range_upper = if (is.null(x$ranges)) NA_real_ else x$ranges$upper,
                  poorly_identified = p %in% x$poorly_identified, stringsAsFactors = FALSE)
  if (!is.null(row.names)) row.names(d) <- row.names
  d
}

# The flags of identifiability known to the fit: those of its ranges and
# ridges, and of the resampling kept with it: estimates that drift
# together, intervals that reach a bound.
.fit_flags <- function(x) {
  fl <- x$identifiability
  if (is.null(fl)) fl <- data.frame(parameter = character(0), reason = character(0))
  bs <- if (!is.null(x$model)) x$model$boot
  if (!is.null(bs)) {
    # the profile intervals at 95 % where they were made, else the normal
    ci <- .fit_interval(x, 0.95, bs)
    pr <- bs$profile[["0.95"]]
    if (!is.null(pr)) ci[rownames(pr), ] <- pr
    # estimates of the fits again that drift together
    r <- suppressWarnings(stats::cor(bs$estimates))
    p <- names(x$coefficients)
    for (i in seq_along(p)) for (j in seq_along(p)) if (i != j && isTRUE(abs(r[i, j]) >= 0.9))
      fl <- rbind(fl, data.frame(parameter = p[i], reason = sprintf(
        "drifts with %s along a ridge: the estimates of the fits again are correlated %+.2f", p[j], r[i, j])))
    for (p in .fit_unmoved(bs))
      fl <- rbind(fl, data.frame(parameter = p, reason = sprintf(
        "the %d fits again all gave its estimate: %s and says nothing of its uncertainty", bs$nsim,
        if (!is.null(pr) && p %in% rownames(pr)) "its interval runs only where the loss stays at its optimum" else
          "its interval has no width")))
    for (p in names(x$coefficients)) {
      if (ci[p, 1L] <= x$lower[[p]] && ci[p, 2L] >= x$upper[[p]]) {
        fl <- rbind(fl, data.frame(parameter = p, reason = "the data do not identify it: its 95 % interval runs from bound to bound"))
        next
      }
      if (ci[p, 1L] <= x$lower[[p]])
        fl <- rbind(fl, data.frame(parameter = p, reason = "its 95 % interval reaches the lower bound"))
      if (ci[p, 2L] >= x$upper[[p]])
        fl <- rbind(fl, data.frame(parameter = p, reason = "its 95 % interval reaches the upper bound"))
    }
  }
  fl
}

.fit_print_flags <- function(x) {
  fl <- .fit_flags(x)
  if (!nrow(fl)) return(invisible())
  cat("identifiability:\n")
  for (i in seq_len(nrow(fl))) cat(sprintf("  %s: %s\n", fl$parameter[i], fl$reason[i]))
  cat("  (fix one of the parameters, or give more steps or more observed curves; see ?fit_population)\n")
}

# Where a fit's rounds ran, when it had workers.
.rounds_there_text <- function(x) {
  there <- if (is.null(x$rounds_on_workers)) x$rounds else x$rounds_on_workers
  if (there >= x$rounds) "every round there"
  else sprintf("%d of %d rounds there, the others here: too small to pay for the trip", there, x$rounds)
}
