# Weights in the list sparse form straight from coordinates, as
# sparse_weights() of the dense builders on dist(xy) gives them, without the
# m x m matrices (the routines compare only points in adjacent grid cells).

# Points as a double matrix of finite coordinates, one row a point; a vector
# is one coordinate, as dist() takes it.
.coordinates <- function(xy) {
  if (is.data.frame(xy)) xy <- as.matrix(xy)
  if (is.null(dim(xy)) && .is_num(xy)) xy <- matrix(xy, ncol = 1L)
  if (!is.matrix(xy) || !.is_num(xy) || ncol(xy) < 1L)
    .bad("xy", "must be a numeric matrix of coordinates, one row per point")
  if (!all(is.finite(xy))) .bad("xy", "must hold finite coordinates, without NA")
  if (!is.double(xy)) storage.mode(xy) <- "double"
  xy
}

.single_param <- function(x, arg, ok, what) {
  if (!.is_num(x) || length(x) != 1L || !is.finite(x) || !ok(x))
    .bad(arg, "must be a single %s", what)
  as.double(x)
}

neighbour_weights <- function(xy, radius, p = 0, scale = 1) {
  xy <- .coordinates(xy)
  radius <- .radius(radius)
  p <- .single_param(p, "p", function(x) x >= 0 && x <= 1, "number between 0 and 1")
  scale <- .single_param(scale, "scale", function(x) x != 0, "finite non-zero number")
  .Call(C_GoldenbergNeighbours, xy, radius, p, scale)
}

decay_neighbour_weights <- function(xy, rate, cutoff) {
  xy <- .coordinates(xy)
  rate <- .single_param(rate, "rate", function(x) x >= 0, "finite non-negative number")
  cutoff <- .single_param(cutoff, "cutoff", function(x) x > 0, "positive finite number")
  .Call(C_VarNeighbours, xy, rate, cutoff)
}
