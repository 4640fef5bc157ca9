# Anchors in every form: one value, one per step, m x steps, m x k x steps,
# or a function of the step. Each form is the explicit array it stands for.
anc_case <- function(m = 24, k = 4, steps = 30, seed = 3) {
  set.seed(seed)
  W <- matrix(0, m, m)
  W[sample(m * m, min(m * m, 4 * m))] <- runif(min(m * m, 4 * m), -0.1, 0.3)
  list(m = m, k = k, steps = steps, W = W, U0 = matrix(rnorm(m * k, 0, 0.3), m, k),
       Ic = rnorm(m, 0.6, 0.4), a = seq(0, 0.9, length.out = steps),
       noise = array(rnorm(m * k * steps, 0, 0.15), c(m, k, steps)),
       rec = cbind(c(1, 7, 24), c(1, 2, 4)))
}

anc_run <- function(cs, Anc, steps = cs$steps, threshold = 0.7, ...)
  simulate_population(Ic = cs$Ic, W = cs$W, G = 0.9, Anc = Anc, threshold = threshold,
                      Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05),
                      steps = steps, progress = FALSE, ...)

# what a run gives, but for the description of the anchors and the call
anc_values <- function(r) unclass(r)[c("counts", "totals", "U", "S", "switch_step", "records")]

# An anchor buffer of a few steps of m * k values: batches of a few steps,
# and a feed that stops short of a wider step and keeps it for the next
small_buffer <- function(cs, steps = 3) {
  old <- morvelan:::.anchor_buffer_doubles
  assignInNamespace(".anchor_buffer_doubles", steps * cs$m * cs$k, "morvelan")
  old
}
restore_buffer <- function(old) assignInNamespace(".anchor_buffer_doubles", old, "morvelan")

test_that("every anchor form equals the explicit array it stands for", {
  cs <- anc_case()
  old <- small_buffer(cs)
  on.exit(restore_buffer(old))
  m <- cs$m; k <- cs$k; steps <- cs$steps; a <- cs$a; noise <- cs$noise
  per_step <- array(rep(a, each = m * k), c(m, k, steps))
  indiv <- matrix(rep(a, each = m) + seq_len(m) / 50, m, steps)
  wide <- function(t) t %% 7 == 3 || t > 26  # steps with anchors per repetition
  mixed <- per_step
  for (t in which(vapply(seq_len(steps), wide, NA))) mixed[, , t] <- a[t] + noise[, , t]
  forms <- list(
    list("a single value", 0.35, array(0.35, c(m, k, steps))),
    list("one value per step", a, per_step),
    list("m x steps", indiv, array(indiv[, rep(seq_len(steps), each = k)], c(m, k, steps))),
    list("a function: one value", function(t) a[t], per_step),
    list("a function: integers", function(t) as.integer(t > 10), array(rep(as.double(seq_len(steps) > 10), each = m * k), c(m, k, steps))),
    list("a function: m values", function(t) indiv[, t], array(indiv[, rep(seq_len(steps), each = k)], c(m, k, steps))),
    list("a function: m x k", function(t) a[t] + noise[, , t], per_step + noise),
    list("a function: m * k values", function(t) as.vector(a[t] + noise[, , t]), per_step + noise),
    list("a function: widths mixed", function(t) if (wide(t)) a[t] + noise[, , t] else a[t], mixed))
  for (f in forms) {
    ref <- anc_run(cs, f[[3]], U0 = cs$U0, record = cs$rec, threads = 2L)
    got <- anc_run(cs, f[[2]], U0 = cs$U0, record = cs$rec, threads = 3L)
    expect_identical(anc_values(got), anc_values(ref), info = f[[1]])
  }
  expect_identical(anc_run(cs, a, U0 = cs$U0)$params$anchors, "one value per step")
  expect_identical(anc_run(cs, function(t) 0, U0 = cs$U0)$params$anchors, "a function of the step")
  # one individual, one repetition: the narrowest layouts coincide
  one <- anc_case(m = 1, k = 1, steps = 9)
  ref <- anc_run(one, array(one$a, c(1, 1, 9)), U0 = one$U0, record = 1)
  for (A in list(one$a, function(t) one$a[t], function(t) matrix(one$a[t], 1, 1)))
    expect_identical(anc_values(anc_run(one, A, U0 = one$U0, record = 1)), anc_values(ref))
})

test_that("a function's random anchors are reproducible at any thread count and batch size", {
  cs <- anc_case()
  m <- cs$m; k <- cs$k
  noisy <- function(t) matrix(rnorm(m * k, cs$a[t], 0.2), m, k)
  draw <- function(threads, ...) {
    set.seed(42)
    r <- anc_run(cs, noisy, U0 = cs$U0, record = cs$rec, threads = threads, ...)
    list(values = anc_values(r), after = runif(1))
  }
  ref <- draw(1L)
  # the same numbers drawn one step after another, in an explicit array
  set.seed(42)
  arr <- array(0, c(m, k, cs$steps))
  for (t in seq_len(cs$steps)) arr[, , t] <- noisy(t)
  expect_identical(anc_values(anc_run(cs, arr, U0 = cs$U0, record = cs$rec)), ref$values)
  expect_identical(draw(4L), ref)
  old <- small_buffer(cs, 2)
  on.exit(restore_buffer(old))
  expect_identical(draw(4L), ref)
  assignInNamespace(".anchor_buffer_doubles", 1, "morvelan")  # one step a batch
  expect_identical(draw(1L), ref)
})

test_that("a continued run calls the function with the steps of the whole run", {
  cs <- anc_case()
  steps_seen <- integer(0)
  f <- function(t) {
    steps_seen <<- c(steps_seen, t)
    rnorm(cs$m, cs$a[t], 0.2)
  }
  set.seed(8)
  one <- anc_run(cs, f, U0 = cs$U0, record = cs$rec, keep_status = TRUE)
  set.seed(8)
  steps_seen <- integer(0)
  first <- anc_run(cs, f, 18, U0 = cs$U0, record = cs$rec)
  more <- anc_run(cs, f, 12, start = first, keep_status = TRUE)
  expect_identical(steps_seen, seq_len(cs$steps))
  expect_identical(anc_values(more), anc_values(one))
  expect_identical(more$status, one$status)
})

test_that("over a cluster and in a sweep, a function gives what one process gives", {
  cs <- anc_case()
  noisy <- local({
    m <- cs$m; k <- cs$k; a <- cs$a
    function(t) if (t %% 2) matrix(rnorm(m * k, a[t], 0.2), m, k) else rnorm(1, a[t])
  })
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  for (k in c(3L, 4L)) {  # blocks of 2 + 1 repetitions, and of 2 + 2
    U0 <- cs$U0[, seq_len(k)]
    f <- local({ g <- noisy; k <- k; function(t) { v <- g(t); if (length(v) > 1) v[, seq_len(k)] else v } })
    set.seed(5)
    here <- anc_run(cs, f, U0 = U0, record = cs$rec[cs$rec[, 2] <= k, ])
    after_here <- runif(1)
    set.seed(5)
    there <- anc_run(cs, f, U0 = U0, record = cs$rec[cs$rec[, 2] <= k, ], cl = cl)
    expect_identical(anc_values(there), anc_values(here), info = k)
    expect_identical(runif(1), after_here, info = k)
  }
  # a sweep: every set from the state at its start, the same anchors for all;
  # the state is left as it was found
  sets <- data.frame(threshold = c(0.6, 0.7, 0.8))
  sweep <- function(...) {
    set.seed(6)
    s <- simulate_sweep(sets, U0 = cs$U0, Ic = cs$Ic, W = cs$W, G = 0.9, Anc = noisy,
                        Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05),
                        steps = cs$steps, progress = FALSE, ...)
    list(runs = lapply(s$runs, anc_values), after = runif(1))
  }
  here <- sweep()
  for (i in seq_len(nrow(sets))) {
    set.seed(6)
    one <- anc_run(cs, noisy, U0 = cs$U0, threshold = sets$threshold[i])
    expect_identical(here$runs[[i]], anc_values(one), info = i)
  }
  expect_identical(here$after, { set.seed(6); runif(1) })
  expect_identical(sweep(cl = cl), here)
  # a function that reads this process's global environment fails there,
  # the refusal naming the step and the worker
  assign("anc_global_level", 0.3, envir = globalenv())
  on.exit(rm("anc_global_level", envir = globalenv()), add = TRUE)
  glob <- function(t) anc_global_level
  environment(glob) <- globalenv()
  expect_error(anc_run(cs, glob, U0 = cs$U0, cl = cl),
               "'Anc' (a function of the step) failed in step 1 on a cluster worker: object 'anc_global_level' not found",
               fixed = TRUE)
})

test_that("a function's values are checked, naming the step", {
  cs <- anc_case(m = 6, k = 2, steps = 5)
  run <- function(f) anc_run(cs, f, U0 = cs$U0)
  msg <- function(step, rest) sprintf("'Anc' (a function of the step) in step %d %s", step, rest)
  cases <- list(
    list(function(t) if (t == 3) 1:4 else 0,
         msg(3, "must have one value per individual (6), one per individual and repetition (6 x 2) or a single value; it has 4 values")),
    list(function(t) matrix(0, 2, 6),
         msg(1, "must have one value per individual (6), one per individual and repetition (6 x 2) or a single value; it has 2 x 6")),
    list(function(t) if (t == 4) c(0, 0, NA, 0, 0, 0) else 0,
         msg(4, "may not contain NA or NaN; it has NA at individual 3 (every repetition)")),
    list(function(t) if (t == 2) matrix(c(rep(0, 7), Inf, 0, 0, 0, 0), 6) else 0,
         msg(2, "may not contain Inf or -Inf; it has Inf at individual 2, repetition 2")),
    list(function(t) NaN, msg(1, "may not be NA or NaN; it is NaN")),
    list(function(t) "0", msg(1, "must be numeric")),
    list(function(t) NULL, msg(1, "must be numeric")),
    list(function(t) if (t == 5) stop("no data for this step") else 0,
         "'Anc' (a function of the step) failed in step 5: no data for this step"),
    list(function() 0, "'Anc' must be a function of one argument, the step; it takes none"))
  for (cse in cases) expect_error(run(cse[[1]]), cse[[2]], fixed = TRUE, info = cse[[2]])
})
