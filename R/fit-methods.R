# The methods of a fit's result (class morvelan_fit).

coef.morvelan_fit <- function(object, ...) object$coefficients

print.morvelan_fit <- function(x, digits = 5L, ...) {
  cat(sprintf("morvelan fit of %d parameter%s to the %s over %d steps (%d observed)\n",
              length(x$coefficients), if (length(x$coefficients) == 1L) "" else "s",
              if (x$cumfit) "cumulative share switched" else "number switched per step",
              x$steps, sum(!is.na(x$curve$observed))))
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

# Where a fit's rounds ran, when it had workers.
.rounds_there_text <- function(x) {
  there <- if (is.null(x$rounds_on_workers)) x$rounds else x$rounds_on_workers
  if (there >= x$rounds) "every round there"
  else sprintf("%d of %d rounds there, the others here: too small to pay for the trip", there, x$rounds)
}
