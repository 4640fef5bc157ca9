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

goldenberg_weights <- function(D, radius, p = 0, scale = 1) {
  D <- .distances(D)
  radius <- .in_range(radius, "radius", 0, what = "a single number of at least 0")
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
    return(if (length(L[[2]]) <= .share_limit(max_share, nrow(W))) L else W)
  }
  if (!is.matrix(W) || !.is_num(W) || nrow(W) != ncol(W))
    .bad("W", "must be a square numeric matrix or a sparse Matrix")
  if (!is.double(W)) storage.mode(W) <- "double"
  m <- nrow(W)
  cnt <- .Call(C_isSparse, W, .share_limit(max_share, m) + 1)
  if (isFALSE(cnt)) return(W)
  if (isTRUE(cnt)) cnt <- integer(m)
  .Call(C_filled, W, cnt)
}

# The most non-zero cells of an m x m matrix within a share: a share given
# in decimals (0.29) is a hair off in binary, and its product with m^2 may
# fall just below the whole number it stands for.
.share_limit <- function(share, m) {
  floor(share * (as.double(m) * m) * (1 + 4 * .Machine$double.eps))
}

# The place of weight p of a list or fixed-count form: the individuals it
# joins (index vectors are columns: the influences on one individual).
.at_weight <- function(rows, cols) function(p)
  sprintf("at weight %d (the weight of individual %d on individual %d)", p, rows[p] + 1L, cols[p])

# Row numbers of a sparse form: whole, not NA, in 0 ... m - 1. `pos` names
# the place of element p of `r` (all row numbers one after the other).
.check_rows <- function(r, m, where, threads = NULL) {
  if (!length(r)) return(invisible())
  .refuse_na(r, "W", where, threads)
  frac <- which(r != round(r))
  if (length(frac))
    .bad("W", "has row numbers that are not whole; it has %s %s", .num_text(r[frac[1L]]), where(frac[1L]))
  out <- which(r < 0 | r > m - 1)
  if (length(out))
    .bad("W", "has row numbers outside 0 ... m - 1 = %d; it has %s %s", m - 1L,
         .num_text(r[out[1L]]), where(out[1L]))
}

# The weights as the step takes them: list(W = , form = , entries = ), the
# entries being the stored weights (m^2 for a dense matrix). `threads`: the
# run's thread count, for the scans (NULL: the default).
.weights <- function(W, m, sparse, threads = NULL) {
  if (is.null(W) || length(W) == 0L) return(list(W = numeric(0), form = "none", entries = 0))
  if (inherits(W, "Matrix")) {
    .need_matrix_pkg("W")
    if (!identical(dim(W), c(m, m))) .bad("W", "must be an m x m = %d x %d matrix", m, m)
    C <- methods::as(methods::as(W, "CsparseMatrix"), "generalMatrix")
    x <- methods::as(C, "dMatrix")@x
    na <- .first_na(x, threads)
    if (!is.null(na)) {
      col <- rep.int(seq_len(m), diff(C@p))[na$pos]
      row <- C@i[na$pos] + 1L
      .bad("W", "may not contain NA or NaN; it has %s at row %d, column %d (the weight of individual %d on individual %d)",
           na$what, row, col, row, col)
    }
    L <- .matrix_to_list(W)
    return(list(W = L, form = "list sparse (from Matrix)", entries = length(L[[2]])))
  }
  if (is.matrix(W)) {
    if (!.is_num(W)) .bad("W", "must be a numeric matrix")
    if (!identical(dim(W), c(m, m))) .bad("W", "must be an m x m = %d x %d matrix, not %d x %d",
                                          m, m, nrow(W), ncol(W))
    .refuse_na(W, "W", function(p) {
      r <- (p - 1L) %% m + 1L
      c <- (p - 1L) %/% m + 1L
      sprintf("at row %d, column %d (the weight of individual %d on individual %d)", r, c, r, c)
    }, threads)
    if (!is.double(W)) storage.mode(W) <- "double"
    if (isTRUE(sparse) && m > 0L) {
      cnt <- .Call(C_isSparse, W, .sparse_limit(m))
      if (is.integer(cnt))
        return(list(W = .Call(C_filled, W, cnt), form = "list sparse (converted)", entries = sum(cnt)))
      if (isTRUE(cnt))
        return(list(W = list(rep(list(integer(0)), m), numeric(0)), form = "list sparse (converted)",
                    entries = 0))
    }
    return(list(W = W, form = "dense", entries = as.double(m) * m))
  }
  if (!is.list(W) || length(W) != 2L)
    .bad("W", "must be NULL, an m x m matrix, a sparse Matrix, or a list of an index part and a weight vector")
  idx <- W[[1]]
  val <- W[[2]]
  # the list form as sparse_weights() makes it passes in one compiled pass
  if (.Call(C_plainTies, idx, val, as.integer(m)))
    return(list(W = list(idx, val), form = "list sparse", entries = length(val)))
  if (!.is_num(val)) .bad("W", "has a weight vector (element 2) that is not numeric")
  val <- as.double(val)
  if (is.matrix(idx)) {
    if (!.is_num(idx)) .bad("W", "has an index matrix (element 1) that is not numeric")
    e <- nrow(idx)
    if (ncol(idx) != m) .bad("W", "has an index matrix with %d columns; it needs m = %d", ncol(idx), m)
    if (length(val) != e * m) .bad("W", "has %d weights; the index matrix asks for %d", length(val), e * m)
    .check_rows(idx, m, function(p) sprintf("in row %d, column %d of the index matrix",
                                            (p - 1L) %% e + 1L, (p - 1L) %/% e + 1L), threads)
    if (!is.integer(idx)) storage.mode(idx) <- "integer"
    .refuse_na(val, "W", .at_weight(as.vector(idx), rep(seq_len(m), each = e)), threads)
    return(list(W = list(idx, val), form = "fixed-count sparse", entries = length(val)))
  }
  if (!is.list(idx) || length(idx) != m)
    .bad("W", "needs a list of m = %d index vectors as element 1", m)
  # plain integer vectors (as sparse_weights() makes them) pass without a
  # closure call per individual
  plain <- is.null(attributes(idx)) && all(vapply(idx, is.integer, NA)) &&
    all(vapply(lapply(idx, attributes), is.null, NA))
  if (!plain && !all(vapply(idx, function(r) .is_num(r) || is.null(r), TRUE)))
    .bad("W", "has index vectors that are not numeric")
  len <- lengths(idx)
  rows <- as.double(unlist(idx))
  cols <- rep.int(seq_len(m), len)
  .check_rows(rows, m, function(p)
    sprintf("at position %d of index vector %d", p - sum(len[seq_len(cols[p] - 1L)]), cols[p]), threads)
  if (sum(len) != length(val))
    .bad("W", "has %d weights for %d row numbers", length(val), sum(len))
  .refuse_na(val, "W", .at_weight(rows, cols), threads)
  list(W = list(if (plain) idx else lapply(idx, as.integer), val), form = "list sparse",
       entries = length(val))
}
