# Every input that cannot be meant is refused before any step runs, with an
# error that names the argument and, where it helps, the first offending
# position; shown as R shows it, without the call.
test_that("bad inputs are refused, each with its message", {
  set.seed(1)
  U0 <- matrix(rnorm(10), 5, 2)
  base <- list(U0 = U0, Ic = 0.5, W = NULL, Anc = 0, threshold = 1,
               Ra = 0.1, Rb = 0.1, Rc = 0.1, steps = 3, progress = FALSE)
  sim <- function(...) do.call(simulate_population, utils::modifyList(base, list(...), keep.null = TRUE))
  put <- function(x, i, v) { x[i] <- v; x }
  D <- as.matrix(dist(matrix(runif(8), 4)))
  rows <- list(0L, integer(0), c(1L, 3L), 2L, 4L)
  fixed <- matrix(c(1L, 0L, 3L, 2L, 4L), 1)
  rates <- "must be one or two rates (for a positive and for any other difference), without NA, NaN or Inf"
  sizes <- "(m = 5 from the rows of 'U0'; k = 2 from the columns of 'U0')"
  record <- "'record' must name individuals in 1 ... 5 (and repetitions in 1 ... 2)"
  # a stopped cluster keeps its nodes, their connections closed
  stopped <- parallel::makePSOCKcluster(1)
  parallel::stopCluster(stopped)
  S01 <- "'S0' must hold 1 (active) or 0 (switched), or TRUE and FALSE; it has"
  cases <- list(
    # sizes and shapes
    list(quote(sim(U0 = "a")), "'U0' must be a numeric vector or matrix of starting levels"),
    list(quote(sim(Ic = 1:3)), paste("'Ic' must have one value per individual (5), one per individual and repetition (5 x 2) or a single value; it has 3 values", sizes)),
    list(quote(sim(Ic = c(-1, 0, 0, 0, 0))), "'Ic' may not begin with -1 (the step refuses an own level of -1 for the first individual)"),
    list(quote(sim(G = c(1, 2))), "'G' must be a single number"),
    list(quote(sim(threshold = NULL)), "'threshold' must be a single number"),
    list(quote(sim(Anc = matrix(0, 5, 2))), paste("'Anc' must be a single value, one value per step (3), an m x steps = 5 x 3 matrix, an m x k x steps = 5 x 2 x 3 array or a function of the step", sizes)),
    list(quote(sim(Anc = 1:5)), paste("'Anc' must be a single value, one value per step (3), an m x steps = 5 x 3 matrix, an m x k x steps = 5 x 2 x 3 array or a function of the step", sizes)),
    list(quote(sim(U0 = U0[1:3, ], Anc = c(0, 0.5, 1))), "'Anc' has 3 values, as many as steps and as individuals: give one value per step as an m x steps matrix (matrix(Anc, m, steps, byrow = TRUE)) or a function of the step (m = 3 from the rows of 'U0'; k = 2 from the columns of 'U0')"),
    list(quote(sim(Anc = c(0, NaN, 1))), "'Anc' may not contain NA or NaN; it has NaN at step 2 (every individual and repetition)"),
    list(quote(sim(Anc = c(0, 1, -Inf))), "'Anc' may not contain Inf or -Inf; it has -Inf at step 3 (every individual and repetition)"),
    list(quote(sim(Ra = c(1, 2, 3))), paste("'Ra'", rates)),
    list(quote(sim(steps = 0)), "'steps' must be a whole number of at least 1"),
    list(quote(sim(steps = 2.5)), "'steps' must be a whole number of at least 1"),
    list(quote(sim(steps = TRUE)), "'steps' must be a whole number of at least 1"),
    list(quote(sim(k = 3)), "'k' is 3, but 'U0' has 2 columns (repetitions)"),
    list(quote(sim(k = 2.7)), "'k' must be a whole number of at least 1"),
    list(quote(sim(U0 = numeric(50000), k = 50000)), "'k' gives m * k = 50000 * 50000 = 2500000000 levels, beyond the integer range: one run holds at most 2^31 - 1 = 2147483647"),
    list(quote(sim(threads = 0)), "'threads' must be a whole number of at least 1"),
    list(quote(sim(threads = TRUE)), "'threads' must be a whole number of at least 1"),
    # whole, but beyond an int: said so, with the limit
    list(quote(sim(threads = 1e10)), "'threads' is 1e+10, beyond the limit: a count is at most 2^31 - 1 = 2147483647"),
    list(quote(sim(U0 = U0[, 1], k = 2^31)), "'k' is 2147483648, beyond the limit: a count is at most 2^31 - 1 = 2147483647"),
    list(quote(sim(check_na = NA)), "'check_na' must be TRUE or FALSE"),
    list(quote(sim(cl = 1)), "'cl' must be NULL or a cluster of the parallel package"),
    list(quote(sim(cl = stopped)), "'cl' is a stopped cluster (node 1 has no open connection); start a new one with parallel::makeCluster()"),
    # sizes: an empty population, more than two dimensions, a size that
    # disagrees with m (said where m came from), a step count beyond the limit
    list(quote(sim(U0 = numeric(0))), "'U0' holds no individual: a run needs at least one"),
    list(quote(sim(U0 = matrix(0, 0, 2))), "'U0' holds no individual: a run needs at least one"),
    list(quote(sim(U0 = matrix(0, 5, 0))), "'U0' must have at least one repetition"),
    list(quote(sim(U0 = array(0, c(5, 2, 3)))), "'U0' must be a vector or a matrix (individuals x repetitions), not an array of 3 dimensions (5 x 2 x 3)"),
    list(quote(sim(U0 = U0[-1, ], Ic = matrix(0.5, 5, 2))), "'Ic' must have one value per individual (4), one per individual and repetition (4 x 2) or a single value; it has 5 x 2 (m = 4 from the rows of 'U0'; k = 2 from the columns of 'U0')"),
    list(quote(sim(U0 = U0[-1, ], Anc = array(0, c(5, 2, 3)))), "'Anc' must be a single value, one value per step (3), an m x steps = 4 x 3 matrix, an m x k x steps = 4 x 2 x 3 array or a function of the step (m = 4 from the rows of 'U0'; k = 2 from the columns of 'U0')"),
    list(quote(sim(U0 = U0[-1, 1], Ic = matrix(0.5, 5, 2))), "'Ic' must have one value per individual (4), one per individual and repetition (4 x 2) or a single value; it has 5 x 2 (m = 4 from the length of 'U0'; k = 2 from the columns of 'Ic')"),
    list(quote(sim(U0 = U0[, 1], k = 3, S0 = c(1, 0))), "'S0' must have one value per individual (5), one per individual and repetition (5 x 3) or a single value; it has 2 values (m = 5 from the length of 'U0'; k = 3 from 'k')"),
    list(quote(sim(U0 = U0[-1, ], W = matrix(0, 5, 5))), "'W' must be an m x m = 4 x 4 matrix, not 5 x 5 (m from the rows of 'U0')"),
    list(quote(sim(steps = 3e9)), "'steps' is 3e+09, beyond the limit: a run takes at most 2^31 - 2 = 2147483646 steps"),
    list(quote(sim(steps = 2^31 - 1)), "'steps' is 2147483647, beyond the limit: a run takes at most 2^31 - 2 = 2147483646 steps"),
    # values that are not finite, in every input but the threshold
    list(quote(sim(U0 = put(U0, 7, Inf))), "'U0' may not contain Inf or -Inf; it has Inf at individual 2, repetition 2"),
    list(quote(sim(Ic = c(0, -Inf, 0, 0, 0))), "'Ic' may not contain Inf or -Inf; it has -Inf at individual 2 (every repetition)"),
    list(quote(sim(Ic = Inf)), "'Ic' may not be Inf or -Inf; it is Inf"),
    list(quote(sim(G = Inf)), "'G' must be a single finite number, not Inf"),
    list(quote(sim(Ra = Inf)), paste0("'Ra' ", rates, "; element 1 is Inf")),
    list(quote(sim(Rb = c(0.1, -Inf))), paste0("'Rb' ", rates, "; element 2 is -Inf")),
    list(quote(sim(Rc = c(Inf, 0.1))), paste0("'Rc' ", rates, "; element 1 is Inf")),
    list(quote(sim(Anc = Inf)), "'Anc' may not be Inf or -Inf; it is Inf"),
    list(quote(sim(Anc = put(matrix(0, 5, 3), 12, -Inf))), "'Anc' may not contain Inf or -Inf; it has -Inf at individual 2, step 3 (every repetition)"),
    list(quote(sim(Anc = put(array(0, c(5, 2, 3)), 29, Inf))), "'Anc' may not contain Inf or -Inf; it has Inf at individual 4, repetition 2, step 3"),
    list(quote(sim(W = put(matrix(0, 5, 5), 22, Inf))), "'W' may not contain Inf or -Inf; it has Inf at row 2, column 5 (the weight of individual 2 on individual 5)"),
    list(quote(sim(W = Matrix::sparseMatrix(i = c(1, 2), j = c(3, 5), x = c(1, -Inf), dims = c(5, 5)))),
         "'W' may not contain Inf or -Inf; it has -Inf at row 2, column 5 (the weight of individual 2 on individual 5)"),
    list(quote(sim(W = Matrix::sparseMatrix(i = 1, j = 1, x = 1, dims = c(4, 4)))), "'W' must be an m x m = 5 x 5 matrix, not 4 x 4 (m from the rows of 'U0')"),
    list(quote(sim(W = list(rows, c(1, 1, Inf, 1, 1)))), "'W' may not contain Inf or -Inf; it has Inf at weight 3 (the weight of individual 4 on individual 3)"),
    list(quote(sim(W = list(fixed, c(1, 1, 1, 1, -Inf)))), "'W' may not contain Inf or -Inf; it has -Inf at weight 5 (the weight of individual 5 on individual 5)"),
    list(quote(sim(W = list(list(0L, Inf, 2L, 3L, 0L), rep(1, 5)))), "'W' has row numbers outside 0 ... m - 1 = 4; it has Inf at position 1 of index vector 2"),
    # starting status
    list(quote(sim(S0 = 2)), paste(S01, "2 as its value")),
    list(quote(sim(S0 = c(1, 1, -1, 1, 1))), paste(S01, "-1 at individual 3 (every repetition)")),
    list(quote(sim(S0 = put(matrix(1, 5, 2), 8, 0.5))), paste(S01, "0.5 at individual 3, repetition 2")),
    # NA and NaN, with their place
    list(quote(sim(U0 = put(U0, 7, NA))), "'U0' may not contain NA or NaN; it has NA at individual 2, repetition 2"),
    list(quote(sim(U0 = c(0, 0, 0, NaN, 0), k = 2)), "'U0' may not contain NA or NaN; it has NaN at individual 4 (every repetition)"),
    list(quote(sim(Ic = c(0, NaN, 0, 0, 0))), "'Ic' may not contain NA or NaN; it has NaN at individual 2 (every repetition)"),
    list(quote(sim(Ic = put(numeric(10), 10, NA))), "'Ic' may not contain NA or NaN; it has NA at individual 5, repetition 2"),
    list(quote(sim(Ic = NA_real_)), "'Ic' may not be NA or NaN; it is NA"),
    list(quote(sim(G = NA)), "'G' must be a single number, not NA"),
    list(quote(sim(threshold = NaN)), "'threshold' must be a single number, not NaN"),
    list(quote(sim(Rc = NA)), paste0("'Rc' ", rates, "; element 1 is NA")),
    list(quote(sim(Rb = c(0.1, NaN))), paste0("'Rb' ", rates, "; element 2 is NaN")),
    list(quote(sim(Anc = NA)), "'Anc' may not be NA or NaN; it is NA"),
    list(quote(sim(Anc = put(matrix(0, 5, 3), 12, NaN))), "'Anc' may not contain NA or NaN; it has NaN at individual 2, step 3 (every repetition)"),
    list(quote(sim(Anc = put(array(0, c(5, 2, 3)), 29, NA))), "'Anc' may not contain NA or NaN; it has NA at individual 4, repetition 2, step 3"),
    list(quote(sim(S0 = c(1, NA, 1, 1, 1))), "'S0' may not contain NA or NaN; it has NA at individual 2 (every repetition)"),
    # weights: shapes, row numbers and values in every form
    list(quote(sim(W = "x")), "'W' must be NULL, an m x m matrix, a sparse Matrix, or a list of an index part and a weight vector"),
    list(quote(sim(W = matrix(0, 4, 4))), "'W' must be an m x m = 5 x 5 matrix, not 4 x 4 (m from the rows of 'U0')"),
    list(quote(sim(W = put(matrix(0, 5, 5), 22, NA))), "'W' may not contain NA or NaN; it has NA at row 2, column 5 (the weight of individual 2 on individual 5)"),
    list(quote(sim(W = Matrix::sparseMatrix(i = c(1, 2), j = c(3, 5), x = c(1, NaN), dims = c(5, 5)))),
         "'W' may not contain NA or NaN; it has NaN at row 2, column 5 (the weight of individual 2 on individual 5)"),
    list(quote(sim(W = list(list(0L), 1))), "'W' needs a list of m = 5 index vectors as element 1 (m from the rows of 'U0')"),
    list(quote(sim(W = list(rep(list(5L), 5), rep(1, 5)))), "'W' has row numbers outside 0 ... m - 1 = 4; it has 5 at position 1 of index vector 1"),
    list(quote(sim(W = list(list(0L, 1L, c(2, 4.5), 3L, 0L), rep(1, 6)))), "'W' has row numbers that are not whole; it has 4.5 at position 2 of index vector 3"),
    list(quote(sim(W = list(list(0.7, 1L, 2L, 3L, 0L), rep(1, 5)))), "'W' has row numbers that are not whole; it has 0.7 at position 1 of index vector 1"),
    list(quote(sim(W = list(list(0L, NA, 2L, 3L, 0L), rep(1, 5)))), "'W' may not contain NA or NaN; it has NA at position 1 of index vector 2"),
    list(quote(sim(W = list(list(0L, NA_integer_, 2L, 3L, 0L), rep(1, 5)))), "'W' may not contain NA or NaN; it has NA at position 1 of index vector 2"),
    list(quote(sim(W = list(list(0L, 1L, -1L, 3L, 0L), rep(1, 5)))), "'W' has row numbers outside 0 ... m - 1 = 4; it has -1 at position 1 of index vector 3"),
    # the types before any row number: a vector of text after one out of range
    list(quote(sim(W = list(list(0L, 9L, 2L, "3", 0L), rep(1, 5)))), "'W' has index vectors that are not numeric"),
    list(quote(sim(W = list(list(0L, 9L, 2L, factor(3), 0L), rep(1, 5)))), "'W' has index vectors that are not numeric"),
    # an empty vector of any number type, NULL, and double row numbers pass
    list(quote(sim(W = list(list(0L, NULL, numeric(0), logical(0), 9), rep(1, 2)))), "'W' has row numbers outside 0 ... m - 1 = 4; it has 9 at position 1 of index vector 5"),
    list(quote(sim(W = list(rep(list(0L), 5), 1))), "'W' has 1 weights for 5 row numbers"),
    list(quote(sim(W = list(rows, c(1, 1, NaN, 1, 1)))), "'W' may not contain NA or NaN; it has NaN at weight 3 (the weight of individual 4 on individual 3)"),
    list(quote(sim(W = list(matrix(0L, 1, 3), 1:3))), "'W' has an index matrix with 3 columns; it needs m = 5 (m from the rows of 'U0')"),
    list(quote(sim(W = list(put(fixed, 2, 0.5), rep(1, 5)))), "'W' has row numbers that are not whole; it has 0.5 in row 1, column 2 of the index matrix"),
    list(quote(sim(W = list(fixed, c(1, NA, 1, 1, 1)))), "'W' may not contain NA or NaN; it has NA at weight 2 (the weight of individual 1 on individual 2)"),
    # recorded individuals
    list(quote(sim(record = 6)), paste0(record, "; element 1 is 6")),
    list(quote(sim(record = c(1, 2.5))), paste0(record, "; element 2 is 2.5")),
    list(quote(sim(record = cbind(1, 3))), paste0(record, "; row 1 names repetition 3")),
    list(quote(sim(record = cbind(c(1, 2), c(1, 1.5)))), paste0(record, "; row 2 names repetition 1.5")),
    list(quote(sim(record = cbind(1, NA))), "'record' may not contain NA or NaN; it has NA in row 1, column 2"),
    # the weight builders
    list(quote(goldenberg_weights(D, radius = NA)), "'radius' must be a single number of at least 0"),
    list(quote(goldenberg_weights(D, radius = -0.1)), "'radius' must be a single number of at least 0"),
    list(quote(goldenberg_weights(D, 0.5, p = NA)), "'p' must be a probability: a single number in [0, 1]"),
    list(quote(goldenberg_weights(D, 0.5, p = 2)), "'p' must be a probability: a single number in [0, 1]"),
    list(quote(goldenberg_weights(D, 0.5, p = -0.5)), "'p' must be a probability: a single number in [0, 1]"),
    list(quote(goldenberg_weights(D, 0.5, scale = 0)), "'scale' must be a single finite non-zero number (the weights are 1 / scale)"),
    list(quote(goldenberg_weights(D, 0.5, scale = NA)), "'scale' must be a single finite non-zero number (the weights are 1 / scale)"),
    list(quote(goldenberg_weights(D, 0.5, scale = Inf)), "'scale' must be a single finite non-zero number (the weights are 1 / scale)"),
    list(quote(goldenberg_weights(put(D, 10, NaN), 0.5)), "'D' may not contain NA or NaN; it has NaN at row 2, column 3"),
    list(quote(goldenberg_weights(put(D, 3, -1), 0.5)), "'D' may not hold negative distances; it has -1 at row 3, column 1"),
    list(quote(decay_weights(D, rate = NA)), "'rate' must be a single finite number of at least 0"),
    list(quote(decay_weights(D, rate = -1)), "'rate' must be a single finite number of at least 0"),
    list(quote(decay_weights(D, rate = Inf)), "'rate' must be a single finite number of at least 0"),
    list(quote(decay_weights(put(D, 5, NA), 1)), "'D' may not contain NA or NaN; it has NA at row 1, column 2"),
    list(quote(sparse_weights("x")), "'W' must be a square numeric matrix or a sparse Matrix"),
    list(quote(sparse_weights(D, max_share = 2)), "'max_share' must lie between 0 and 1"),
    list(quote(sparse_weights(D, max_share = NA)), "'max_share' must be a single number, not NA"))
  for (cs in cases) {
    e <- tryCatch({ eval(cs[[1]]); NULL }, error = function(e) e)
    info <- deparse1(cs[[1]])
    expect_false(is.null(e), info = info)
    expect_identical(conditionMessage(e), cs[[2]], info = info)
    expect_null(conditionCall(e), info = info)
  }
})

test_that("the first NA or NaN of a long vector is found wherever it lies", {
  # 2^16 cells a block, several blocks a thread: block edges, the last cell,
  # an NA and a NaN in later blocks behind the first one, NA told from NaN;
  # with the default thread count and with a run's count (one, a few, more
  # than there are blocks of some cases)
  n <- 3e6
  first_na <- morvelan:::.first_na
  x <- numeric(n)
  expect_null(first_na(x))
  cases <- list(list(at = 1, na = NA_real_), list(at = 2^18, na = NaN),
                list(at = 2^18 + 1, na = NA_real_), list(at = n, na = NaN),
                list(at = 1234567, na = NA_real_, later = c(2e6, 2.5e6)))
  for (cs in cases) {
    y <- x
    y[cs$at] <- cs$na
    if (!is.null(cs$later)) y[cs$later] <- c(NaN, NA)
    for (th in list(NULL, 1L, 3L, 64L)) {
      got <- first_na(y, th)
      expect_identical(got, list(pos = cs$at, what = if (is.nan(cs$na)) "NaN" else "NA"),
                       info = paste(format(cs$at), format(th)))
    }
  }
  # the message of a run names the cell of a large weight matrix
  W <- matrix(0, 300, 300)
  W[299, 250] <- NaN
  expect_error(simulate_population(numeric(300), 0, W = W, threshold = 1, Ra = 0.1, Rb = 0.1,
                                   Rc = 0.1, steps = 1, progress = FALSE),
               "it has NaN at row 299, column 250 (the weight of individual 299 on individual 250)",
               fixed = TRUE)
})

# The row numbers of a list of many index vectors are scanned on the run's
# threads from the table the check's serial pass makes (above 2^18 row
# numbers and vectors; 4096 vectors a thread's chunk); an offending one
# sends the check back to its exact passes, which name the first of all as
# on one thread. The cases: a row number out of range in the first, a
# middle and the last vector, two of them in different chunks, NA before a
# later range fault, whole and fractional double row numbers, attributes,
# ALTREP compact sequences and NULL, and a type fault after a range fault.
test_that("the row numbers of many index vectors are checked on a run's threads as on one", {
  m <- 40000L
  set.seed(7)
  idx0 <- lapply(seq_len(m), function(i) as.integer((i + c(0L, 3L, 17L, 101L, 999L, 4000L, 20000L)) %% m))
  put <- function(at, pos, v) { idx <- idx0; idx[[at]][pos] <- v; idx }
  set_el <- function(at, v) { idx <- idx0; idx[at] <- list(v); idx }
  rng <- function(v, q, i) sprintf("'W' has row numbers outside 0 ... m - 1 = %d; it has %s at position %d of index vector %d",
                                   m - 1L, v, q, i)
  two <- put(5L, 2L, -2L)
  two[[30000L]][1L] <- m
  na_first <- put(3L, 1L, m)
  na_first[[777L]][2L] <- NA_integer_
  text_last <- put(1L, 1L, m)
  text_last[m] <- list("3")
  cases <- list(
    list(name = "first vector", idx = put(1L, 1L, m), msg = rng(m, 1L, 1L)),
    list(name = "middle vector", idx = put(20001L, 3L, -1L), msg = rng(-1L, 3L, 20001L)),
    list(name = "last vector", idx = put(m, 7L, m + 5L), msg = rng(m + 5L, 7L, m)),
    list(name = "two chunks", idx = two, msg = rng(-2L, 2L, 5L)),
    list(name = "NA first", idx = na_first,
         msg = "'W' may not contain NA or NaN; it has NA at position 2 of index vector 777"),
    list(name = "double rows", idx = set_el(12345L, c(1, 2, 3)), msg = NULL),
    list(name = "fractional rows", idx = set_el(12345L, c(1, 2.5)),
         msg = "'W' has row numbers that are not whole; it has 2.5 at position 2 of index vector 12345"),
    list(name = "attributes", idx = set_el(9L, structure(c(4L, 5L), note = "x")), msg = NULL),
    list(name = "compact sequence", idx = set_el(m - 1L, 0:3), msg = NULL),
    list(name = "compact sequence out of range", idx = set_el(2L, (m - 2L):(m + 1L)), msg = rng(m, 3L, 2L)),
    list(name = "NULL", idx = set_el(4096L, NULL), msg = NULL),
    list(name = "text after a range fault", idx = text_last,
         msg = "'W' has index vectors that are not numeric"),
    list(name = "plain", idx = idx0, msg = NULL))
  # 7 repetitions: a run of 2^18 levels or more opens, and its open takes the table
  U0 <- matrix(rnorm(7 * m, 0, 0.3), m, 7)
  run <- function(W, th, table = TRUE) {
    args <- list(U0 = U0, Ic = 0.5, W = W, G = 1, Anc = 0.2, threshold = 0.4, Ra = c(0.3, 0.1),
                 Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), steps = 3L, S0 = 1L, k = NULL,
                 record = c(1L, 12345L, m), threads = th, check_na = FALSE, sparse = TRUE,
                 progress = FALSE, cl = NULL)
    if (table) return(do.call(simulate_population, args[names(args) != "k"]))
    # the run as without the check's table: the open walks the list itself
    r <- do.call(morvelan:::.check_run, args)
    r$block$ties <- NULL
    morvelan:::.run_checked(r, NULL)
  }
  keep <- c("counts", "totals", "records", "U", "S", "switch_step")
  for (cs in cases) {
    W <- list(cs$idx, rep(0.01, sum(lengths(cs$idx))))
    for (th in c(1L, 4L)) {
      if (is.null(cs$msg)) {
        got <- run(W, th)
        expect_identical(got[keep], run(W, 1L, table = FALSE)[keep], info = paste(cs$name, th))
      } else {
        expect_error(run(W, th), cs$msg, fixed = TRUE, info = paste(cs$name, th))
      }
    }
  }
})

# The valid forms of every argument pass the one compiled check and come to
# the values a run takes: the sizes, the anchor form, the records, the
# scalars as doubles and the rates as pairs.
test_that("every valid form of the arguments passes, with the values a run takes", {
  check <- morvelan:::.check_run
  m <- 6L; k <- 3L; steps <- 4L
  set.seed(3)
  U <- matrix(rnorm(m * k), m, k)
  base <- list(U0 = U, Ic = 0.5, W = NULL, G = 1, Anc = 0, threshold = 0.8, Ra = 0.1,
               Rb = c(0.2, 0.1), Rc = 0.05, steps = steps, S0 = 1, k = NULL,
               record = integer(0), threads = 2L, check_na = FALSE, sparse = TRUE,
               progress = FALSE, cl = NULL)
  # each a change of the base, and what it changes of the values
  cases <- list(
    list(list()), list(list(U0 = U[, 1], k = 3)), list(list(U0 = U[, 1], k = 1L), k = 1L),
    list(list(U0 = U[, 1]), k = 1L), list(list(k = 3L)),
    list(list(Ic = rnorm(m))), list(list(Ic = rnorm(m * k))), list(list(Ic = matrix(rnorm(m * k), m, k))),
    list(list(U0 = U[, 1], Ic = matrix(0, m, k))), list(list(U0 = U[, 1], S0 = matrix(1L, m, k))),
    list(list(U0 = U[, 1], Anc = array(0, c(m, k, steps))), anc_form = "array"),
    list(list(Ic = 1:6)), list(list(Ic = c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE))),
    list(list(G = 2L), G = 2), list(list(G = TRUE), G = 1), list(list(threshold = Inf), threshold = Inf),
    list(list(threshold = -Inf), threshold = -Inf),
    list(list(Anc = 1L)), list(list(Anc = c(a = 1))),
    list(list(Anc = matrix(runif(m * steps), m, steps)), anc_form = "shared"),
    list(list(Anc = array(runif(m * k * steps), c(m, k, steps))), anc_form = "array"),
    list(list(Anc = matrix(1:24, m, steps)), anc_form = "shared"),
    list(list(Ra = c(1L, 0L), Rb = 0, Rc = c(0.5, 0.25)), Ra = c(1, 0), Rb = c(0, 0), Rc = c(0.5, 0.25)),
    list(list(steps = 4)), list(list(S0 = 0L)), list(list(S0 = TRUE)), list(list(S0 = c(1, 0, 1, 1, 0, 1))),
    list(list(S0 = matrix(c(0L, 1L), m, k))), list(list(S0 = rep(c(FALSE, TRUE), m * k / 2))),
    list(list(record = c(1, 6)), ind = c(1L, 6L), rep = c(1L, 1L)),
    list(list(record = 2:4), ind = 2:4, rep = c(1L, 1L, 1L)),
    list(list(record = cbind(1, 2)), ind = 1L, rep = 2L),
    list(list(record = NULL)), list(list(record = character(0))),
    list(list(threads = 1), threads = 1L), list(list(threads = c(n = 2L))),
    list(list(check_na = TRUE, sparse = FALSE, progress = TRUE)),
    list(list(W = matrix(0.1, m, m))), list(list(U0 = U[, 1, drop = FALSE], k = 1), k = 1L))
  for (cs in cases) {
    a <- modifyList(base, cs[[1L]], keep.null = TRUE)
    b <- do.call(check, a)$block
    want <- list(m = m, k = if (is.null(cs$k)) k else cs$k, steps = steps,
                 anc_form = if (is.null(cs$anc_form)) "scalar" else cs$anc_form,
                 ind = if (is.null(cs$ind)) integer(0) else cs$ind,
                 rep = if (is.null(cs$rep)) integer(0) else cs$rep,
                 G = if (is.null(cs$G)) 1 else cs$G, thr = if (is.null(cs[["threshold"]])) 0.8 else cs[["threshold"]],
                 Ra = if (is.null(cs$Ra)) c(0.1, 0.1) else cs$Ra,
                 Rb = if (is.null(cs$Rb)) c(0.2, 0.1) else cs$Rb,
                 Rc = if (is.null(cs$Rc)) c(0.05, 0.05) else cs$Rc,
                 threads = if (is.null(cs[["threads"]])) 2L else cs[["threads"]],
                 check_na = isTRUE(a$check_na), progress = isTRUE(a$progress))
    expect_identical(b[names(want)], want, info = deparse(cs[[1L]]))
  }
})

# R and the compiled check meet by names: the arguments by their names
# (in any order), the arguments to check by name, the answer's fields and a
# refusal's numbers by name.
test_that("the compiled check takes and gives its values by name", {
  ns <- asNamespace("morvelan")
  call <- function(a, which = NULL, sizes = NULL) .Call(ns$C_checkArgs, a, which, sizes)
  a <- ns$.no_args
  a[c("U0", "Ic", "steps", "Anc", "record")] <- list(matrix(0, 4, 2), 0.5, 3L, 0, 1:2)
  which <- c("U0", "Ic", "steps", "Anc", "record")
  r <- call(a, which)
  expect_identical(r[c("m", "k", "steps", "anc_form", "ind", "rep", "sources")],
                   list(m = 4L, k = 2L, steps = 3L, anc_form = "scalar", ind = 1:2, rep = c(1L, 1L),
                        sources = c(m = "rows", k = "columns")))
  expect_identical(call(rev(a), rev(which)), r)
  bad <- list(
    list(unname(a), which, "'a' must be a list of the 18 arguments, named"),
    list(stats::setNames(a, replace(names(a), 4L, "Thr")), which, "'a' has an element 'Thr' that names no argument"),
    list(a, "Thr", "'which' names no argument 'Thr'"),
    list(a, 1L, "'which' must be NULL or the names of arguments"))
  for (cs in bad) expect_error(call(cs[[1]], cs[[2]]), cs[[3]], fixed = TRUE)
  a$U0 <- matrix(0, 4, 3)
  a$Anc <- array(0, c(4, 2, 3))
  r <- call(a, which)
  expect_identical(r[c("rule", "arg", "m_source", "k_source")],
                   list(rule = "anchors", arg = "Anc", m_source = "rows", k_source = "columns"))
  expect_identical(r$v, c(m = 4, k = 3, steps = 3))
  expect_identical(call(a, "record", sizes = c(4L, 3L))$sources, c(m = "given", k = "given"))
})

# One rule for every count an R function takes (a run's threads, k and
# steps are counts of the same rule), of at least 0 or 1.
test_that("a count is a whole number within the limits, by the compiled rule", {
  count <- morvelan:::.check_count
  ok <- list(list(3, 1L, 3L), list(2L, 1L, 2L), list(0, 0L, 0L), list(0L, 0L, 0L), list(c(n = 5), 0L, 5L),
             list(2147483647, 1L, 2147483647L))
  for (cs in ok) expect_identical(count(cs[[1]], "n", cs[[2]]), cs[[3]], info = deparse(cs))
  at_least <- function(min) sprintf("'n' must be a whole number of at least %d", min)
  bad <- list(list(0, 1L, at_least(1)), list(-1, 0L, at_least(0)), list(1.5, 0L, at_least(0)),
              list(NA, 1L, at_least(1)), list(NA_real_, 0L, at_least(0)), list(TRUE, 1L, at_least(1)),
              list(Inf, 1L, at_least(1)), list(c(1, 2), 1L, at_least(1)), list("2", 0L, at_least(0)),
              list(3e9, 1L, "'n' is 3e+09, beyond the limit: a count is at most 2^31 - 1 = 2147483647"))
  for (cs in bad) expect_error(count(cs[[1]], "n", cs[[2]]), cs[[3]], fixed = TRUE, info = deparse(cs))
})

# The weights a run takes as they are, and those it converts: the list form
# as sparse_weights() makes it is taken as it is (no copy).
test_that("the weight forms come to what the step takes", {
  weights <- morvelan:::.weights
  idx <- list(c(1L, 2L), integer(0), 0L)
  val <- c(0.5, -1, 2)
  plain <- weights(list(idx, val), 3L, TRUE)
  expect_identical(plain, list(W = list(idx, val), form = "list sparse", entries = 3L))
  expect_identical(weights(list(list(c(1, 2), NULL, 0L), 1:3), 3L, TRUE)$W,
                   list(list(c(1L, 2L), integer(0), 0L), c(1, 2, 3)))
  expect_identical(weights(list(setNames(idx, c("a", "b", "c")), val), 3L, TRUE)$W[[1L]],
                   setNames(idx, c("a", "b", "c")))
  expect_identical(weights(list(idx, c(x = 0.5, y = -1, z = 2)), 3L, TRUE)$W[[2L]], val)
  expect_identical(weights(list(matrix(c(0, 2, 1), 1), c(1L, 2L, 3L)), 3L, TRUE),
                   list(W = list(matrix(c(0L, 2L, 1L), 1), c(1, 2, 3)), form = "fixed-count sparse",
                        entries = 3L))
  expect_identical(weights(matrix(1L, 2, 2), 2L, TRUE), list(W = matrix(1, 2, 2), form = "dense", entries = 4))
  expect_identical(weights(NULL, 3L, TRUE), list(W = numeric(0), form = "none", entries = 0))
  expect_identical(weights(list(list(), numeric(0)), 0L, TRUE)$form, "list sparse")
})

test_that("threshold = Inf never switches, -Inf switches every active individual in the first step", {
  sim <- function(thr) simulate_population(matrix(rnorm(12), 6, 2), 0.5, threshold = thr, Ra = 0.1,
                                           Rb = 0.1, Rc = 0.1, steps = 3, S0 = c(1, 1, 0, 1, 1, 1),
                                           progress = FALSE)
  never <- sim(Inf)
  expect_identical(unname(never$counts), matrix(0L, 3, 2))
  at_once <- sim(-Inf)
  expect_identical(unname(at_once$counts), rbind(c(5L, 5L), 0L, 0L))
  expect_identical(at_once$S, matrix(0L, 6, 2))
})

test_that("a step count whose counts memory cannot hold is refused before the first step", {
  # 8 PB of counts: beyond any machine's memory (where the system would
  # let the allocation pass and end the process as the rows are filled)
  e <- err_text(simulate_population(U0 = 0, Ic = 0.5, k = 2^20, Anc = 0, threshold = 1, Ra = 0.1,
                                    Rb = 0.1, Rc = 0.1, steps = 2^31 - 2, progress = FALSE))
  expect_true(startsWith(e, paste("'steps' is 2147483646, more than memory holds: the counts and records",
                                  "of so many steps (a row a step for 1048576 repetitions and 0 recorded",
                                  "individuals) take 8388608.0 GB")), info = e)
})
