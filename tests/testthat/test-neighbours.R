# Weights straight from coordinates against the dense path they stand for:
# sparse_weights() of the matrix built from dist(xy), bit for bit, with the
# same random draws in the same order.
dense_radius <- function(xy, r, p, s) sparse_weights(goldenberg_weights(dist(xy), r, p, s))
dense_decay <- function(xy, rate, cutoff) {
  D <- as.matrix(dist(xy))
  W <- decay_weights(D, rate)
  W[D > cutoff] <- 0
  sparse_weights(W)
}

# Populations that reach the grid's corners: rounding at cell borders,
# distances exactly at the radius, duplicate points, more columns than axes
# gridded, and a radius so small against the span that cells are widened.
point_sets <- function() {
  set.seed(11)
  lat <- as.matrix(expand.grid(0:7, 0:6)) * 0.1          # ties at exactly 0.1
  x <- runif(20)
  list(
    none = matrix(numeric(0), 0, 2),
    one = matrix(0.5, 1, 2),
    two_same = matrix(0.25, 2, 3),
    line = matrix(runif(40), ncol = 1),
    plane = matrix(runif(120), ncol = 2),
    space = matrix(runif(180), ncol = 3),
    five = matrix(runif(200), ncol = 5),
    dups = matrix(runif(30), ncol = 2)[rep(1:15, 4), ],
    lattice = lat,
    shifted = lat + 1e6,                                  # coarse rounding
    spread = matrix(c(x, x + 1e-9, 1e3 * x), ncol = 1),
    # 2 and 3 are within the radius below, though x / r rounds them two
    # cells apart
    border = cbind(c(0, 0.47400681178783988, 0.94801362357567986, 3)),
    # sqrt(1 + 2^-52) rounds to 1: within radius 1, its square is not
    root = rbind(c(0, 0), c(1, 2^-26), c(0.3, 0.2)),
    # distances that overflow to Inf: within radius Inf only
    huge = rbind(c(0, 0), c(1e200, 0), c(-1e200, 1e200), c(0, 0)))
}
# (a radius of 0 ties coincident points only, Inf every pair)
radii <- list(none = c(0, 0.3), one = 0.3, two_same = c(0, 0.1), line = c(0.02, 0.3),
              plane = c(0, 0.08, 0.25, Inf), space = 0.3, five = c(0.4, 0.7),
              dups = c(0, 1e-12, 0.2, Inf), lattice = c(0, 0.1, sqrt(0.02)),
              shifted = 0.1, spread = 1e-9, border = 0.47400681178783999,
              root = 1, huge = c(0, 1e300, Inf))

test_that("the radius builder equals the dense path bit for bit, draws and stream included", {
  sets <- point_sets()
  for (nm in names(sets)) for (r in radii[[nm]]) for (p in c(0, 0.35, 1)) {
    xy <- sets[[nm]]
    info <- sprintf("%s, r = %g, p = %g", nm, r, p)
    s <- if (p == 1) -4 else 2.5
    set.seed(7); want <- dense_radius(xy, r, p, s); seed <- .Random.seed
    set.seed(7); got <- neighbour_weights(xy, r, p, s)
    expect_identical(got, want, info = info)
    expect_identical(.Random.seed, seed, info = info)
  }
  # negative ties do occur, and a tie at exactly the radius is one
  set.seed(7); w <- neighbour_weights(sets$lattice, 0.1, 0.35, 2.5)
  expect_true(any(w[[2]] < 0) && any(w[[2]] > 0))
  expect_identical(w[[1]][[1]], c(1L, 8L))
  # a vector is one coordinate, as dist() takes it; a data frame its columns
  v <- sets$line[, 1]
  expect_identical(neighbour_weights(v, 0.1), dense_radius(v, 0.1, 0, 1))
  df <- as.data.frame(sets$plane)
  expect_identical(neighbour_weights(df, 0.1), dense_radius(df, 0.1, 0, 1))
})

test_that("a larger population over many cells equals the dense path", {
  set.seed(3)
  xy <- matrix(runif(3000), ncol = 2)
  r <- sqrt(20 / (pi * 1500))                            # about 20 ties each
  set.seed(8); want <- dense_radius(xy, r, 0.2, 1); after <- runif(3)
  set.seed(8); got <- neighbour_weights(xy, r, 0.2, 1)
  expect_identical(got, want)
  expect_identical(runif(3), after)
  expect_gt(length(got[[2]]), 1500 * 15)
})

test_that("p = 0 leaves R's stream alone, also when there is none yet", {
  xy <- point_sets()$plane
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, envir = globalenv()))
  if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv())
  neighbour_weights(xy, 0.2, 0, 1)
  decay_neighbour_weights(xy, 1, 0.2)
  expect_false(exists(".Random.seed", globalenv()))
})

test_that("the decay builder equals the dense path with the cut-off applied", {
  sets <- point_sets()
  # a cut-off is a positive finite distance
  cuts <- lapply(radii, function(r) r[r > 0 & is.finite(r)])
  for (nm in names(sets)) for (cut in cuts[[nm]]) for (rate in c(0, 1.5, 720 / cut)) {
    xy <- sets[[nm]]
    expect_identical(decay_neighbour_weights(xy, rate, cut), dense_decay(xy, rate, cut),
                     info = sprintf("%s, cutoff = %g, rate = %g", nm, cut, rate))
  }
  # weights that underflow to 0 are dropped like any zero cell
  w <- decay_neighbour_weights(c(0, 1, 2, 2.5), 800, 1)
  expect_identical(w, list(list(integer(0), integer(0), 3L, 2L), rep(exp(-400), 2)))
})

test_that("the builders' results run in simulate_population() as the dense weights do", {
  set.seed(4)
  m <- 80; xy <- matrix(runif(2 * m), m)
  args <- list(U0 = matrix(rnorm(m * 3, 0, 0.1), m, 3), Ic = rnorm(m, 0.5, 0.3),
               Anc = 0.8, threshold = 0.7, Ra = 0.3, Rb = 0.5, Rc = 0.1,
               steps = 15, threads = 2, progress = FALSE)
  set.seed(9); a <- do.call(simulate_population, c(args, list(W = neighbour_weights(xy, 0.15, 0.3, 10))))
  set.seed(9); b <- do.call(simulate_population, c(args, list(W = goldenberg_weights(dist(xy), 0.15, 0.3, 10))))
  expect_identical(a$counts, b$counts)
  expect_identical(a$U, b$U)
})

test_that("under gctorture the routines give the same lists", {
  skip_if(nzchar(Sys.getenv("MORVELAN_VALGRIND")), "gctorture under valgrind takes too long")
  ns <- asNamespace("morvelan")
  xy <- point_sets()$dups[1:12, ]
  set.seed(2); g0 <- .Call(ns$C_GoldenbergNeighbours, xy, 0.3, 0.5, 2)
  v0 <- .Call(ns$C_VarNeighbours, xy, 1, 0.3)
  gctorture(TRUE)
  set.seed(2); g1 <- .Call(ns$C_GoldenbergNeighbours, xy, 0.3, 0.5, 2)
  v1 <- .Call(ns$C_VarNeighbours, xy, 1, 0.3)
  gctorture(FALSE)
  expect_identical(g1, g0)
  expect_identical(v1, v0)
})

test_that("bad arguments are refused with a message naming them", {
  xy <- matrix(runif(10), 5)
  bad_xy <- xy; bad_xy[3, 2] <- NA
  cases <- list(
    list(quote(neighbour_weights("a", 1)), "'xy' must be a numeric matrix of coordinates, one row per point"),
    list(quote(neighbour_weights(matrix(0, 3, 0), 1)), "'xy' must be a numeric matrix of coordinates, one row per point"),
    list(quote(neighbour_weights(bad_xy, 1)), "'xy' must hold finite coordinates, without NA"),
    list(quote(neighbour_weights(xy * Inf, 1)), "'xy' must hold finite coordinates, without NA"),
    list(quote(neighbour_weights(xy, -0.1)), "'radius' must be a single number of at least 0"),
    list(quote(neighbour_weights(xy, NaN)), "'radius' must be a single number of at least 0"),
    list(quote(neighbour_weights(xy, c(1, 2))), "'radius' must be a single number of at least 0"),
    list(quote(neighbour_weights(xy, 1, p = 1.5)), "'p' must be a single number between 0 and 1"),
    list(quote(neighbour_weights(xy, 1, p = NA)), "'p' must be a single number between 0 and 1"),
    list(quote(neighbour_weights(xy, 1, scale = 0)), "'scale' must be a single finite non-zero number"),
    list(quote(neighbour_weights(xy, 1, scale = NaN)), "'scale' must be a single finite non-zero number"),
    list(quote(decay_neighbour_weights(xy, -1, 1)), "'rate' must be a single finite non-negative number"),
    list(quote(decay_neighbour_weights(xy, "1", 1)), "'rate' must be a single finite non-negative number"),
    list(quote(decay_neighbour_weights(xy, 1, -2)), "'cutoff' must be a single positive finite number"),
    # the routines check for themselves when called directly
    list(quote(.Call(asNamespace("morvelan")$C_GoldenbergNeighbours, 1:4, 1, 0, 1)),
         " argument 1 ('xy') of 'GoldenbergNeighbours': must be a double matrix, not of type 'integer'"),
    list(quote(.Call(asNamespace("morvelan")$C_GoldenbergNeighbours, bad_xy, 1, 0, 1)),
         " argument 1 ('xy') of 'GoldenbergNeighbours': coordinate [3, 2] is not finite"),
    list(quote(.Call(asNamespace("morvelan")$C_GoldenbergNeighbours, xy, 1, 2, 1)),
         " argument 3 ('p') of 'GoldenbergNeighbours': must be a single number in [0, 1]"),
    list(quote(.Call(asNamespace("morvelan")$C_VarNeighbours, xy, 1, c(1, 1))),
         " argument 3 ('cutoff') of 'VarNeighbours': must be a single positive finite number"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})
