# Ranges of a fit: the loss along each parameter with the others at their
# estimates, and the stretch around the estimate within a tolerance.

# Profiles: each parameter over a grid from its lower to its upper bound,
# the others at their estimates, all in one round; then the edges of each
# range (where the loss leaves value + tol) halved in rounds of all edges
# at once. A range is the stretch around the estimate that stays within.
.fit_profiles <- function(est, value, tol, b, ev, points, halvings = 7L) {
  p <- length(est)
  grids <- lapply(seq_len(p), function(j) sort(unique(c(seq(b$lower[j], b$upper[j], length.out = points), est[j]))))
  X <- do.call(rbind, lapply(seq_len(p), function(j) {
    M <- matrix(est, length(grids[[j]]), p, byrow = TRUE)
    M[, j] <- grids[[j]]
    M
  }))
  lv <- ev$eval(X)
  best <- list(x = X[which.min(lv), ], loss = min(lv))
  owner <- rep(seq_len(p), lengths(grids))
  profiles <- lapply(seq_len(p), function(j) data.frame(value = grids[[j]], loss = lv[owner == j]))
  names(profiles) <- b$names
  inside <- function(l) l <= value + tol
  # per edge: the last point within and the first beyond (NA at a bound)
  edges <- list()
  for (j in seq_len(p)) {
    g <- grids[[j]]
    l <- profiles[[j]]$loss
    at <- match(est[j], g)
    for (side in c(-1L, 1L)) {
      i <- at
      while (i + side >= 1L && i + side <= length(g) && inside(l[i + side])) i <- i + side
      out <- i + side
      edges[[length(edges) + 1L]] <- list(j = j, side = side, inn = g[i],
                                          out = if (out >= 1L && out <= length(g)) g[out] else NA_real_)
    }
  }
  for (h in seq_len(halvings)) {
    open <- which(vapply(edges, function(e) !is.na(e$out), NA))
    if (!length(open)) break
    mid <- vapply(edges[open], function(e) (e$inn + e$out) / 2, 0)
    M <- matrix(est, length(open), p, byrow = TRUE)
    M[cbind(seq_along(open), vapply(edges[open], `[[`, 0L, "j"))] <- mid
    lm <- ev$eval(M)
    if (min(lm) < best$loss) best <- list(x = M[which.min(lm), ], loss = min(lm))
    for (q in seq_along(open)) {
      e <- edges[[open[q]]]
      if (inside(lm[q])) e$inn <- mid[q] else e$out <- mid[q]
      edges[[open[q]]] <- e
      j <- e$j
      profiles[[j]] <- rbind(profiles[[j]], data.frame(value = mid[q], loss = lm[q]))
    }
  }
  edge <- function(e) if (is.na(e$out)) e$inn else (e$inn + e$out) / 2
  lo <- vapply(seq_len(p), function(j) edge(edges[[2L * j - 1L]]), 0)
  hi <- vapply(seq_len(p), function(j) edge(edges[[2L * j]]), 0)
  profiles <- lapply(profiles, function(d) d[order(d$value), , drop = FALSE])
  list(ranges = data.frame(parameter = b$names, lower = lo, upper = hi),
       profiles = profiles, lowest = best$loss, best = best$x)
}

# The parameters poorly identified: a range that reaches a bound or covers
# more than a tenth of the parameter's bounds.
.fit_flat <- function(ranges, pb) {
  if (is.null(ranges)) return(character(0))
  width <- pb$upper - pb$lower
  pb$names[(ranges$upper - ranges$lower) > 0.1 * width | ranges$lower <= pb$lower |
             ranges$upper >= pb$upper]
}
