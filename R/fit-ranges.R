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

# Two parameters that trade off: with each at an edge of its range (where
# the loss is about `tol` above the optimum), the loss at the four corners
# (+,+), (-,-), (+,-) and (-,+) around the estimate, one round for all
# pairs. Over the rises along the two diagonals, D1 (+,+ and -,-) and D2 (+,-
# and -,+), the loss near the optimum is a quadratic whose inverse has the
# correlation (D2 - D1) / (D1 + D2): near 1 (or -1) where one diagonal is a
# ridge, along which the estimates drift together. A pair is kept with
# that correlation and the ratio of the two rises.
.fit_ridges <- function(est, value, ranges, pb, ev) {
  p <- length(est)
  if (p < 2L) return(NULL)
  h <- (ranges$upper - ranges$lower) / 2
  pairs <- utils::combn(p, 2L)
  pairs <- pairs[, h[pairs[1L, ]] > 0 & h[pairs[2L, ]] > 0, drop = FALSE]
  if (!ncol(pairs)) return(NULL)
  signs <- rbind(c(1, 1), c(-1, -1), c(1, -1), c(-1, 1))
  X <- do.call(rbind, lapply(seq_len(ncol(pairs)), function(q) {
    i <- pairs[1L, q]
    j <- pairs[2L, q]
    M <- matrix(est, 4L, p, byrow = TRUE)
    M[, i] <- pmin(pmax(est[i] + signs[, 1L] * h[i], pb$lower[i]), pb$upper[i])
    M[, j] <- pmin(pmax(est[j] + signs[, 2L] * h[j], pb$lower[j]), pb$upper[j])
    M
  }))
  l <- ev$eval(X)
  rows <- lapply(seq_len(ncol(pairs)), function(q) {
    v <- l[4L * (q - 1L) + 1:4]
    d1 <- v[1L] + v[2L] - 2 * value
    d2 <- v[3L] + v[4L] - 2 * value
    r <- if (d1 + d2 > 0) max(-1, min(1, (d2 - d1) / (d1 + d2))) else NA_real_
    data.frame(first = pb$names[pairs[1L, q]], second = pb$names[pairs[2L, q]], correlation = r,
               ratio = if (min(d1, d2) > 0) max(d1, d2) / min(d1, d2) else Inf)
  })
  do.call(rbind, rows)
}

# The flags of identifiability, a row per parameter and reason: a range
# that reaches a bound or is wide, a ridge with another parameter.
.fit_identifiability <- function(ranges, ridges, pb) {
  out <- data.frame(parameter = character(0), reason = character(0))
  if (is.null(ranges)) return(out)
  width <- pb$upper - pb$lower
  add <- function(p, why) out <<- rbind(out, data.frame(parameter = p, reason = why))
  for (j in seq_along(pb$names)) {
    p <- pb$names[j]
    if (ranges$lower[j] <= pb$lower[j]) add(p, "its range reaches the lower bound")
    if (ranges$upper[j] >= pb$upper[j]) add(p, "its range reaches the upper bound")
    if (ranges$upper[j] - ranges$lower[j] > 0.1 * width[j])
      add(p, "the loss is flat over more than a tenth of its bounds")
  }
  if (!is.null(ridges)) for (q in seq_len(nrow(ridges))) {
    r <- ridges$correlation[q]
    if (is.na(r) || abs(r) < 0.9) next
    why <- sprintf("trades off with %%s along a ridge of the loss (estimates correlated %+.2f; the loss rises %s times more slowly along the ridge than across)",
                   r, if (is.finite(ridges$ratio[q])) format(ridges$ratio[q], digits = 2L) else "infinitely many")
    add(ridges$first[q], sprintf(why, ridges$second[q]))
    add(ridges$second[q], sprintf(why, ridges$first[q]))
  }
  out
}
