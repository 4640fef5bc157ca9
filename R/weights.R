# Weights: the builders from distances, the list sparse form, and the weight
# forms as the driver hands them to the step.

# A dense matrix with fewer than a tenth of its cells non-zero runs in the
# list sparse form (the benchmark: a stored weight costs about six times a
# dense cell, so the sparse step wins below about 15 %). isSparse() takes a
# whole threshold t and keeps the counts when fewer than t cells are
# non-zero; for a count c, c < m^2 / 10 exactly when c < ceiling(m^2 / 10),
# formed in whole numbers so that no rounding moves the line.
.sparse_limit <- function(m) {
  cells <- as.double(m) * m
  (cells + 9) %/% 10
}

.distances <- function(D) {
  if (inherits(D, "dist")) D <- as.matrix(D)
  if (!is.matrix(D) || !.is_num(D) || nrow(D) != ncol(D))
    .bad("D", "must be a square numeric matrix of distances (or a 'dist' object)")
  if (!is.double(D)) storage.mode(D) <- "double"
  .refuse_na(D, "D", .at_cell(nrow(D)))
  neg <- which(D < 0)
  if (length(neg))
    .bad("D", "may not hold negative distances; it has %s %s", .num_text(D[neg[1L]]),
         .at_cell(nrow(D))(neg[1L]))
  D
}

.at_cell <- function(n) function(p)
  sprintf("at row %d, column %d", (p - 1L) %% n + 1L, (p - 1L) %/% n + 1L)

# A single number in [lo, hi]; Inf only where allowed.
.in_range <- function(x, arg, lo, hi = Inf, finite = FALSE, what) {
  if (!.is_num(x) || length(x) != 1L || is.na(x) || x < lo || x > hi ||
      (finite && !is.finite(x)))
    .bad(arg, "must be %s", what)
  as.double(x)
}

# The radius of both neighbourhood builders (goldenberg_weights() and
# neighbour_weights(), which give the same ties): a distance equal to it
# lies inside, so 0 ties coincident points and Inf every pair.
.radius <- function(radius) .in_range(radius, "radius", 0, what = "a single number of at least 0")

goldenberg_weights <- function(D, radius, p = 0, scale = 1) {
  D <- .distances(D)
  radius <- .radius(radius)
  p <- .in_range(p, "p", 0, 1, what = "a probability: a single number in [0, 1]")
  # a negative scale makes every tie negative (inhibiting neighbours)
  scale <- .in_range(scale, "scale", -Inf, finite = TRUE,
                     what = "a single finite non-zero number (the weights are 1 / scale)")
  if (scale == 0) .bad("scale", "must be a single finite non-zero number (the weights are 1 / scale)")
  W <- matrix(0, nrow(D), ncol(D), dimnames = dimnames(D))
  .Call(C_GoldenbergDistance, c(radius, p), D, W, scale)
  W
}

decay_weights <- function(D, rate) {
  D <- .distances(D)
  rate <- .in_range(rate, "rate", 0, finite = TRUE, what = "a single finite number of at least 0")
  W <- matrix(0, nrow(D), ncol(D), dimnames = dimnames(D))
  .Call(C_VarDistance, rate, D, W)
  # rate 0 ties every pair with weight 1, one out of reach too (the routine
  # gives exp(-Inf * 0), NaN, there)
  if (rate == 0) {
    far <- which(is.infinite(D) & row(D) != col(D))
    W[far] <- 1
  }
  W
}

# A sparse Matrix as the list sparse form: the cells that are not 0 (NaN
# included), column by column, as filled() would take them from the dense
# matrix.
.matrix_to_list <- function(W) {
  W <- methods::as(methods::as(methods::as(W, "CsparseMatrix"), "generalMatrix"), "dMatrix")
  m <- nrow(W)
  keep <- W@x != 0 | is.na(W@x)
  col <- rep.int(seq_len(m), diff(W@p))[keep]
  idx <- unname(split(W@i[keep], factor(col, levels = seq_len(m))))
  list(idx, as.double(W@x[keep]))
}

.need_matrix_pkg <- function(arg) {
  if (!requireNamespace("Matrix", quietly = TRUE))
    .bad(arg, "is a Matrix object, but the Matrix package is not available")
}

sparse_weights <- function(W, max_share = 1) {
  max_share <- .single(max_share, "max_share")
  if (max_share < 0 || max_share > 1) .bad("max_share", "must lie between 0 and 1")
  if (inherits(W, "Matrix")) {
    .need_matrix_pkg("W")
    if (length(dim(W)) != 2L || nrow(W) != ncol(W)) .bad("W", "must be a square numeric matrix")
    L <- .matrix_to_list(W)
    return(if (length(L[[2]]) <= .share_limit(max_share, nrow(W))) .with_order(L) else W)
  }
  if (!is.matrix(W) || !.is_num(W) || nrow(W) != ncol(W))
    .bad("W", "must be a square numeric matrix or a sparse Matrix")
  if (!is.double(W)) storage.mode(W) <- "double"
  m <- nrow(W)
  cnt <- .Call(C_isSparse, W, .share_limit(max_share, m) + 1)
  if (isFALSE(cnt)) return(W)
  if (isTRUE(cnt)) cnt <- integer(m)
  .with_order(.Call(C_filled, W, cnt))
}

# Weights in the list sparse form with their order of locality kept as
# their "order" (the individuals, 1-based, in the order of a breadth-first
# search over the ties, tieOrder()): a run that splits its individuals over
# the threads lays them out in it instead of searching for one. The order is
# a function of the ties alone, so the same ties carry the same order
# whichever builder made them; it changes where values lie in memory, never
# a value.
.with_order <- function(W) {
  attr(W, "order") <- .Call(C_tieOrder, W)
  W
}

# The most non-zero cells of an m x m matrix within a share: a share given
# in decimals (0.29) is a hair off in binary, and its product with m^2 may
# fall just below the whole number it stands for.
.share_limit <- function(share, m) {
  floor(share * (as.double(m) * m) * (1 + 4 * .Machine$double.eps))
}

# The weights as checkArgs() takes them: a Matrix as its list form (the
# cells that are not 0, column by column) with its dimensions; any other
# value as it is.
.weights_in <- function(W) {
  if (!inherits(W, "Matrix")) return(list(W = W, dim = NULL, from = NULL))
  .need_matrix_pkg("W")
  list(W = .matrix_to_list(W), dim = as.integer(dim(W)), from = "Matrix")
}

# The weights as the step takes them, from what the check found (their
# form, whether their types need converting): list(W = , form = , entries = ),
# the entries being the stored weights (m^2 for a dense matrix). A dense
# matrix with few weights runs in the list sparse form (with `sparse`).
.weights_out <- function(W, form, conv, m, sparse) {
  if (form == "list") {
    o <- attr(W, "order", exact = TRUE)
    if (conv) W <- list(lapply(W[[1L]], as.integer), as.double(W[[2L]]))
    else W <- list(W[[1L]], W[[2L]])
    # the same ties: their order stays theirs (the step checks it)
    attr(W, "order") <- o
    return(list(W = W, form = "list sparse", entries = length(W[[2L]])))
  }
  if (form == "none") return(list(W = numeric(0), form = "none", entries = 0))
  if (form == "matrix") return(list(W = W, form = "list sparse (from Matrix)", entries = length(W[[2L]])))
  if (form == "fixed") {
    idx <- W[[1L]]
    if (conv && !is.integer(idx)) storage.mode(idx) <- "integer"
    return(list(W = list(idx, if (conv) as.double(W[[2L]]) else W[[2L]]), form = "fixed-count sparse",
                entries = length(W[[2L]])))
  }
  if (conv) storage.mode(W) <- "double"
  if (isTRUE(sparse) && m > 0L) {
    cnt <- .Call(C_isSparse, W, .sparse_limit(m))
    if (is.integer(cnt))
      return(list(W = .with_order(.Call(C_filled, W, cnt)), form = "list sparse (converted)",
                  entries = sum(cnt)))
    if (isTRUE(cnt))
      return(list(W = list(rep(list(integer(0)), m), numeric(0)), form = "list sparse (converted)",
                  entries = 0))
  }
  list(W = W, form = "dense", entries = as.double(m) * m)
}

# The weights of a population of m, checked and as the step takes them.
# `threads`: the run's thread count, for the scans (NULL: the default).
.weights <- function(W, m, sparse, threads = NULL) {
  w <- .weights_in(W)
  a <- .no_args
  a[c("W", "Wdim", "threads")] <- list(w$W, w$dim, threads)
  r <- .check_args(a, "W", .given_sizes(m, 1L))
  .weights_out(w$W, r$w_form, r$w_convert, m, sparse)
}
