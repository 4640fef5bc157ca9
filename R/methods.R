# Share of switched individuals per step (rows) and repetition (columns).
.switched_share <- function(x) {
  cum <- apply(x$counts, 2L, cumsum)
  if (!is.matrix(cum)) cum <- matrix(cum, nrow = x$steps)
  sweep(cum, 2L, x$switched0, `+`) / max(x$m, 1L)
}

print.morvelan_sim <- function(x, ...) {
  share <- .switched_share(x)[x$steps, ]
  cat(sprintf("morvelan simulation: %d individuals, %d repetition%s, %d step%s\n",
              x$m, x$k, if (x$k == 1L) "" else "s", x$steps,
              if (x$steps == 1L) "" else "s"))
  cat(sprintf("weights: %s; threshold %s\n", x$weights, format(x$threshold)))
  if (!is.null(x$params)) .print_params(x$params)
  cat(sprintf("switched at the end: %.1f %% on average (%.1f %% to %.1f %% over repetitions)\n",
              100 * mean(share), 100 * min(share), 100 * max(share)))
  invisible(x)
}

# The run's parameters, as the result keeps them.
.print_params <- function(p) {
  pair <- function(r) if (r[1] == r[2]) format(r[1]) else sprintf("(%s, %s)", format(r[1]), format(r[2]))
  cat(sprintf("parameters: G = %s, Ra = %s, Rb = %s, Rc = %s; anchors %s\n", format(p$G),
              pair(p$Ra), pair(p$Rb), pair(p$Rc), p$anchors))
  thr <- if (p$workers > 0L)
    sprintf("%d worker%s, threads per worker %s", p$workers, if (p$workers == 1L) "" else "s",
            paste(unique(p$threads), collapse = ", "))
  else sprintf("threads %d", p$threads)
  cat(sprintf("recorded individuals: %d; %s%s\n", p$recorded, thr,
              if (p$check_na) "; levels checked for NA after each step" else ""))
}

summary.morvelan_sim <- function(object, ...) {
  share <- .switched_share(object)
  half <- apply(share, 2L, function(s) {
    w <- which(s >= 0.5)
    if (length(w)) w[1L] else NA_integer_
  })
  per_step <- rowMeans(object$counts)
  structure(list(m = object$m, k = object$k, steps = object$steps,
                 weights = object$weights,
                 switches_per_step = stats::setNames(per_step, seq_len(object$steps)),
                 final_share = stats::quantile(share[object$steps, ], c(0, 0.05, 0.5, 0.95, 1)),
                 mean_final_share = mean(share[object$steps, ]),
                 half_switched_step = stats::quantile(half, c(0.05, 0.5, 0.95), na.rm = TRUE, type = 1),
                 never_half = sum(is.na(half))),
            class = "summary.morvelan_sim")
}

print.summary.morvelan_sim <- function(x, ...) {
  cat(sprintf("morvelan simulation: %d individuals, %d repetitions, %d steps (weights: %s)\n\n",
              x$m, x$k, x$steps, x$weights))
  cat("Share switched at the end, over repetitions:\n")
  print(round(100 * x$final_share, 1))
  cat(sprintf("mean: %.1f %%\n\n", 100 * x$mean_final_share))
  if (x$never_half < x$k) {
    cat("Step at which half of the population had switched (5 %, 50 %, 95 % over repetitions):\n")
    print(x$half_switched_step)
  }
  if (x$never_half > 0L)
    cat(sprintf("%d repetition%s never reached half.\n", x$never_half,
                if (x$never_half == 1L) "" else "s"))
  sps <- x$switches_per_step
  if (length(sps) > 40L) {
    # long runs: mean switches per step within 20 stretches of steps
    bins <- cut(seq_along(sps), 20L, labels = FALSE)
    lo <- tapply(seq_along(sps), bins, min)
    hi <- tapply(seq_along(sps), bins, max)
    sps <- stats::setNames(as.vector(tapply(sps, bins, mean)), paste0(lo, "-", hi))
    cat("\nMean switches per step, by stretches of steps:\n")
  } else cat("\nMean switches per step:\n")
  print(round(sps, 2))
  invisible(x)
}

plot.morvelan_sim <- function(x, what = c("share", "levels", "switch_steps"),
                              col = "steelblue", main = NULL, xlab = NULL,
                              ylab = NULL, ...) {
  what <- match.arg(what)
  lab <- function(v, d) if (is.null(v)) d else v
  switch(what,
         share = .plot_share(x, col, lab(main, "Switched individuals over time"),
                             lab(xlab, "step"), lab(ylab, "share switched"), ...),
         levels = .plot_levels(x, lab(main, "Levels of the recorded individuals"),
                               lab(xlab, "step"), lab(ylab, "level"), ...),
         switch_steps = .plot_switch_steps(x, col, lab(main, "Steps at which individuals switched"),
                                           lab(xlab, "step"), lab(ylab, "individuals"), ...))
  invisible(x)
}

.plot_share <- function(x, col, main, xlab, ylab, ...) {
  share <- .switched_share(x)
  steps <- seq_len(x$steps)
  faint <- grDevices::adjustcolor(col, alpha.f = max(0.12, min(0.5, 8 / x$k)))
  bandcol <- grDevices::adjustcolor(col, alpha.f = 0.2)
  graphics::plot(range(steps), c(0, 1), type = "n", main = main, xlab = xlab,
                 ylab = ylab, ...)
  band <- apply(share, 1L, stats::quantile, c(0.05, 0.95))
  graphics::polygon(c(steps, rev(steps)), c(band[1, ], rev(band[2, ])),
                    col = bandcol, border = NA)
  graphics::matlines(steps, share, lty = 1, col = faint)
  graphics::lines(steps, rowMeans(share), col = col, lwd = 3)
  graphics::legend("topleft", bty = "n", lwd = c(1, 10, 3),
                   col = c(grDevices::adjustcolor(col, alpha.f = 0.5), bandcol, col),
                   legend = c("repetitions", "5 to 95 % band", "mean"))
}

# The level after each step of every recorded individual, one line each.
.plot_levels <- function(x, main, xlab, ylab, ...) {
  r <- x$records
  if (!length(r$individual))
    stop("the run recorded no individuals: give 'record' to simulate_population()", call. = FALSE)
  steps <- seq_len(x$steps)
  cols <- grDevices::hcl.colors(max(2L, length(r$individual)), "Dark 3")[seq_along(r$individual)]
  graphics::matplot(steps, r$U, type = "l", lty = 1, col = cols, main = main,
                    xlab = xlab, ylab = ylab, ...)
  graphics::abline(h = x$threshold, lty = 2, col = "grey40")
  graphics::legend("topleft", bty = "n", lty = c(rep(1, length(cols)), 2),
                   col = c(cols, "grey40"), cex = 0.8,
                   legend = c(sprintf("individual %d, repetition %d", r$individual, r$repetition),
                              "threshold"))
}

# How many individuals switched at each step, over all repetitions.
.plot_switch_steps <- function(x, col, main, xlab, ylab, ...) {
  sw <- x$switch_step[!is.na(x$switch_step)]
  if (!length(sw))
    stop("no individual switched during the run", call. = FALSE)
  graphics::hist(sw, breaks = seq(0.5, x$steps + 0.5, length.out = min(x$steps, 50L) + 1L),
                 col = grDevices::adjustcolor(col, alpha.f = 0.6), border = col,
                 main = main, xlab = xlab, ylab = ylab, ...)
}

as.data.frame.morvelan_sim <- function(x, row.names = NULL, optional = FALSE,
                                       what = c("counts", "individuals", "records", "status"), ...) {
  what <- match.arg(what)
  m <- x$m; k <- x$k; steps <- x$steps
  switch(what,
    counts = data.frame(step = rep(seq_len(steps), times = k),
                        repetition = rep(seq_len(k), each = steps),
                        switches = as.vector(x$counts),
                        cumulative = as.vector(apply(x$counts, 2L, cumsum)),
                        row.names = row.names),
    individuals = data.frame(individual = rep(seq_len(m), times = k),
                             repetition = rep(seq_len(k), each = m),
                             switch_step = as.vector(x$switch_step),
                             row.names = row.names),
    records = {
      r <- x$records
      L <- length(r$individual)
      data.frame(step = rep(seq_len(steps), times = L),
                 individual = rep(r$individual, each = steps),
                 repetition = rep(r$repetition, each = steps),
                 U0 = as.vector(r$U0), U = as.vector(r$U), Ic = as.vector(r$Ic),
                 Nb = as.vector(r$Nb), Anc = as.vector(r$Anc), AncSum = as.vector(r$AncSum),
                 row.names = row.names)
    },
    status = {
      st <- if (is.null(x$status)) .status_array(x$S, x$switch_step, steps) else x$status
      data.frame(individual = rep(seq_len(m), times = k * steps),
                 repetition = rep(rep(seq_len(k), each = m), times = steps),
                 step = rep(seq_len(steps), each = m * k),
                 status = as.vector(st), row.names = row.names)
    })
}
