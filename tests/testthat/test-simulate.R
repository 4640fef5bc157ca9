# A small but lively case: levels differ per repetition, anchors per step.
sim_case <- function(m = 40, k = 6, steps = 12, seed = 7) {
  set.seed(seed)
  list(U0 = matrix(rnorm(m * k, 0, 0.2), m, k), Ic = rnorm(m, 0.5, 0.3),
       Anc = array(rep(seq(0, 1.3, length.out = steps), each = m * k) +
                     rnorm(m * k * steps, 0, 0.2), c(m, k, steps)),
       threshold = 0.9, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05),
       steps = steps, m = m, k = k)
}

run <- function(cs, W, ...)
  simulate_population(cs$U0, cs$Ic, W = W, Anc = cs$Anc, threshold = cs$threshold,
                      Ra = cs$Ra, Rb = cs$Rb, Rc = cs$Rc, steps = cs$steps, ...)

# The same run as a bare loop of steps through .Call.
bare_loop <- function(cs, W, record, threads = 2L) {
  m <- cs$m; k <- cs$k; n <- m * k; Nt <- cs$steps + 1L
  a <- step_args(U = cs$U0, Ic = rep(cs$Ic, k), W = W, m = m, k = k, Nt = Nt,
                 Anc = as.vector(cs$Anc), Thr = cs$threshold, Ra = cs$Ra,
                 Rb = cs$Rb, Rc = cs$Rc, Rec = record, Threads = threads)
  for (t in seq_len(cs$steps)) step(a, as.integer(t))
  a
}

test_that("the driver equals a bare loop of steps, bit for bit, also in batches", {
  cs <- sim_case()
  W <- matrix(rnorm(cs$m^2, 0, 0.05), cs$m)
  rec <- cbind(c(1, 5, 40), c(1, 3, 6))
  a <- bare_loop(cs, W, as.integer((rec[, 2] - 1) * cs$m + rec[, 1] - 1))
  check <- function(r) {
    expect_identical(r$counts, a$Cnt[-1, , drop = FALSE])
    expect_identical(r$totals, a$Tot)
    expect_identical(r$U, matrix(a$U, cs$m))
    expect_identical(r$S, a$S)
    expect_identical(r$status1, a$RecS[-1, ])
    expect_identical(r$records$U, a$RecU[-1, ])
    expect_identical(r$records$U0, a$RecU0[-1, ])
    expect_identical(r$records$Nb, a$RecNb[-1, ])
    expect_identical(r$records$AncSum, a$RecAncSum[-1, ])
  }
  check(run(cs, W, record = rec, threads = 3L))
  # batches of a few steps each: the records carry over between batches
  old <- morvelan:::.anchor_buffer_doubles
  assignInNamespace(".anchor_buffer_doubles", 5 * cs$m * cs$k, "morvelan")
  on.exit(assignInNamespace(".anchor_buffer_doubles", old, "morvelan"))
  check(run(cs, W, record = rec, threads = 1L))
})

test_that("every weight form gives the same counts", {
  cs <- sim_case(m = 30, k = 4)
  set.seed(8)
  # dyadic weights on few ties: every form sums exactly
  W <- matrix(0, cs$m, cs$m)
  W[sample(cs$m^2, 60)] <- sample(c(-0.25, 0.125, 0.5), 60, TRUE)
  diag(W) <- 0
  cs$U0[] <- round(cs$U0 * 64) / 64
  dense <- run(cs, W, sparse = FALSE)
  sl <- sparse_weights(W)
  fixed <- local({
    e <- max(colSums(W != 0))
    idx <- matrix(0L, e, cs$m); val <- matrix(0, e, cs$m)
    for (j in seq_len(cs$m)) { nz <- which(W[, j] != 0)
      idx[seq_along(nz), j] <- nz - 1L; val[seq_along(nz), j] <- W[nz, j] }
    list(idx, as.vector(val))
  })
  forms <- list(converted = W, list = sl, fixed = fixed,
                Matrix = Matrix::Matrix(W, sparse = TRUE))
  for (nm in names(forms)) {
    r <- run(cs, forms[[nm]])
    expect_identical(r$counts, dense$counts, info = nm)
    expect_identical(r$U, dense$U, info = nm)
  }
  expect_identical(run(cs, W)$weights, "list sparse (converted)")
  expect_identical(dense$weights, "dense")
  none <- run(cs, NULL)
  expect_identical(run(cs, matrix(0, cs$m, cs$m))$counts, none$counts)
})

test_that("a cluster of two PSOCK workers gives the same result", {
  skip_on_cran()
  cs <- sim_case(k = 5)
  W <- matrix(rnorm(cs$m^2, 0, 0.05), cs$m)
  rec <- cbind(c(2, 7, 3), c(1, 4, 5))
  one <- run(cs, W, record = rec, threads = 2L)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  two <- run(cs, W, record = rec, cl = cl)
  one$call <- two$call <- NULL
  expect_identical(two, one)
})

# FORK workers are children of this process, whose OpenMP runtime has just
# run a region of several threads; there every region runs on one thread.
test_that("a FORK cluster gives what one process gives", {
  skip_on_os("windows")
  cs <- sim_case(k = 5)
  W <- matrix(rnorm(cs$m^2, 0, 0.05), cs$m)
  rec <- cbind(c(2, 7, 3), c(1, 4, 5))
  one <- run(cs, W, record = rec, threads = 4L)
  cl <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(cl))
  two <- run(cs, W, record = rec, cl = cl)
  four <- run(cs, W, record = rec, cl = cl, threads = 4L)
  one$call <- two$call <- four$call <- NULL
  expect_identical(two, one)
  expect_identical(four, one)
  expect_identical(unlist(parallel::clusterCall(cl, default_threads)), c(1L, 1L))
})

test_that("the caller's vectors are unchanged", {
  cs <- sim_case()
  W <- matrix(rnorm(cs$m^2, 0, 0.05), cs$m)
  keep <- fresh(list(cs$U0, cs$Ic, W, cs$Anc))
  U0 <- cs$U0; Ic <- cs$Ic; Anc <- cs$Anc
  simulate_population(U0, Ic, W = W, Anc = Anc, threshold = 0.9, Ra = 0.2,
                      Rb = 0.3, Rc = 0.1, steps = cs$steps)
  simulate_population(U0[, 1], Ic, W = W, Anc = 0.5, threshold = 0.9, Ra = 0.2,
                      Rb = 0.3, Rc = 0.1, steps = 5, k = 3)
  expect_identical(list(U0, Ic, W, Anc), keep)
})

test_that("results: shapes, methods and long form", {
  cs <- sim_case(m = 20, k = 3, steps = 8)
  r <- run(cs, NULL, S0 = c(0, rep(1, 19)), record = 1:2)
  expect_s3_class(r, "morvelan_sim")
  expect_identical(dim(r$counts), c(8L, 3L))
  expect_identical(dim(r$status1), c(8L, 20L))
  expect_identical(dim(r$records$Anc), c(8L, 2L))
  expect_identical(r$switched0, c(1, 1, 1))
  expect_output(print(r), "20 individuals, 3 repetitions, 8 steps")
  expect_output(print(summary(r)), "Share switched at the end")
  df <- as.data.frame(r)
  expect_identical(nrow(df), 24L)
  expect_identical(df$cumulative[df$step == 8], as.vector(r$totals))
  f <- tempfile(fileext = ".png")
  png(f); plot(r); dev.off()
  expect_gt(file.size(f), 1000)
})

test_that("bad arguments are refused before any step, naming the argument", {
  cs <- sim_case(m = 5, k = 2, steps = 3)
  base <- list(U0 = cs$U0, Ic = 0.5, W = NULL, Anc = 0, threshold = 1,
               Ra = 0.1, Rb = 0.1, Rc = 0.1, steps = 3)
  cases <- list(
    list(list(U0 = "a"), "'U0' must be a numeric vector or matrix of starting levels"),
    list(list(Ic = 1:3), "'Ic' must have one value per individual (5), one per individual and repetition (5 x 2) or a single value; it has 3 values"),
    list(list(Ic = c(-1, 0, 0, 0, 0)), "'Ic' may not begin with -1"),
    list(list(W = matrix(0, 4, 4)), "'W' must be an m x m = 5 x 5 matrix, not 4 x 4"),
    list(list(W = list(list(0L), 1)), "'W' needs a list of m = 5 index vectors as element 1"),
    list(list(W = list(rep(list(5L), 5), rep(1, 5))), "'W' has row numbers outside 0 ... m - 1 = 4"),
    list(list(W = list(rep(list(0L), 5), 1)), "'W' has 1 weights for 5 row numbers"),
    list(list(W = list(matrix(0L, 1, 3), 1:3)), "'W' has an index matrix with 3 columns; it needs m = 5"),
    list(list(W = "x"), "'W' must be NULL, an m x m matrix"),
    list(list(G = c(1, 2)), "'G' must be a single number"),
    list(list(Anc = matrix(0, 5, 2)), "'Anc' must be a single value, an m x steps = 5 x 3 matrix"),
    list(list(threshold = NULL), "'threshold' must be a single number"),
    list(list(Ra = c(1, 2, 3)), "'Ra' must be one or two rates"),
    list(list(Rc = NA), "'Rc' must be one or two rates"),
    list(list(steps = 0), "'steps' must be a whole number of at least 1"),
    list(list(steps = 2.5), "'steps' must be a whole number of at least 1"),
    list(list(S0 = c(1, NA, 1, 1, 1)), "'S0' may not contain NA"),
    list(list(record = 6), "'record' must name individuals in 1 ... 5 (and repetitions in 1 ... 2)"),
    list(list(record = cbind(1, 3)), "'record' must name individuals in 1 ... 5"),
    list(list(threads = 0), "'threads' must be a whole number of at least 1"),
    list(list(check_na = NA), "'check_na' must be TRUE or FALSE"),
    list(list(k = 3), "'k' is 3, but 'U0' has 2 columns"),
    list(list(cl = 1), "'cl' must be NULL or a cluster")
  )
  for (cs_ in cases) {
    args <- utils::modifyList(base, cs_[[1]], keep.null = TRUE)
    expect_error(do.call(simulate_population, args), cs_[[2]], fixed = TRUE,
                 info = cs_[[2]])
  }
})

test_that("the default thread count honours the OpenMP limits", {
  withr_env <- function(vars, code) {
    old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
    do.call(Sys.setenv, as.list(vars))
    on.exit(for (v in names(old)) if (is.na(old[[v]])) Sys.unsetenv(v) else
      do.call(Sys.setenv, stats::setNames(list(old[[v]]), v)))
    code
  }
  expect_identical(withr_env(c(OMP_THREAD_LIMIT = "1"), default_threads()), 1L)
  expect_identical(withr_env(c(OMP_NUM_THREADS = "1,1"), default_threads()), 1L)
  expect_lte(default_threads(), parallel::detectCores())
})
