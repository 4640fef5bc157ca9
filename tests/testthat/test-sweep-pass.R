# A sweep's sets run side by side as the repetitions of one run, each
# repetition with its set's G, threshold and rate pairs (the batch routines'
# field Par). Every set's result must be bit for bit that of its own run,
# in both splits of the step (over repetitions, over individuals in the
# caller's order and in an order of its own), on 1 and several threads.

# The sets of `sets` in one run and set by set (.sweep_run()), both on
# `threads` threads; the one run must have taken place (not fallen back).
expect_one_pass_agrees <- function(sets, ..., threads, info) {
  sw <- morvelan:::.sweep_prepare(sets, ..., threads = threads, progress = FALSE, cl = NULL,
                                  default_thr = FALSE)
  one <- morvelan:::.sweep_together(sw$shared, sw$vals, FALSE)
  expect_false(is.null(one), info = info)
  each <- lapply(sw$vals, function(v) morvelan:::.sweep_run(sw$shared, v$run, threads))
  expect_identical(one, each, info = info)
}

pass_population <- function(m, k, steps, seed = 5) {
  set.seed(seed)
  xy <- matrix(runif(2 * m), m)
  list(W = neighbour_weights(xy, radius = 0.15, p = 0.2, scale = 8),
       U0 = matrix(rnorm(m * k, 0.2, 0.4), m, k), Ic = rnorm(m, 0.5, 0.3),
       Icrep = rnorm(m * k, 0.5, 0.3), steps = steps,
       Anc_shared = matrix(rnorm(m * steps, 0.4, 0.3), m, steps),
       Anc_array = array(rnorm(m * k * steps, 0.4, 0.3), c(m, k, steps)))
}

test_that("a sweep in one pass: each set's run as its own, whatever the sets vary", {
  S0a <- function(m, k) { s <- matrix(1L, m, k); s[seq(1, m * k, 3)] <- 0L; s }
  tables <- list(
    threshold = function(m, k) data.frame(threshold = c(0.2, 0.5, 0.8, 1.1, 0.35)),
    G = function(m, k) data.frame(G = c(0.7, 1, 1.3)),
    Ra = function(m, k) data.frame(Ra = I(list(c(0.3, 0.1), c(0, 0.2), c(0.6, 0)))),
    halves = function(m, k) data.frame(Ra1 = c(0.1, 0.5, 0), Rb2 = c(0.3, 0, 0.05),
                                       Rc = c(0.05, 0.2, 0.4)),
    mixed = function(m, k) data.frame(threshold = c(0.4, 0.6, 0.9), G = c(1.1, 0.8, 1),
                                      Rb = c(0.5, 0.25, 0.7)),
    S0 = function(m, k) data.frame(S0 = I(list(1L, S0a(m, k), 0L))))
  cases <- expand.grid(k = c(1L, 3L, 7L), table = names(tables), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    k <- cases$k[i]
    m <- 37L
    p <- pass_population(m, k, 9L, seed = i)
    sets <- tables[[cases$table[i]]](m, k)
    anc <- list(scalar = 0.3, shared = p$Anc_shared, array = p$Anc_array,
                fun = function(t) seq(0, 1, length.out = m) * t / 9)
    for (a in names(anc)) for (th in c(1L, 4L)) {
      info <- sprintf("%s k=%d anchors %s threads %d", cases$table[i], k, a, th)
      expect_one_pass_agrees(sets, U0 = p$U0, Ic = if (th == 1L) p$Ic else p$Icrep, W = p$W,
                             Anc = anc[[a]], threshold = 0.6, Ra = c(0.3, 0.1),
                             Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), steps = p$steps,
                             record = cbind(c(1L, m, 5L), c(1L, k, k)), threads = th,
                             info = info)
    }
  }
})

test_that("a sweep in one pass: random anchors per repetition from a function", {
  m <- 23L; k <- 5L
  p <- pass_population(m, k, 6L)
  f <- function(t) rnorm(m * k, 0.1 * t, 0.2)
  set.seed(11)
  expect_one_pass_agrees(data.frame(threshold = c(0.3, 0.6, 0.9), G = c(1, 1.2, 0.9)),
                         U0 = p$U0, Ic = p$Ic, W = p$W, Anc = f, Ra = c(0.3, 0.1),
                         Rb = c(0.5, 0.2), Rc = 0.1, steps = p$steps, threads = 2L,
                         info = "function of the step, m x k values")
})

test_that("a sweep in one pass: the split over individuals, in the caller's order and its own", {
  on.exit({tune_step(rows_from = -1L); tune_step(rows_order = -1L)})
  m <- 211L
  for (k in c(1L, 3L, 7L, 20L)) {
    p <- pass_population(m, k, 7L, seed = k)
    sets <- data.frame(threshold = c(0.3, 0.55, 0.8, 1), G = c(1.2, 0.9, 1, 1.05),
                       Ra1 = c(0.3, 0, 0.2, 0.45), Rc2 = c(0.1, 0.3, 0, 0.2))
    for (order in c(1L, 2L)) for (th in c(1L, 3L)) {
      tune_step(rows_from = 0L, rows_order = order)
      info <- sprintf("k=%d order %d threads %d", k, order, th)
      expect_one_pass_agrees(sets, U0 = p$U0, Ic = p$Icrep, W = p$W, Anc = p$Anc_array,
                             threshold = 0.6, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.1,
                             steps = p$steps, record = cbind(c(2L, m), c(1L, k)),
                             threads = th, info = info)
      expect_one_pass_agrees(sets, U0 = p$U0, Ic = p$Ic, W = p$W, Anc = p$Anc_shared,
                             threshold = 0.6, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.1,
                             steps = p$steps, threads = th, info = paste(info, "shared anchors"))
    }
  }
})

test_that("a sweep in one pass: the sweep's result and a NaN stop as set by set", {
  m <- 41L; k <- 3L
  p <- pass_population(m, k, 8L)
  both <- function(...) {
    on.exit(assignInNamespace(".sweep_one_pass", TRUE, "morvelan"))
    assignInNamespace(".sweep_one_pass", TRUE, "morvelan")
    one <- tryCatch(simulate_sweep(...), error = identity)
    assignInNamespace(".sweep_one_pass", FALSE, "morvelan")
    each <- tryCatch(simulate_sweep(...), error = identity)
    if (!inherits(one, "error")) one$call <- each$call <- NULL
    list(one = one, each = each)
  }
  sets <- data.frame(threshold = c(0.5, 0.7), G = c(1, 1.1))
  r <- both(sets, p$U0, p$Ic, W = p$W, Anc = p$Anc_shared, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
            Rc = 0.1, steps = p$steps, record = cbind(1:2, 1:2), threads = 2L, progress = FALSE)
  expect_identical(r$one, r$each)
  # the outcome alone (runs reduced as they come)
  r <- both(sets, p$U0, p$Ic, W = p$W, Anc = p$Anc_shared, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
            Rc = 0.1, steps = p$steps, threads = 3L, progress = FALSE, keep = FALSE)
  expect_identical(r$one, r$each)
  # levels that overflow and become NaN in the second set's run (ties of
  # both signs): the same stop
  r <- both(data.frame(G = c(1, 1e308, 1)), p$U0, p$Ic * 1e10, W = p$W, Anc = p$Anc_shared,
            threshold = 0.6, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.1, steps = p$steps,
            check_na = TRUE, threads = 2L, progress = FALSE)
  expect_s3_class(r$one, "error")
  expect_identical(conditionMessage(r$one), conditionMessage(r$each))
  expect_match(conditionMessage(r$one), "^set 2: the level of individual")
})

test_that("the batch routines take parameters per repetition only as 8 doubles each", {
  m <- 4L; k <- 2L
  s <- list(U = as.double(1:8) / 10, Ic = rep(0.5, 8), W = NULL, Nb = numeric(8), G = 1,
            Thr = 0.6, S = matrix(1L, m, k), Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
            Rc = c(0.1, 0.05), V = numeric(8), checkNA = FALSE, Cnt = matrix(0L, 3, k),
            Nt = 3L, Tot = integer(k), Rec = integer(0), RecU0 = matrix(0, 3, 0),
            RecU = matrix(0, 3, 0), RecIc = matrix(0, 3, 0), RecNb = matrix(0, 3, 0),
            RecAnc = matrix(0, 3, 0), RecAncSum = matrix(0, 3, 0), RecS = integer(0),
            Threads = 1L, SwStep = rep(NA_integer_, 8), Status = integer(3))
  s$Par <- numeric(7)
  expect_error(.Call("morvelanSteps", s, 0, 1L, 2L, 0L, PACKAGE = "morvelan"),
               "'Par'.*8\\*k = 16 elements, not 7")
  s$Par <- rep(1L, 16)
  expect_error(.Call("morvelanSteps", s, 0, 1L, 2L, 0L, PACKAGE = "morvelan"),
               "'Par'.*must be NULL or a double vector, not of type 'integer'")
  # the run's own parameters in every row: the values without Par
  s$Par <- rep(c(1, 0.6, 0.3, 0.1, 0.5, 0.2, 0.1, 0.05), k)
  a <- lapply(s, function(x) unserialize(serialize(x, NULL)))
  a$Par <- NULL
  b <- lapply(s, function(x) unserialize(serialize(x, NULL)))
  .Call("morvelanSteps", a, 0, 1L, 2L, 0L, PACKAGE = "morvelan")
  .Call("morvelanSteps", b, 0, 1L, 2L, 0L, PACKAGE = "morvelan")
  expect_identical(a$U, b$U)
  expect_identical(a$Cnt, b$Cnt)
})

test_that("a fit's rounds in one pass: the same fit as set by set", {
  m <- 120L; k <- 6L; steps <- 15L
  p <- pass_population(m, k, steps, seed = 9)
  obs <- rowMeans(apply(simulate_population(p$U0, p$Ic, W = p$W, G = 0.95, Anc = p$Anc_shared,
                                            threshold = 0.7, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                                            Rc = 0.2, steps = steps, threads = 1L,
                                            progress = FALSE)$counts, 2L, cumsum)) / m
  fit <- function(one_pass) {
    on.exit(assignInNamespace(".sweep_one_pass", TRUE, "morvelan"))
    assignInNamespace(".sweep_one_pass", one_pass, "morvelan")
    f <- fit_population(obs, start = c(threshold = 0.8, G = 1), lower = c(threshold = 0.3, G = 0.5),
                        upper = c(threshold = 1.5, G = 1.5), U0 = p$U0, Ic = p$Ic, W = p$W,
                        Anc = p$Anc_shared, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.2,
                        threads = 2L)
    # what the fit computed (not the model it keeps, which holds its times)
    f$call <- f$model <- NULL
    f
  }
  # every round of more than one set runs as one pass (none falls back to
  # set by set), and the fit has such rounds
  ns <- asNamespace("morvelan")
  seen <- new.env()
  seen$rounds <- seen$passes <- integer(0)
  suppressMessages({
    trace(".sweep_here", bquote(assign("rounds", c(get("rounds", envir = .(seen)), length(vals)),
                                       envir = .(seen))), where = ns, print = FALSE)
    trace(".sweep_together", exit = bquote(assign("passes", c(get("passes", envir = .(seen)),
                                                              if (!is.null(returnValue())) length(vals)),
                                                  envir = .(seen))), where = ns, print = FALSE)
  })
  on.exit(suppressMessages({
    untrace(".sweep_here", where = ns)
    untrace(".sweep_together", where = ns)
  }), add = TRUE)
  one <- fit(TRUE)
  expect_gt(sum(seen$rounds > 1L), 0L)
  expect_identical(seen$passes, seen$rounds[seen$rounds > 1L])
  expect_identical(one, fit(FALSE))
})

test_that("a batch with each repetition's parameters: every repetition as its own run, continued", {
  on.exit({tune_step(rows_from = -1L); tune_step(rows_order = -1L)})
  m <- 31L; k <- 7L
  W <- pass_population(m, 1L, 2L, seed = 8)$W
  par <- rbind(G = c(0.9, 1.1, 1, 0.8, 1.2, 1, 0.95), Thr = c(0.45, 0.3, 0.6, 0.2, 0.5, 0.4, 0.35),
               Ra1 = c(0.3, 0, 0.2, 0.4, 0.1, 0.3, 0.25), Ra2 = c(0.1, 0.2, 0, 0.1, 0.3, 0.05, 0.1),
               Rb1 = c(0.5, 0.6, 0.4, 0, 0.5, 0.55, 0.5), Rb2 = c(0.2, 0.1, 0.3, 0.2, 0, 0.25, 0.2),
               Rc1 = c(0.1, 0.2, 0, 0.1, 0.15, 0.3, 0.1), Rc2 = c(0.05, 0.1, 0.2, 0, 0.05, 0.1, 0.05))
  rec <- c(0L, 2L * m + 3L, m * k - 1L)
  for (rows_from in c(NA, 0L)) for (th in c(1L, 3L)) {
    tune_step(rows_from = if (is.na(rows_from)) .Machine$integer.max else rows_from)
    info <- sprintf("rows_from %s threads %d", rows_from, th)
    b <- batch_case(m, k, W, th, steps = 5L, t0 = 2L, Rec = rec, Step0 = 40L)
    b$Par <- as.double(par)
    all <- fresh(b)
    steps(all)
    Nt <- b$Nt
    anc <- array(b$Anc, c(m, k, Nt - 1L))
    for (j in seq_len(k)) {
      cols <- (j - 1L) * m + seq_len(m)
      mine <- which(rec %/% m == j - 1L)
      one <- b
      one$Par <- NULL
      for (f in c("U", "Ic", "Nb", "V", "SwStep")) one[[f]] <- b[[f]][cols]
      one$S <- b$S[, j, drop = FALSE]
      one$Anc <- as.double(anc[, j, ])
      one$Cnt <- b$Cnt[, j, drop = FALSE]
      one$Tot <- b$Tot[j]
      one$Rec <- as.integer(rec[mine] %% m)
      for (f in c("RecU0", "RecU", "RecIc", "RecNb", "RecAnc", "RecAncSum"))
        one[[f]] <- b[[f]][, mine, drop = FALSE]
      one$G <- par[1, j]; one$Thr <- par[2, j]
      one$Ra <- par[3:4, j]; one$Rb <- par[5:6, j]; one$Rc <- par[7:8, j]
      one <- fresh(one)
      steps(one)
      for (f in c("U", "SwStep")) expect_identical(one[[f]], all[[f]][cols], info = paste(info, j, f))
      expect_identical(one$S, all$S[, j, drop = FALSE], info = paste(info, j, "S"))
      expect_identical(one$Cnt, all$Cnt[, j, drop = FALSE], info = paste(info, j, "Cnt"))
      expect_identical(one$Tot, all$Tot[j], info = paste(info, j, "Tot"))
      for (f in c("RecU0", "RecU", "RecIc", "RecNb", "RecAnc", "RecAncSum"))
        expect_identical(one[[f]], all[[f]][, mine, drop = FALSE], info = paste(info, j, f))
      if (j == 1L) expect_identical(one$RecS, all$RecS, info = paste(info, "RecS"))
    }
  }
})

test_that("a sweep of large sets runs them in groups of one run each, as set by set", {
  m <- 29L; k <- 3L
  p <- pass_population(m, k, 6L)
  old <- morvelan:::.sweep_pass_levels
  on.exit({
    assignInNamespace(".sweep_pass_levels", old, "morvelan")
    assignInNamespace(".sweep_one_pass", TRUE, "morvelan")
  })
  sets <- data.frame(threshold = c(0.3, 0.5, 0.7, 0.9, 1.1), G = c(1, 1.1, 0.9, 1.2, 0.8))
  run <- function(...) {
    r <- simulate_sweep(sets, p$U0, p$Ic, W = p$W, Anc = p$Anc_shared, Ra = c(0.3, 0.1),
                        Rb = c(0.5, 0.2), Rc = 0.1, steps = p$steps, threads = 2L,
                        progress = FALSE, ...)
    r$call <- NULL
    r
  }
  assignInNamespace(".sweep_one_pass", FALSE, "morvelan")
  each <- run()
  assignInNamespace(".sweep_one_pass", TRUE, "morvelan")
  ns <- asNamespace("morvelan")
  cnt <- new.env()
  cnt$n <- 0L
  suppressMessages(trace(".sweep_together", bquote(assign("n", get("n", envir = .(cnt)) + 1L, envir = .(cnt))), where = ns,
                         print = FALSE))
  on.exit(suppressMessages(untrace(".sweep_together", where = ns)), add = TRUE)
  # groups of 2, 2 and 1 sets (the last one alone)
  assignInNamespace(".sweep_pass_levels", 2 * m * k, "morvelan")
  expect_identical(run(), each)
  expect_identical(cnt$n, 2L)
  # sets too large to go two by two: set by set
  assignInNamespace(".sweep_pass_levels", 2 * m * k - 1, "morvelan")
  expect_identical(run(), each)
  expect_identical(cnt$n, 2L)
})

test_that("sets in one pass reduced to their counts (a sweep's outcomes, a fit's curves) as set by set", {
  m <- 43L
  reducers <- list(outcome = list(reduce = morvelan:::.outcome_reduce),
                   cumulative = list(reduce = morvelan:::.fit_reduce, cumfit = TRUE),
                   counts = list(reduce = morvelan:::.fit_reduce, cumfit = FALSE))
  cases <- expand.grid(k = c(1L, 2L, 5L), steps = c(1L, 6L), reducer = names(reducers),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    k <- cases$k[i]
    p <- pass_population(m, k, cases$steps[i], seed = 20 + i)
    S0 <- matrix(1L, m, k)
    S0[seq(2, m * k, 4)] <- 0L
    # sets that all switch at once, never reach one half, or start apart
    sets <- data.frame(threshold = c(5, -5, 0.6, 0.3, 0.9))
    sets$S0 <- I(list(1L, 1L, S0, 0L, 1L))
    sw <- morvelan:::.sweep_prepare(sets, p$U0, p$Ic, W = p$W, Anc = p$Anc_shared, Ra = c(0.3, 0.1),
                                    Rb = c(0.5, 0.2), Rc = 0.1, steps = p$steps, threads = 2L,
                                    progress = FALSE, cl = NULL, default_thr = FALSE)
    sw$shared[names(reducers[[cases$reducer[i]]])] <- reducers[[cases$reducer[i]]]
    info <- sprintf("%s k=%d steps %d", cases$reducer[i], k, cases$steps[i])
    one <- morvelan:::.sweep_together(sw$shared, sw$vals, FALSE)
    expect_false(is.null(one), info = info)
    each <- lapply(sw$vals, function(v)
      sw$shared$reduce(morvelan:::.sweep_run(sw$shared, v$run, 2L), sw$shared))
    expect_identical(one, each, info = info)
    if (cases$reducer[i] == "outcome") {
      o <- do.call(rbind, one)
      expect_true(all(o[1:2, "final_share"] %in% c(0, 1)), info = info)
      expect_true(anyNA(o[, "half_step"]) && any(o[, "never_half"] == k), info = info)
    }
  }
})
