# The order of locality that the builders and conversions keep with weights
# in the list sparse form (their "order"): a run that splits its
# individuals over the threads takes it instead of searching for one, and
# every value is the one without it, whatever the attribute holds.

order_values <- function(r) unclass(r)[c("counts", "totals", "U", "S", "switch_step", "records")]

# A run of the population xy on W, its individuals split over `threads`
# threads in an order of their own (rows_order: 1 wherever it can, -1
# where it pays), with records and shared anchors.
order_run <- function(W, k, threads, rows_order = 1L, steps = 9L, check_na = FALSE, Anc = NULL) {
  m <- length(W[[1L]])
  on.exit(tune_step(rows_from = -1L, rows_order = -1L))
  tune_step(rows_from = 0L, rows_order = rows_order)
  set.seed(5)
  U0 <- matrix(rnorm(m * k, 0, 0.4), m, k)
  if (is.null(Anc)) Anc <- seq(0, 0.8, length.out = steps)
  simulate_population(U0 = U0, Ic = rnorm(m, 0.4, 0.3), W = W, Anc = Anc, threshold = 0.5,
                      Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), steps = steps,
                      record = rbind(c(1L, 1L), c(m, k), c(m %/% 2L, 1L)), threads = threads, check_na = check_na,
                      progress = FALSE)
}

order_counts <- function() step_counts()[c("searched", "taken")]

# A dense matrix with few weights (converted to the list form).
order_dense <- function() {
  set.seed(22)
  D <- matrix(0, 150, 150)
  D[sample.int(length(D), 900)] <- runif(900, -0.2, 0.2)
  D
}

order_weights <- function() {
  set.seed(21)
  xy <- matrix(runif(2 * 600), ncol = 2)
  list(radius = neighbour_weights(xy, 0.06, 0.2, 8),
       decay = decay_neighbour_weights(xy, 3, 0.05),
       dense = sparse_weights(order_dense()))
}

test_that("the builders keep an order of locality that is a function of the ties alone", {
  for (W in order_weights()) {
    o <- attr(W, "order", exact = TRUE)
    expect_type(o, "integer")
    expect_identical(sort(o), seq_along(W[[1L]]))
    # the same ties without the attribute give the same order
    expect_identical(.Call("tieOrder", list(W[[1L]], W[[2L]]), PACKAGE = "morvelan"), o)
    # neighbours numbered near each other: their ties lead less far
    inv <- order(o)
    gap <- function(p) mean(abs(unlist(lapply(seq_along(W[[1L]]), function(j) p[W[[1L]][[j]] + 1L] - p[j]))))
    expect_lt(gap(inv), gap(seq_along(o)))
  }
  # a dense matrix converted in a run takes its order along, and a
  # Matrix's list form carries it as the dense one's does
  D <- order_dense()
  W <- sparse_weights(D)
  expect_identical(morvelan:::.weights(D, 150L, TRUE)$W, W)
  if (requireNamespace("Matrix", quietly = TRUE))
    expect_identical(sparse_weights(Matrix::Matrix(D, sparse = TRUE)), W)
  expect_error(.Call("tieOrder", list(list(2L, 0L), 1), PACKAGE = "morvelan"), "column 1")
  expect_error(.Call("tieOrder", 1:3, PACKAGE = "morvelan"), "list sparse form")
})

test_that("a run gives the same values with the kept order, without it and with a tampered one", {
  ws <- order_weights()
  for (nm in names(ws)) {
    W <- ws[[nm]]
    m <- length(W[[1L]])
    o <- attr(W, "order")
    bare <- list(W[[1L]], W[[2L]])
    tampered <- list(reversed = rev(o), repeated = replace(o, 2L, o[1L]), short = o[-1L],
                     zero_based = o - 1L, na = replace(o, m, NA_integer_),
                     double = as.double(o), beyond = replace(o, 1L, m + 1L))
    for (k in c(1L, 5L)) for (threads in c(1L, 3L)) {
      info <- paste(nm, "k", k, "threads", threads)
      want <- order_values(order_run(bare, k, threads, rows_order = 0L))
      expect_identical(order_values(order_run(W, k, threads)), want, info = info)
      expect_identical(order_values(order_run(bare, k, threads)), want, info = paste(info, "searched"))
      for (t in names(tampered)) {
        Wt <- W
        attr(Wt, "order") <- tampered[[t]]
        expect_identical(order_values(order_run(Wt, k, threads)), want, info = paste(info, t))
      }
    }
  }
  # a run stopped by a NaN level stops where it does without the order
  W <- ws$radius
  A <- seq(0, 0.8, length.out = 9)
  A[6:7] <- c(-1.7e308, 1.7e308)
  msg <- function(W) tryCatch(order_run(W, 3L, 3L, check_na = TRUE, Anc = A), error = conditionMessage)
  want <- msg(list(W[[1L]], W[[2L]]))
  expect_match(want, "became NaN in step 7")
  expect_identical(msg(W), want)
})

test_that("runs on the same weights take their kept order instead of searching again", {
  W <- order_weights()$radius
  bare <- list(W[[1L]], W[[2L]])
  bad <- W
  attr(bad, "order") <- rev(attr(W, "order"))[c(1L, 1L, seq_along(W[[1L]])[-(1:2)])]
  before <- order_counts()
  for (i in 1:3) order_run(W, 4L, 2L)
  d <- order_counts() - before
  expect_identical(d[["searched"]], 0)
  expect_identical(d[["taken"]], 3)
  # weights without one, or with one that is no permutation, are searched
  before <- order_counts()
  order_run(bare, 4L, 2L)
  order_run(bad, 4L, 2L)
  d <- order_counts() - before
  expect_identical(d[["searched"]], 2)
  expect_identical(d[["taken"]], 0)
  # a run of several batches takes it once, and keeps it for the others
  old <- morvelan:::.batch_units
  on.exit(assignInNamespace(".batch_units", old, "morvelan"))
  assignInNamespace(".batch_units", 3.5 * 4 * length(W[[1L]]) / 2, "morvelan")
  before <- order_counts()
  order_run(W, 4L, 2L, steps = 30L)
  expect_identical(order_counts() - before, c(searched = 0, taken = 1))
})
