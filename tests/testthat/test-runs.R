# A run is opened once (morvelanOpen checks its vectors as morvelanSteps
# would) and stepped batch by batch (morvelanBatch checks only the anchors
# and steps it brings). The driver must give bit for bit what it gives with
# one morvelanSteps call per batch, and every refusal must read the same.

# Batches of at most `len` steps (their work capped), or every batch one
# morvelanSteps call (`reopen`), for the code in `code`.
with_batches <- function(len, reopen, work, threads, code) {
  old <- list(units = morvelan:::.batch_units, reopen = morvelan:::.batch_reopen)
  on.exit({
    assignInNamespace(".batch_units", old$units, "morvelan")
    assignInNamespace(".batch_reopen", old$reopen, "morvelan")
  })
  assignInNamespace(".batch_units", (len + 0.5) * work / threads, "morvelan")
  assignInNamespace(".batch_reopen", reopen, "morvelan")
  code
}

run_case <- function(m = 30, k = 5, steps = 14, seed = 11) {
  set.seed(seed)
  W <- matrix(0, m, m)
  W[sample.int(m * m, 4 * m)] <- runif(4 * m, -0.2, 0.4)
  list(m = m, k = k, steps = steps, W = W, U0 = matrix(rnorm(m * k, 0, 0.3), m, k),
       Ic = rnorm(m, 0.6, 0.3), a = seq(0, 0.5, length.out = steps),
       S0 = matrix(rbinom(m * k, 1, 0.8), m, k),
       noise = array(rnorm(m * k * steps, 0, 0.1), c(m, k, steps)),
       rec = cbind(c(1, 7, m), c(1, 2, k)))
}

run_values <- function(r) unclass(r)[c("counts", "totals", "U", "S", "switch_step", "records")]

test_that("a run opened once gives what a call per batch gives, in every form and layout", {
  cs <- run_case()
  m <- cs$m; k <- cs$k
  forms <- list(list = sparse_list(cs$W), fixed = sparse_fixed(cs$W, max(colSums(cs$W != 0))),
                dense = cs$W, none = NULL)
  ancs <- list(steps = cs$a, array = array(cs$a[rep(seq_len(cs$steps), each = m * k)], c(m, k, cs$steps)) + cs$noise,
               shared = matrix(rep(cs$a, each = m), m) + seq_len(m) / 40,
               fun = function(t) cs$a[t] + cs$noise[, , t], scalar = 0.3)
  cases <- rbind(expand.grid(form = names(forms), anc = "fun", len = 3L, threads = 3L,
                             stringsAsFactors = FALSE),
                 expand.grid(form = "list", anc = names(ancs), len = c(1L, 4L), threads = c(1L, 4L),
                             stringsAsFactors = FALSE))
  for (i in seq_len(nrow(cases))) {
    cs_i <- cases[i, ]
    info <- paste(cs_i, collapse = " ")
    W <- forms[[cs_i$form]]
    work <- k * (m + if (is.null(W)) 0 else if (is.matrix(W)) m^2 else length(W[[2]]))
    one <- function(reopen) with_batches(cs_i$len, reopen, work, cs_i$threads,
      simulate_population(cs$U0, cs$Ic, W = W, G = 0.9, Anc = ancs[[cs_i$anc]], threshold = 0.4, S0 = cs$S0,
                          Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), steps = cs$steps,
                          record = cs$rec, threads = cs_i$threads, sparse = FALSE, progress = FALSE))
    want <- one(TRUE)
    expect_identical(run_values(one(FALSE)), run_values(want), info = info)
    # switches in later batches (a single anchor value settles the levels
    # at once)
    if (cs_i$anc != "scalar") expect_true(any(want$counts > 0) && any(is.na(want$switch_step)) && max(want$switch_step, na.rm = TRUE) > 3,
                info = info)
  }
  # individuals split over the threads, in the run's own order or not
  {
    on.exit({tune_step(rows_from = -1L); tune_step(rows_order = -1L)})
    tune_step(rows_from = 0L)
    for (order in 0:1) {
      tune_step(rows_order = order)
      for (anc in c("steps", "fun")) {
        one <- function(reopen) with_batches(2L, reopen, k * m * 5, 3L,
          simulate_population(cs$U0, cs$Ic, W = forms$list, Anc = ancs[[anc]], threshold = 0.4,
                              Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05),
                              steps = cs$steps, record = cs$rec, threads = 3L, progress = FALSE))
        expect_identical(run_values(one(FALSE)), run_values(one(TRUE)), info = paste("rows", order, anc))
      }
    }
  }
})

test_that("a level gone NaN in a later batch ends the run there, as with a call per batch", {
  cs <- run_case(m = 8, k = 3, steps = 12)
  # finite anchors that drive a level past the double range in step 8
  A <- array(0.2, c(cs$m, cs$k, cs$steps))
  A[5, 2, 6:7] <- c(-1.7e308, 1.7e308)
  for (reopen in c(FALSE, TRUE)) {
    e <- tryCatch(with_batches(2L, reopen, cs$k * cs$m, 2L,
      simulate_population(cs$U0, cs$Ic, Anc = A, threshold = 0.7, Ra = 0.3, Rb = 0.5, Rc = 0.1,
                          steps = cs$steps, threads = 2L, check_na = TRUE, progress = FALSE)),
      error = function(e) e)
    expect_s3_class(e, "morvelan_na_level")
    expect_identical(conditionMessage(e), "the level of individual 5 in repetition 2 became NaN in step 8",
                     info = reopen)
  }
  # a bad anchor value in a later batch is refused, naming its step
  f <- function(t) if (t == 9) c(0.1, 0.2) else 0.1
  for (reopen in c(FALSE, TRUE))
    expect_error(with_batches(2L, reopen, cs$k * cs$m, 1L,
      simulate_population(cs$U0, cs$Ic, Anc = f, threshold = 0.7, Ra = 0.3, Rb = 0.5, Rc = 0.1,
                          steps = cs$steps, threads = 1L, progress = FALSE)),
      "'Anc' (a function of the step) in step 9 ", fixed = TRUE)
})

test_that("a run started inside another run's anchor function leaves the outer run as it is", {
  cs <- run_case(m = 40, k = 4, steps = 12)
  inner <- run_case(m = 17, k = 3, steps = 5, seed = 2)
  Wi <- sparse_list(inner$W)
  nested <- function(t) {
    r <- simulate_population(inner$U0, inner$Ic, W = Wi, Anc = inner$a[1:5] + t / 10, threshold = 0.7,
                             Ra = 0.3, Rb = 0.5, Rc = 0.1, steps = 5, record = 1, threads = 2L,
                             progress = FALSE)
    cs$a[t] + 0 * sum(r$U)
  }
  plain <- function(t) cs$a[t]
  one <- function(f) with_batches(2L, FALSE, cs$k * (cs$m + 4 * cs$m), 3L,
    simulate_population(cs$U0, cs$Ic, W = sparse_list(cs$W), Anc = f, threshold = 0.7,
                        Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), steps = cs$steps,
                        record = cs$rec, threads = 3L, progress = FALSE))
  expect_identical(run_values(one(nested)), run_values(one(plain)))
  # individuals split over the threads in orders of their own: the outer
  # run keeps its ties from batch to batch, and the inner one's order (of
  # other weights) comes between two of its batches
  {
    on.exit({tune_step(rows_from = -1L); tune_step(rows_order = -1L)})
    tune_step(rows_from = 0L)
    tune_step(rows_order = 1L)
    cs <- run_case(m = 40, k = 8, steps = 12)
    want <- with_batches(2L, TRUE, cs$k * (cs$m + 4 * cs$m), 3L,
      simulate_population(cs$U0, cs$Ic, W = sparse_list(cs$W), Anc = plain, threshold = 0.7,
                          Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), steps = cs$steps,
                          record = cs$rec, threads = 3L, progress = FALSE))
    # a batch in the caller's order between two in the run's (the anchors
    # of steps 3 and 4 are asked for before the second batch) lays its
    # levels out where the ties were kept
    toggled <- function(t) {
      tune_step(rows_order = if (t %in% 3:4) 0L else 1L)
      cs$a[t]
    }
    for (f in list(plain, nested, toggled))
      expect_identical(run_values(one(f)), run_values(want))
  }
})

# A run opened on the fields of a small batch.
open_run <- function(b) driver_call("morvelanOpen", b)
batch <- function(run, Anc, t, T1, Step0)
  .Call("morvelanBatch", run, Anc, t, T1, Step0, PACKAGE = "morvelan")
close_run <- function(run) .Call("morvelanClose", run, PACKAGE = "morvelan")

test_that("a batch refuses what morvelanSteps refuses, in its words, and writes nothing then", {
  base <- function() batch_case(4L, 3L, sparse_list(matrix(c(0, 0.5, 0, 0), 4, 4)), 2L, steps = 3L)
  bad <- list(
    list(Anc = 1:12), list(Anc = numeric(0)), list(Anc = numeric(35)),
    list(t = 0L), list(t = 4L), list(t = 1), list(T1 = 5L), list(t = 3L, T1 = 2L),
    list(T1 = NA_integer_), list(Step0 = -1L), list(Step0 = 2147483646L), list(Step0 = integer(0)))
  for (bd in bad) {
    b <- base()
    run <- open_run(b)
    before <- fresh(b)
    a <- modifyList(list(Anc = b$Anc, t = b$t, T1 = b$T1, Step0 = b$Step0), bd)
    want <- tryCatch(steps(modifyList(fresh(b), bd)), error = conditionMessage)
    expect_match(want, "of 'morvelanSteps': ", fixed = TRUE, info = deparse(bd))
    expect_identical(tryCatch(batch(run, a$Anc, a$t, a$T1, a$Step0), error = conditionMessage),
                     want, info = deparse(bd))
    expect_identical(b, before, info = deparse(bd))
  }
  # the anchors may not be a vector the step writes
  b <- base()
  run <- open_run(b)
  expect_error(batch(run, b$U, 1L, 1L, 0L),
               "argument 1 ('U') of 'morvelanSteps': shares its memory with argument 6 ('Anc')", fixed = TRUE)
  # the open refuses as morvelanSteps does
  b <- base()
  b$V <- b$Nb
  expect_identical(tryCatch(open_run(b), error = conditionMessage),
                   tryCatch(steps(b), error = conditionMessage))
  # batches in a row equal one call of all their steps
  b <- base()
  want <- fresh(b)
  steps(want)
  run <- open_run(b)
  for (t in 1:3) expect_null(batch(run, b$Anc, as.integer(t), as.integer(t), b$Step0))
  expect_identical(b, want)
})

test_that("a closed, saved or foreign run is refused, and closing twice does no harm", {
  b <- batch_case(4L, 2L, NULL, 1L, steps = 2L)
  run <- open_run(b)
  expect_true(typeof(run) == "externalptr")
  saved <- unserialize(serialize(run, NULL))
  close_run(run)
  expect_null(close_run(run))
  closed <- "morvelanBatch: the run has been closed (or was saved and read back)"
  expect_error(batch(run, b$Anc, 1L, 1L, 0L), closed, fixed = TRUE)
  expect_error(batch(saved, b$Anc, 1L, 1L, 0L), closed, fixed = TRUE)
  expect_error(batch(NULL, b$Anc, 1L, 1L, 0L),
               "morvelanBatch: 'run' must be a run opened by morvelanOpen(), not NULL", fixed = TRUE)
  expect_error(batch(new("externalptr"), b$Anc, 1L, 1L, 0L),
               "'run' must be a run opened by morvelanOpen(), not another external pointer", fixed = TRUE)
  expect_error(close_run(1), "morvelanClose: 'run' must be a run", fixed = TRUE)
  # a run left to the collector is freed by its finalizer
  run <- open_run(b)
  rm(run)
  invisible(gc())
  expect_identical(b, batch_case(4L, 2L, NULL, 1L, steps = 2L))
})

# Runs from `from` levels step on influences and targets of the run's own
# (the open takes them, outside R's heap); `from` Inf: none does.
with_own_work <- function(from, code) {
  old <- morvelan:::.open_from
  on.exit(assignInNamespace(".open_from", old, "morvelan"))
  assignInNamespace(".open_from", from, "morvelan")
  code
}

test_that("short runs on the run's own work arrays give what R's vectors give", {
  cs <- run_case(m = 30, k = 5, steps = 8)
  m <- cs$m; k <- cs$k
  W <- sparse_list(cs$W)
  work <- k * (m + length(W[[2]]))
  go <- function(steps, len, threads, from, reopen, start = NULL, ...) {
    with_own_work(from, with_batches(len, reopen, work, threads,
      simulate_population(cs$U0, cs$Ic, W = W, G = 0.9, Anc = function(t) cs$a[t] + cs$noise[, , t],
                          threshold = 0.4, S0 = cs$S0, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                          Rc = c(0.1, 0.05), steps = steps, record = cs$rec, threads = threads,
                          progress = FALSE, ...)))
  }
  cases <- expand.grid(steps = 1:8, len = c(1L, 3L, 8L), threads = c(1L, 3L))
  for (i in seq_len(nrow(cases))) {
    c_i <- cases[i, ]
    info <- paste(names(c_i), c_i, collapse = " ")
    want <- go(c_i$steps, c_i$len, c_i$threads, Inf, TRUE)
    for (from in c(0, Inf))
      expect_identical(run_values(go(c_i$steps, c_i$len, c_i$threads, from, FALSE)), run_values(want),
                       info = paste(info, "from", from))
  }
  # individuals split over the threads, in the run's own order or not
  {
    on.exit({tune_step(rows_from = -1L); tune_step(rows_order = -1L)})
    tune_step(rows_from = 0L)
    for (order in 0:1) {
      tune_step(rows_order = order)
      for (steps in c(1L, 5L)) {
        want <- go(steps, 2L, 3L, Inf, TRUE)
        expect_identical(run_values(go(steps, 2L, 3L, 0, FALSE)), run_values(want),
                         info = paste("rows", order, steps))
      }
    }
  }
  # a continued run
  first <- go(3L, 2L, 2L, 0, FALSE)
  want <- go(5L, 2L, 2L, Inf, TRUE, start = go(3L, 2L, 2L, Inf, TRUE))
  expect_identical(run_values(go(5L, 2L, 2L, 0, FALSE, start = first)), run_values(want))
  # a level gone NaN stops the run at the same step
  A <- array(0.2, c(m, k, 8))
  A[5, 2, 3:4] <- c(-1.7e308, 1.7e308)
  for (from in c(0, Inf)) {
    e <- tryCatch(with_own_work(from, with_batches(2L, FALSE, work, 2L,
      simulate_population(cs$U0, cs$Ic, W = W, Anc = A, threshold = 0.7, Ra = 0.3, Rb = 0.5, Rc = 0.1,
                          steps = 8, threads = 2L, check_na = TRUE, progress = FALSE))),
      error = function(e) e)
    expect_s3_class(e, "morvelan_na_level")
    expect_identical(conditionMessage(e), "the level of individual 5 in repetition 2 became NaN in step 5",
                     info = from)
  }
})

test_that("a run on work arrays an earlier run left (larger, smaller, after a collection) gives what fresh ones give", {
  # runs of several sizes one after the other, each on the block the run
  # before it left where it fits, its values whatever that run wrote; a
  # collection gives the block back
  one <- function(m, seed, from, threads = 2L) {
    cs <- run_case(m = m, k = 3, steps = 6, seed = seed)
    with_own_work(from, simulate_population(
      cs$U0, cs$Ic, W = sparse_list(cs$W), G = 0.9, Anc = 0.3, threshold = 0.4, S0 = cs$S0,
      Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), steps = 6, record = cs$rec,
      threads = threads, progress = FALSE))
  }
  plan <- list(list(m = 40, seed = 1), list(m = 40, seed = 2), list(m = 90, seed = 3),
               list(m = 46, seed = 4), list(m = 40, seed = 1, gc = TRUE), list(m = 12, seed = 5),
               list(m = 40, seed = 2, threads = 1L), list(m = 40, seed = 1))
  for (p in plan) {
    th <- if (is.null(p$threads)) 2L else p$threads
    want <- one(p$m, p$seed, Inf, th)
    if (isTRUE(p$gc)) invisible(gc())
    expect_identical(run_values(one(p$m, p$seed, 0, th)), run_values(want),
                     info = paste("m", p$m, "seed", p$seed))
  }
})

test_that("only an open takes empty influences and targets, and only both empty", {
  b <- batch_case(4L, 3L, sparse_list(matrix(c(0, 0.5, 0, 0), 4, 4)), 2L, steps = 3L)
  want <- fresh(b)
  steps(want)
  e <- b
  e$Nb <- numeric(0)
  e$V <- numeric(0)
  expect_error(steps(fresh(e)), "argument 4 ('Nb') of 'morvelanSteps': must have m*k = 12 elements, not 0",
               fixed = TRUE)
  one <- fresh(e)
  one$V <- numeric(12)
  expect_error(open_run(one), "argument 4 ('Nb') of 'morvelanSteps': must have m*k = 12 elements, not 0",
               fixed = TRUE)
  got <- fresh(e)
  run <- open_run(got)
  for (t in 1:3) expect_null(batch(run, got$Anc, as.integer(t), as.integer(t), got$Step0))
  close_run(run)
  keep <- setdiff(names(want), c("Nb", "V"))
  expect_identical(got[keep], want[keep])
  expect_identical(got$Nb, numeric(0))
})

test_that("an open takes the check's table of the weights' columns only for the very list it was made of", {
  ties_of <- function(W, m, k) {
    a <- morvelan:::.no_args
    a["W"] <- list(W)
    .Call("checkArgs", a, "W", c(as.integer(m), as.integer(k)), PACKAGE = "morvelan")$ties
  }
  W <- sparse_list(matrix(c(0, 0.5, 0, 0, 0.25, 0, 0, 0.5, 0, 0, 0, 1, 0.5, 0, 0, 0), 4, 4))
  b <- batch_case(4L, 3L, W, 2L, steps = 3L)
  tab <- ties_of(W, 4L, 3L)
  expect_identical(typeof(tab), "externalptr")
  # none for what the driver converts, nor for other forms
  expect_null(ties_of(list(lapply(W[[1]], as.double), W[[2]]), 4L, 3L))
  expect_null(ties_of(list(lapply(W[[1]], function(x) structure(x, note = 1)), W[[2]]), 4L, 3L))
  expect_null(ties_of(matrix(0.5, 4, 4), 4L, 3L))
  # taken: the steps of morvelanSteps, to the last bit
  want <- fresh(b)
  steps(want)
  got <- fresh(b)
  got$W <- W  # the very list of the table (fresh() copies it)
  got$Ties <- tab
  run <- open_run(got)
  for (t in 1:3) expect_null(batch(run, got$Anc, as.integer(t), as.integer(t), got$Step0))
  close_run(run)
  expect_identical(got[names(want)], want)
  # a table of another list (even an equal one), or of another size, is
  # not taken: the open walks the list it has and refuses what it refuses
  bad <- fresh(b)
  bad$W <- list(list(0L, 7L, 1L, 2L), W[[2]])
  bad$Ties <- tab
  expect_error(open_run(bad), "row number 7 in index vector 2 lies outside 0 ... m - 1 = 3", fixed = TRUE)
  other <- fresh(b)
  other$W <- W
  other$Ties <- ties_of(list(W[[1]][c(1:4, 1:4)], rep(W[[2]], 2)), 8L, 3L)
  run <- open_run(other)
  for (t in 1:3) expect_null(batch(run, other$Anc, as.integer(t), as.integer(t), other$Step0))
  close_run(run)
  expect_identical(other[names(want)], want)
  # not a table at all
  odd <- fresh(b)
  odd$Ties <- new("externalptr")
  run <- open_run(odd)
  close_run(run)
  # the table outlives the list it was made of only with it
  tab2 <- ties_of(list(lapply(1:4, function(i) 0L), rep(1, 4)), 4L, 3L)
  invisible(gc())
  expect_identical(typeof(tab2), "externalptr")
  # a table given back (a run done with it) is taken no more: the open
  # walks the list; giving back anything else, or again, does nothing
  release <- function(x) .Call("tiesRelease", x, PACKAGE = "morvelan")
  for (x in list(tab, tab, NULL, new("externalptr"), W)) expect_null(release(x))
  again <- fresh(b)
  again$W <- W
  again$Ties <- tab
  run <- open_run(again)
  for (t in 1:3) expect_null(batch(run, again$Anc, as.integer(t), as.integer(t), again$Step0))
  close_run(run)
  expect_identical(again[names(want)], want)
})

# A run's check takes the block that the table of the run before it left
# (kept until the next collection), of the same or a larger size, and its
# open the blocks of the columns and of the anchor copies: nothing of an
# earlier run shows in a later one, also after a refused one.
test_that("blocks kept from run to run (the check's table, the run's columns and anchor copies) leave no trace in the results", {
  weights <- function(m, shift, ties) {
    idx <- lapply(seq_len(m), function(i) as.integer((i + shift + ties) %% m))
    list(idx, rep(c(0.02, -0.01, 0.03, 0.01)[seq_along(ties)], m))
  }
  # runs of 2^18 levels or more, which open and take the table
  run <- function(W, m, k = 7L, anc = 0.2)
    simulate_population(matrix(seq(-0.4, 0.4, length.out = m * k), m, k), 0.5, W = W, G = 1,
                        Anc = anc, threshold = 0.35, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                        Rc = c(0.1, 0.05), steps = 3L, record = c(1L, m), threads = 2L,
                        progress = FALSE)[c("counts", "totals", "records", "U", "S", "switch_step")]
  W1 <- weights(40000L, 0L, c(0L, 5L, 77L))
  W2 <- weights(40000L, 1234L, c(1L, 9L))
  W3 <- weights(30000L, 7L, c(2L, 3L, 4L, 500L))  # a smaller table in the larger block
  bad <- W2
  bad[[1]][[20000]][2] <- 40000L
  invisible(gc())  # no block kept
  got <- list(run(W1, 40000L), run(W2, 40000L, anc = 0.3))
  expect_error(run(bad, 40000L), "it has 40000 at position 2 of index vector 20000", fixed = TRUE)
  got <- c(got, list(run(W3, 30000L, 9L, 0.25), run(W1, 40000L, anc = 0.35)))
  want <- lapply(list(list(W1, 40000L, 7L, 0.2), list(W2, 40000L, 7L, 0.3),
                      list(W3, 30000L, 9L, 0.25), list(W1, 40000L, 7L, 0.35)), function(a) {
    invisible(gc())  # the blocks kept are given back: each is made anew
    run(a[[1]], a[[2]], a[[3]], a[[4]])
  })
  expect_identical(got, want)
})
