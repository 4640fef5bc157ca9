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

plot.morvelan_sim <- function(x, col = "steelblue", main = "Switched individuals over time",
                              xlab = "step", ylab = "share switched", ...) {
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
  invisible(x)
}

as.data.frame.morvelan_sim <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(step = rep(seq_len(x$steps), times = x$k),
             repetition = rep(seq_len(x$k), each = x$steps),
             switches = as.vector(x$counts),
             cumulative = as.vector(apply(x$counts, 2L, cumsum)),
             row.names = row.names)
}
