# Profiles of a fit's loss: each parameter over a grid with the others at
# their estimates, and the map of the loss over two parameters (where a
# ridge shows), all in one round of evaluations on the fit's own inputs.

# The default limits of a parameter's grid: around the estimate, twice the
# half-width of the interval kept with the fit, else ten times that of its
# range (at least a hundredth of its bounds); within the bounds.
.fit_profile_limits <- function(fit, p) {
  est <- fit$coefficients[[p]]
  lo <- fit$lower[[p]]
  up <- fit$upper[[p]]
  bs <- fit$model$boot
  half <- if (!is.null(bs)) 2 * stats::qnorm(0.975) * stats::sd(bs$estimates[, p]) * sqrt(bs$inflation) else
    if (!is.null(fit$ranges)) 10 * (fit$ranges$upper[fit$ranges$parameter == p] - fit$ranges$lower[fit$ranges$parameter == p]) / 2 else
      Inf
  half <- max(half, 0.01 * (up - lo))
  c(max(lo, est - half), min(up, est + half))
}

profile.morvelan_fit <- function(fitted, which = names(coef(fitted)), points = 21L, limits = NULL,
                                 map = FALSE, cl = NULL, ...) {
  fit <- fitted
  p_all <- names(fit$coefficients)
  which <- .fit_parm(fit, which)
  points <- .fit_count2(points, "points")
  map <- .flag(map, "map")
  if (map && length(which) != 2L)
    .bad("map", "maps the loss over two parameters; 'which' names %d", length(which))
  if (map && points^2 > 1e4) .bad("points", "gives a map of %d sets; keep it below 10000", points^2)
  lim <- lapply(which, function(p) {
    l <- if (!is.null(limits[[p]])) limits[[p]] else .fit_profile_limits(fit, p)
    if (!is.numeric(l) || length(l) != 2L || anyNA(l) || !(l[1L] < l[2L]) ||
        l[1L] < fit$lower[[p]] || l[2L] > fit$upper[[p]])
      .bad("limits", "must give for \"%s\" two increasing numbers within its bounds [%s, %s]", p,
           .num_text(fit$lower[[p]]), .num_text(fit$upper[[p]]))
    as.double(l)
  })
  names(lim) <- which
  est <- fit$coefficients
  grids <- lapply(which, function(p) sort(unique(c(seq(lim[[p]][1L], lim[[p]][2L], length.out = points), est[[p]]))))
  names(grids) <- which
  X <- do.call(rbind, lapply(which, function(p) {
    M <- matrix(est, length(grids[[p]]), length(est), byrow = TRUE)
    M[, match(p, p_all)] <- grids[[p]]
    M
  }))
  if (map) {
    axes <- lapply(which, function(p) seq(lim[[p]][1L], lim[[p]][2L], length.out = points))
    g <- as.matrix(expand.grid(axes, KEEP.OUT.ATTRS = FALSE))
    M <- matrix(est, nrow(g), length(est), byrow = TRUE)
    M[, match(which, p_all)] <- g
    X <- rbind(X, M)
  }
  md <- fit$model
  ev <- .fit_evaluator(md$pb, .fit_engine_on(md$eng, cl)$curves)
  l <- ev$eval(X)
  n1 <- sum(lengths(grids))
  owner <- rep(which, lengths(grids))
  profiles <- lapply(which, function(p) data.frame(value = grids[[p]], loss = l[seq_len(n1)][owner == p]))
  names(profiles) <- which
  mp <- NULL
  if (map) {
    mp <- as.data.frame(g)
    names(mp) <- which
    mp$loss <- l[-seq_len(n1)]
  }
  structure(list(profiles = profiles, map = mp, parameters = which, estimate = est,
                 value = fit$value, tolerance = fit$tolerance, evaluations = length(l)),
            class = "morvelan_profile")
}

print.morvelan_profile <- function(x, ...) {
  cat(sprintf("morvelan profile of the loss over %s, %d evaluations%s\n",
              paste(x$parameters, collapse = " and "), x$evaluations,
              if (!is.null(x$map)) sprintf("; a map of %d points", nrow(x$map)) else ""))
  for (p in x$parameters) {
    d <- x$profiles[[p]]
    cat(sprintf("  %s: %s to %s, loss %s to %s\n", p, format(min(d$value), digits = 5L),
                format(max(d$value), digits = 5L), format(min(d$loss), digits = 3L),
                format(max(d$loss), digits = 3L)))
  }
  invisible(x)
}

as.data.frame.morvelan_profile <- function(x, ...) {
  do.call(rbind, lapply(x$parameters, function(p)
    data.frame(parameter = p, value = x$profiles[[p]]$value, loss = x$profiles[[p]]$loss)))
}

# The profiles, each with the estimate and the level of the range's
# tolerance; the map as an image of log10 of the loss with its contours,
# the estimate marked (points() then adds to the map, the last panel).
plot.morvelan_profile <- function(x, which = c("profiles", "map"), col = "steelblue", ...) {
  which <- .choices(which, c("profiles", "map"), "which")
  if (is.null(x$map)) {
    if (identical(which, "map"))
      .bad("which", "is \"map\", but the profile has no map: profile(fit, map = TRUE) makes one")
    which <- setdiff(which, "map")
  }
  panels <- (if ("profiles" %in% which) length(x$parameters) else 0L) + ("map" %in% which)
  if (panels > 1L) {
    old <- graphics::par(mfrow = c((panels + 1L) %/% 2L, min(2L, panels)))
    on.exit(graphics::par(old))
  }
  if ("profiles" %in% which) for (p in x$parameters) {
    d <- x$profiles[[p]]
    logy <- all(d$loss > 0)
    graphics::plot(d$value, d$loss, type = "o", pch = 20, col = col, xlab = p,
                   ylab = if (logy) "loss (log scale)" else "loss", log = if (logy) "y" else "",
                   main = sprintf("profile of %s", p), ...)
    if (!is.null(x$tolerance)) graphics::abline(h = x$value + x$tolerance, lty = 2)
    graphics::points(x$estimate[[p]], x$value, pch = 19)
  }
  if ("map" %in% which) {
    p <- x$parameters
    ax <- lapply(p, function(q) sort(unique(x$map[[q]])))
    z <- matrix(x$map$loss, length(ax[[1L]]), length(ax[[2L]]))
    lz <- log10(pmax(z, min(z[z > 0], 1e-300)))
    graphics::image(ax[[1L]], ax[[2L]], lz, xlab = p[1L], ylab = p[2L], main = "log10 of the loss",
                    col = grDevices::hcl.colors(24, "Blues 3"), ...)
    graphics::contour(ax[[1L]], ax[[2L]], lz, add = TRUE, drawlabels = FALSE, col = "grey40")
    graphics::points(x$estimate[[p[1L]]], x$estimate[[p[2L]]], pch = 19)
  }
  invisible(x)
}
