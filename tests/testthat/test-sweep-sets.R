# The sets of a sweep or a fit reduced to their counts run one after the
# other on one run: the first set opens it, each later one brings only its
# gain, threshold, rates and starting statuses (morvelanSet) into the run's
# vectors filled anew, and steps on the weights' table, the work arrays and
# the step's own order and its ties as the first set left them. Every set
# must be bit for bit its own simulate_population() run, and the run must
# be closed at the end of the call, also when a set fails.

# Evaluates `code` with every run opened (also a small one of one batch),
# batches of `len` steps, sweeps set by set, the individuals split over
# the threads (in an order of their own with `order`; over the repetitions
# without `rows`), every thread asked
# for taken; everything put back afterwards.
with_set_runs <- function(len, order, work, threads, code, rows = TRUE) {
  ns <- "morvelan"
  old <- list(.open_from = morvelan:::.open_from, .batch_units = morvelan:::.batch_units,
              .sweep_one_pass = morvelan:::.sweep_one_pass)
  on.exit({
    for (v in names(old)) assignInNamespace(v, old[[v]], ns)
    tune_step(rows_from = -1L, rows_order = -1L, lift = FALSE)
  })
  assignInNamespace(".open_from", 0, ns)
  assignInNamespace(".batch_units", (len + 0.5) * work / threads, ns)
  assignInNamespace(".sweep_one_pass", FALSE, ns)
  tune_step(rows_from = if (rows) 0L else NA_integer_, rows_order = if (order) 1L else 0L, lift = TRUE)
  code
}

# What each set's run of a sweep gave (its counts, totals, final levels,
# statuses and switch steps, copied as the run ends: the next set steps on
# the same vectors), and the runs the sweep opened, while `code` runs; in
# seen$unput, whether the set's last batch left its levels in the step's
# rows (nobody reads them: its U then holds no values of the run).
set_runs_seen <- function(code) {
  seen <- new.env()
  seen$runs <- list()
  seen$opened <- list()
  seen$unput <- logical(0)
  seen$unput_n <- step_counts()[["unput"]]
  ns <- asNamespace("morvelan")
  suppressMessages({
    trace(".run_block", exit = bquote({
      r <- returnValue(NULL)  # NULL: the run failed
      e <- .(seen)
      n <- .(step_counts)()[["unput"]]
      if (!is.null(r)) {
        e$runs[[length(e$runs) + 1L]] <- list(counts = r$counts, totals = r$totals, U = r$U + 0,
                                               S = r$S + 0L, switch_step = r$switch_step + 0L,
                                               records = r$records)
        e$unput <- c(e$unput, n > e$unput_n)
      }
      e$unput_n <- n
    }), where = ns, print = FALSE)
    trace(".open_run", exit = bquote({
      e <- .(seen)
      r <- returnValue(NULL)
      if (!is.null(r)) e$opened[[length(e$opened) + 1L]] <- r
    }), where = ns, print = FALSE)
  })
  on.exit(suppressMessages({
    untrace(".run_block", where = ns)
    untrace(".open_run", where = ns)
  }))
  seen$value <- tryCatch(code, error = function(e) e)
  seen
}

# Set s of a sweep seen by set_runs_seen() as `own`, its own run: all of
# it, but the levels where its last batch left them unread in rows.
expect_same_set <- function(seen, s, own, info) {
  fields <- names(seen$runs[[s]])
  if (seen$unput[[s]]) fields <- setdiff(fields, "U")
  expect_identical(seen$runs[[s]][fields], unclass(own)[fields], info = info)
}

sets_population <- function(m, k, seed) {
  set.seed(seed)
  xy <- matrix(runif(2 * m), m)
  S0 <- matrix(1L, m, k)
  S0[seq(2, m * k, 3)] <- 0L
  list(W = neighbour_weights(xy, radius = 0.12, p = 0.3, scale = 8),
       U0 = matrix(rnorm(m * k, 0.2, 0.4), m, k), Ic = rnorm(m, 0.5, 0.3), S0 = S0)
}

test_that("a sweep's sets on one run: each set bit for bit its own run", {
  m <- 150L
  cases <- expand.grid(k = c(1L, 2L, 5L, 16L), steps = c(1L, 6L), threads = 1:2, order = c(FALSE, TRUE),
                       len = c(1L, 6L))
  cases <- cases[cases$len <= cases$steps | cases$len == 1L, ]
  cases <- cases[!(cases$steps == 1L & cases$len > 1L), ]
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(names(cs), unlist(cs), collapse = " ")
    p <- sets_population(m, cs$k, 30 + i)
    # sets that all switch at once, that never switch, that start apart
    sets <- data.frame(threshold = c(0.45, -5, 5, 0.3, 0.35), G = c(1, 1.2, 0.8, 0.9, 1.1),
                       Rb1 = c(0.5, 0.4, 0.6, 0.3, 0.5))
    # (the sets that start from the very same statuses and levels take the
    # layout and the status bits of the first one's start)
    one <- 1L
    sets$S0 <- I(list(one, one, one, 0L, p$S0))
    args <- list(U0 = p$U0, Ic = p$Ic, W = p$W, Anc = 0.35, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                 Rc = c(0.1, 0.05), steps = cs$steps, threads = cs$threads, progress = FALSE,
                 record = cbind(c(1L, 7L, m), c(1L, cs$k, 1L)))
    work <- cs$k * (m + length(p$W[[2]]))
    starts <- step_counts()[["starts"]]
    seen <- with_set_runs(cs$len, cs$order, work, cs$threads,
                          set_runs_seen(do.call(simulate_sweep, c(list(sets, keep = FALSE), args))))
    expect_false(inherits(seen$value, "error"), info = info)
    expect_identical(step_counts()[["starts"]] - starts, nrow(sets) - 1, info = info)
    # one run opened for all five sets, and closed at the sweep's end
    expect_length(seen$opened, 1L)
    expect_error(.Call(morvelan:::C_morvelanSet, seen$opened[[1L]], 1, 1, c(1, 1), c(1, 1), c(1, 1), 0, 1L, 0L),
                 "morvelanSet: the run has been closed", fixed = TRUE)
    expect_length(seen$runs, nrow(sets))
    # each set's last step stays in rows, in either order
    expect_identical(seen$unput, rep(TRUE, nrow(sets)), info = info)
    for (s in seq_len(nrow(sets))) {
      own <- with_set_runs(cs$len, cs$order, work, cs$threads,
        do.call(simulate_population, c(args[setdiff(names(args), c("Rb"))],
                                       list(threshold = sets$threshold[s], G = sets$G[s],
                                            Rb = c(sets$Rb1[s], 0.2), S0 = sets$S0[[s]]))))
      expect_same_set(seen, s, own, info = paste(info, "set", s))
      expect_identical(unlist(seen$value$outcome[s, ]), morvelan:::.set_outcome(own),
                       info = paste(info, "set", s))
    }
  }
})

test_that("a set's levels left in rows: batches, records, a stop at the last step, the split over repetitions", {
  m <- 150L; k <- 5L; steps <- 3L
  p <- sets_population(m, k, 11)
  # set 4's levels overflow: NaN at step 3, the last (a stop there with check_na)
  sets <- data.frame(threshold = c(0.45, 0.3, 0.35, 0.4, 0.5), G = c(1, 1.2, 0.8, 1e300, 1.1))
  sets$S0 <- I(list(1L, p$S0, 1L, p$S0, 1L))
  cases <- data.frame(len = c(1L, 2L, 3L, 1L), threads = c(2L, 1L, 2L, 2L),
                      check_na = c(TRUE, TRUE, FALSE, TRUE), rows = c(TRUE, TRUE, TRUE, FALSE),
                      order = c(TRUE, FALSE, FALSE, TRUE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(names(cs), unlist(cs), collapse = " ")
    args <- list(U0 = p$U0, Ic = p$Ic, W = p$W, Anc = 0.3, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                 Rc = c(0.1, 0.05), steps = steps, threads = cs$threads, progress = FALSE,
                 check_na = cs$check_na, record = cbind(c(1L, 3L, m), c(1L, 2L, k)))
    work <- k * (m + length(p$W[[2]]))
    seen <- with_set_runs(cs$len, cs$order, work, cs$threads, rows = cs$rows, set_runs_seen(
      do.call(simulate_sweep, c(list(sets, keep = FALSE), args))))
    own <- lapply(seq_len(nrow(sets)), function(s) tryCatch(
      with_set_runs(cs$len, cs$order, work, cs$threads, rows = cs$rows,
        do.call(simulate_population, c(args, list(threshold = sets$threshold[s], G = sets$G[s],
                                                  S0 = sets$S0[[s]])))),
      error = function(e) e))
    if (cs$check_na) {
      # sets 1 to 3 as their own runs; set 4 stops as its own run does
      expect_s3_class(seen$value, "morvelan_na_level")
      expect_match(conditionMessage(own[[4L]]), "became NaN in step 3$")
      expect_identical(conditionMessage(seen$value), paste("set 4:", conditionMessage(own[[4L]])), info = info)
      expect_length(seen$runs, 3L)
    } else {
      expect_false(inherits(seen$value, "error"), info = info)
      expect_length(seen$runs, nrow(sets))
      for (s in seq_len(nrow(sets)))
        expect_identical(unlist(seen$value$outcome[s, ]), morvelan:::.set_outcome(own[[s]]),
                         info = paste(info, "set", s))
    }
    # the split over individuals leaves every set's last step in rows
    expect_identical(seen$unput, rep(cs$rows, length(seen$runs)), info = info)
    for (s in seq_along(seen$runs)) expect_same_set(seen, s, own[[s]], info = paste(info, "set", s))
  }
})

test_that("a set that fails leaves no run open, and the sets before it as they were", {
  m <- 120L; k <- 5L; steps <- 4L
  p <- sets_population(m, k, 3)
  calls <- 0L
  # the anchors of the third set's second step fail
  anc <- function(t) {
    calls <<- calls + 1L
    if (calls == 2L * steps + 2L) stop("no anchors today")
    0.3 + t / 20
  }
  sets <- data.frame(threshold = c(0.4, 0.5, 0.6, 0.7))
  work <- k * (m + length(p$W[[2]]))
  seen <- with_set_runs(1L, TRUE, work, 2L, set_runs_seen(
    simulate_sweep(sets, p$U0, p$Ic, W = p$W, Anc = anc, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                   Rc = 0.1, steps = steps, threads = 2L, progress = FALSE, keep = FALSE)))
  expect_s3_class(seen$value, "error")
  expect_match(conditionMessage(seen$value), "set 3: .*no anchors today")
  expect_length(seen$runs, 2L)
  # the first set's run, handed on to the second, and the third's own
  # (opened anew after the second handed on its run: none is left open)
  expect_true(length(seen$opened) >= 1L)
  for (run in seen$opened)
    expect_error(.Call(morvelan:::C_morvelanSet, run, 1, 1, c(1, 1), c(1, 1), c(1, 1), 0, 1L, 0L),
                 "morvelanSet: the run has been closed", fixed = TRUE)
  # the same sweep again, with anchors that do not fail, runs through
  calls <- -1e6L
  again <- with_set_runs(1L, TRUE, work, 2L,
    simulate_sweep(sets, p$U0, p$Ic, W = p$W, Anc = anc, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                   Rc = 0.1, steps = steps, threads = 2L, progress = FALSE, keep = FALSE))
  expect_identical(nrow(again$outcome), 4L)
})

test_that("morvelanSet refuses what is no run's, a closed run and parameters of the wrong form", {
  ok <- list(G = 1, Thr = 0.5, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), U0 = 0.1, S0 = TRUE,
             Unread = 0L)
  set <- function(run, pars) do.call(.Call, c(list(morvelan:::C_morvelanSet, run), unname(pars)))
  expect_error(set(new.env(), ok), "morvelanSet: 'run' must be a run opened by morvelanOpen()", fixed = TRUE)
  p <- sets_population(40L, 2L, 4)
  b <- morvelan:::.check_run(U0 = p$U0, Ic = p$Ic, W = p$W, G = 1, Anc = 0.3, threshold = 0.4,
                             Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), steps = 2L,
                             S0 = 1L, k = NULL, record = integer(0), threads = 1L, check_na = FALSE,
                             sparse = TRUE, progress = FALSE, cl = NULL)$block
  s <- morvelan:::.step_vectors(b, 3L)
  run <- morvelan:::.open_run(s, 0.3, 0L, 2L, 0L)
  bad <- list(list("G", "a", "argument 5 ('G') of 'morvelanSteps': must be a double vector, not of type 'character'"),
              list("Thr", numeric(0), "argument 8 ('Thr') of 'morvelanSteps': must have at least 1 element"),
              list("Ra", 0.3, "argument 10 ('Ra') of 'morvelanSteps': must have at least 2 elements"),
              list("Rc", 1:2, "argument 12 ('Rc') of 'morvelanSteps': must be a double vector, not of type 'integer'"),
              list("U0", "a", "morvelanSet: 'U0' must be numbers or logicals to fill the run's levels with"),
              list("S0", integer(0), "morvelanSet: 'S0' must be numbers or logicals to fill the run's statuses with"))
  for (x in bad) {
    pars <- ok
    pars[[x[[1L]]]] <- x[[2L]]
    expect_error(set(run, pars), x[[3L]], fixed = TRUE, info = x[[1L]])
  }
  expect_null(set(run, ok))
  # the levels and statuses recycled into the run's vectors, as freshVector() fills them
  expect_identical(c(s$U), rep(0.1, length(s$U)))
  expect_identical(c(s$S), rep(1L, length(s$S)))
  expect_identical(c(s$SwStep), rep(NA_integer_, length(s$S)))
  expect_null(set(run, modifyList(ok, list(U0 = c(1L, NA, 3L), S0 = c(0, 1)))))
  expect_identical(c(s$U), rep_len(c(1, NA, 3), length(s$U)))
  expect_identical(c(s$S), rep_len(0:1, length(s$S)))
  .Call(morvelan:::C_morvelanClose, run)
  expect_error(set(run, ok), "morvelanSet: the run has been closed", fixed = TRUE)
})

test_that("a fit's rounds step on one run from its first evaluation to its last, with the fit's values", {
  cs <- fit_case(profile = 3L)
  work <- 8 * (300 + length(cs$fixed$W[[2]]))
  keep_fields <- function(f) unclass(f)[c("coefficients", "value", "evaluations", "rounds", "curve", "ranges")]
  # every batch a call of its own, checked anew: no run is opened, none kept
  old <- morvelan:::.batch_reopen
  assignInNamespace(".batch_reopen", TRUE, "morvelan")
  plain <- tryCatch(with_set_runs(2L, TRUE, work, 2L, cs$fit(threads = 2L, progress = FALSE)),
                    finally = assignInNamespace(".batch_reopen", old, "morvelan"))
  seen <- with_set_runs(2L, TRUE, work, 2L, set_runs_seen(cs$fit(threads = 2L, progress = FALSE)))
  expect_false(inherits(seen$value, "error"))
  expect_identical(keep_fields(seen$value), keep_fields(plain))
  expect_true(length(seen$runs) > 40L)
  expect_length(seen$opened, 1L)
  expect_error(.Call(morvelan:::C_morvelanSet, seen$opened[[1L]], 1, 1, c(1, 1), c(1, 1), c(1, 1), 0, 1L, 0L),
               "morvelanSet: the run has been closed", fixed = TRUE)
})
