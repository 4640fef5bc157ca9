.distances <- function(D) {
  if (inherits(D, "dist")) D <- as.matrix(D)
  if (!is.matrix(D) || !.is_num(D) || nrow(D) != ncol(D))
    .bad("D", "must be a square numeric matrix of distances (or a 'dist' object)")
  storage.mode(D) <- "double"
  D
}

.scalar <- function(x, arg) {
  if (!.is_num(x) || length(x) != 1L) .bad(arg, "must be a single number")
  as.double(x)
}

goldenberg_weights <- function(D, radius, p = 0, scale = 1) {
  D <- .distances(D)
  W <- matrix(0, nrow(D), ncol(D), dimnames = dimnames(D))
  .Call(GoldenbergDistance, c(.scalar(radius, "radius"), .scalar(p, "p")), D, W,
        .scalar(scale, "scale"))
  W
}

decay_weights <- function(D, rate) {
  D <- .distances(D)
  W <- matrix(0, nrow(D), ncol(D), dimnames = dimnames(D))
  .Call(VarDistance, .scalar(rate, "rate"), D, W)
  W
}

sparse_weights <- function(W, max_share = 1) {
  if (!is.matrix(W) || !.is_num(W) || nrow(W) != ncol(W))
    .bad("W", "must be a square numeric matrix")
  max_share <- .scalar(max_share, "max_share")
  if (is.na(max_share) || max_share < 0 || max_share > 1)
    .bad("max_share", "must lie between 0 and 1")
  storage.mode(W) <- "double"
  m <- nrow(W)
  cnt <- .Call(isSparse, W, floor(max_share * m * m) + 1)
  if (isFALSE(cnt)) return(W)
  if (isTRUE(cnt)) cnt <- integer(m)
  .Call(filled, W, cnt)
}
