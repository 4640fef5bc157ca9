# Switch steps, statuses over time, continued runs and the long forms.
out_case <- function(m = 30, k = 5, steps = 40, seed = 11) {
  set.seed(seed)
  W <- matrix(0, m, m)
  W[sample(m * m, 4 * m)] <- runif(4 * m, -0.1, 0.3)
  list(m = m, k = k, steps = steps, W = W,
       U0 = matrix(rnorm(m * k, 0, 0.3), m, k), Ic = rnorm(m, 0.6, 0.4),
       S0 = matrix(rbinom(m * k, 1, 0.9), m, k),
       Anc = matrix(rep(seq(0, 0.6, length.out = steps), each = m) + rnorm(m * steps, 0, 0.1), m, steps),
       rec = cbind(c(1, 4, 30), c(1, 2, 5)))
}

sim <- function(cs, steps = cs$steps, Anc = cs$Anc, ...)
  simulate_population(Ic = cs$Ic, W = cs$W, G = 0.9, Anc = Anc, threshold = 0.7,
                      Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05),
                      steps = steps, progress = FALSE, ...)

# Batches of `steps` steps each for a run on `threads` threads (a batch's
# work is capped per thread asked for), so that every run below spans
# several; returns the setting to restore.
small_batches <- function(cs, steps, threads = default_threads()) {
  old <- morvelan:::.batch_units
  assignInNamespace(".batch_units", steps * cs$k * (cs$m + sum(cs$W != 0)) / threads, "morvelan")
  old
}
restore_batches <- function(old) assignInNamespace(".batch_units", old, "morvelan")

test_that("switch steps and statuses over time match the statuses of single steps", {
  cs <- out_case()
  old <- small_batches(cs, 7, threads = 3L)
  on.exit(restore_batches(old))
  m <- cs$m; k <- cs$k; n <- m * k
  a <- step_args(U = cs$U0, Ic = rep(cs$Ic, k), W = sparse_list(cs$W), S = cs$S0,
                 Nt = cs$steps + 1L, G = 0.9, Thr = 0.7, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                 Rc = c(0.1, 0.05), Anc = as.vector(cs$Anc[, rep(seq_len(cs$steps), each = k)]))
  sw <- rep(NA_integer_, n)
  status <- array(0L, c(m, k, cs$steps))
  for (t in seq_len(cs$steps)) {
    before <- a$S + 0L
    step(a, as.integer(t))
    sw[before != 0L & a$S == 0L] <- t
    status[, , t] <- a$S
  }
  expect_true(sum(!is.na(sw)) > n / 4 && anyNA(sw[cs$S0 == 1L]))  # a lively case
  r <- sim(cs, U0 = cs$U0, S0 = cs$S0, keep_status = TRUE, threads = 3L)
  expect_identical(r$switch_step, matrix(sw, m, k))
  expect_true(all(is.na(r$switch_step[cs$S0 == 0L])))
  expect_identical(r$status, status)
  expect_identical(unname(r$counts), a$Cnt[-1, ])
  df <- as.data.frame(r, what = "individuals")
  expect_identical(df[df$individual == 4 & df$repetition == 2, "switch_step"], sw[m + 4])
  expect_identical(nrow(df), as.integer(n))
  st <- as.data.frame(r, what = "status")
  expect_identical(st$status, as.vector(status))
  expect_identical(st[st$individual == 3 & st$repetition == 5 & st$step == 9, "status"],
                   status[3, 5, 9])
})

test_that("a run continued from a result equals one longer run, for every anchor form", {
  cs <- out_case()
  old <- small_batches(cs, 6)
  on.exit(restore_batches(old))
  anchors <- list(scalar = function(s) 0.4, shared = function(s) cs$Anc[, s, drop = FALSE],
                  array = function(s) array(cs$Anc[, rep(s, each = cs$k)], c(cs$m, cs$k, length(s))))
  keep <- c("counts", "totals", "U", "S", "switch_step", "records", "status",
            "switched0", "steps")
  for (nm in names(anchors)) {
    anc <- anchors[[nm]]
    one <- sim(cs, 40, anc(1:40), U0 = cs$U0, S0 = cs$S0, record = cs$rec, keep_status = TRUE)
    first <- sim(cs, 30, anc(1:30), U0 = cs$U0, S0 = cs$S0, record = cs$rec)
    more <- sim(cs, 10, anc(31:40), start = first, keep_status = TRUE)
    expect_identical(more[keep], one[keep], info = nm)
    expect_identical(more$status1, one$status1, info = nm)
    expect_identical(more$params$steps, 40L, info = nm)
  }
  # and with check_na, a level gone NaN is named by its step in the whole run
  bad <- cs
  bad$Anc[1, 33:34] <- c(-1.7e308, 1.7e308)  # -Inf after step 34, then Inf - Inf
  first <- sim(bad, 30, bad$Anc[, 1:30], U0 = cs$U0, S0 = cs$S0)
  e <- tryCatch(sim(bad, 10, bad$Anc[, 31:40], start = first, check_na = TRUE), error = function(e) e)
  expect_identical(c(e$step, e$individual, e$repetition), c(35L, 1L, 1L))
  expect_identical(conditionMessage(e), "the level of individual 1 in repetition 1 became NaN in step 35")
})

test_that("statuses over time derived from the switch steps equal those kept", {
  cs <- out_case()
  old <- small_batches(cs, 7, threads = 2L)
  on.exit(restore_batches(old))
  runs <- lapply(list(none = FALSE, first = "first", all = TRUE), function(keep)
    sim(cs, U0 = cs$U0, S0 = cs$S0, keep_status = keep, threads = 2L))
  stored <- lapply(runs, function(r) c("status1", "status") %in% names(r))
  expect_identical(stored, list(none = c(FALSE, FALSE), first = c(TRUE, FALSE), all = c(TRUE, TRUE)))
  kept <- runs$first[["status1"]]
  expect_identical(dim(kept), as.integer(c(cs$steps, cs$m)))
  expect_identical(runs$none$status1, kept)
  expect_identical(runs$none[["status1"]], kept)
  expect_identical(t(runs$all$status[, 1, ]), kept)
  # the rest of the result is the same, and so are the long forms
  rest <- function(r) unclass(r)[setdiff(names(r), c("status1", "status", "call"))]
  expect_identical(rest(runs$none), rest(runs$all))
  st <- as.data.frame(runs$all, what = "status")
  expect_identical(as.data.frame(runs$none, what = "status"), st)
  expect_identical(as.data.frame(runs$first, what = "status"), st)
  # continued: the whole history, derived or kept
  first <- sim(cs, 30, cs$Anc[, 1:30], U0 = cs$U0, S0 = cs$S0, keep_status = "first")
  more <- sim(cs, 10, cs$Anc[, 31:40], start = first)
  expect_identical(more$status1, kept)
  expect_identical(sim(cs, 10, cs$Anc[, 31:40], start = first, keep_status = "first")[["status1"]], kept)
  for (bad in list(NA, "all", c(TRUE, TRUE), 1))
    expect_error(sim(cs, 2, 0, U0 = cs$U0, keep_status = bad),
                 "'keep_status' must be TRUE, FALSE or \"first\"", fixed = TRUE)
})

test_that("a continued run refuses what it takes from its start", {
  cs <- out_case(steps = 5)
  first <- sim(cs, 5, 0.2, U0 = cs$U0, record = cs$rec)
  cases <- list(
    list(args = list(start = "x"), msg = "'start' must be NULL or a result of simulate_population()"),
    list(args = list(start = first, U0 = cs$U0), msg = "'U0' is taken from 'start'"),
    list(args = list(start = first, S0 = 1), msg = "'S0' is taken from 'start'"),
    list(args = list(start = first, k = 3), msg = "'k' is 3, but 'start' has 5 repetitions"),
    list(args = list(start = first, record = 1:2), msg = "'record' must name the individuals 'start' records"))
  for (cse in cases)
    expect_error(do.call(sim, c(list(cs, 3, 0.2), cse$args)), cse$msg, fixed = TRUE, info = cse$msg)
  # a size that disagrees, or a tampered start, names 'start' (the caller gave no U0, S0)
  cont <- function(start, Ic = 0.5, ...) simulate_population(Ic = Ic, threshold = 1, Ra = 0.1, Rb = 0.1,
                                                             Rc = 0.1, steps = 2, start = start, ...)
  put <- function(x, f, v) { x[[f]] <- v; x }
  sizes <- sprintf("(m = %d from the final levels of 'start'; k = 5 from the final levels of 'start')", cs$m)
  bad <- list(
    list(quote(cont(first, Ic = rnorm(7))), sprintf("'Ic' must have one value per individual (%d), one per individual and repetition (%d x 5) or a single value; it has 7 values %s", cs$m, cs$m, sizes)),
    list(quote(cont(first, W = matrix(0, 2, 2))), sprintf("'W' must be an m x m = %d x %d matrix, not 2 x 2 (m from the final levels of 'start')", cs$m, cs$m)),
    list(quote(cont(put(first, "U", replace(first$U, 3, NaN)))), "'start$U' may not contain NA or NaN; it has NaN at individual 3, repetition 1"),
    list(quote(cont(put(first, "S", first$S[-1, ]))), sprintf("'start$S' must have one value per individual (%d), one per individual and repetition (%d x 5) or a single value; it has %d x 5 %s", cs$m, cs$m, cs$m - 1L, sizes)))
  for (cse in bad) expect_error(eval(cse[[1L]]), cse[[2L]], fixed = TRUE, info = cse[[2L]])
  expect_identical(sim(cs, 3, 0.2, start = first, record = cs$rec)$steps, 8L)
})

test_that("long forms of the records, and every plot", {
  cs <- out_case(m = 12, k = 3, steps = 15)
  r <- sim(cs, U0 = cs$U0, record = cbind(c(2, 5), c(1, 3)))
  rec <- as.data.frame(r, what = "records")
  expect_identical(nrow(rec), 30L)
  expect_identical(rec$U[rec$individual == 5], r$records$U[, 2])
  expect_identical(rec$AncSum[rec$step == 15 & rec$individual == 2], r$records$AncSum[15, 1])
  expect_identical(as.data.frame(r), as.data.frame(r, what = "counts"))
  # one column order in every long form: individual, repetition, step, values
  forms <- list(counts = c("repetition", "step", "switches", "cumulative"),
                individuals = c("individual", "repetition", "switch_step"),
                records = c("individual", "repetition", "step", "U0", "U", "Ic", "Nb", "Anc", "AncSum"),
                status = c("individual", "repetition", "step", "status"))
  for (w in names(forms)) expect_identical(names(as.data.frame(r, what = w)), forms[[w]], info = w)
  cnt <- as.data.frame(r)
  expect_identical(cnt$switches[cnt$repetition == 3 & cnt$step == 7], r$counts[7, 3])
  expect_identical(dimnames(r$counts), list(step = NULL, repetition = NULL))
  f <- tempfile(fileext = ".png")
  on.exit(unlink(f))
  for (w in c("share", "levels", "switch_steps")) {
    png(f); plot(r, what = w); dev.off()
    expect_gt(file.size(f), 1000)
  }
  bare <- sim(cs, U0 = cs$U0)
  expect_error(plot(bare, what = "levels"), "recorded no individuals")
  # an unknown form or plot names the argument and its choices
  expect_error(as.data.frame(r, what = "state"),
               "'what' must be one of \"counts\", \"individuals\", \"records\", \"status\"", fixed = TRUE)
  expect_error(plot(r, what = "lines"), "'what' must be one of \"share\", \"levels\", \"switch_steps\"", fixed = TRUE)
  expect_identical(as.data.frame(r, what = "ind"), as.data.frame(r, what = "individuals"))
})
