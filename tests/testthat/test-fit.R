# Fits against curves made by the package itself with known parameters.
# The population: individuals at random places with their neighbours'
# ties, starting levels per repetition, noisy anchors per individual and
# step (shared by the repetitions) that rise over the run, so that most
# switch within it. The anchor pulls a level only by a fifth (Rc = 0.8):
# the threshold and G then shape the curve differently and both can be
# recovered.
fit_case <- function(m = 1500, k = 40, steps = 50) {
  set.seed(24)
  xy <- matrix(runif(2 * m), m)
  list(U0 = matrix(rnorm(m * k, 0, 0.1), m, k), Ic = rnorm(m, 0.5, 0.3),
       W = neighbour_weights(xy, radius = 0.06, p = 0.1, scale = 15),
       Anc = matrix(rep(seq(0.3, 1.5, length.out = steps), each = m) + rnorm(m * steps, 0, 0.3), m, steps),
       Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.8)
}

# The mean cumulative share switched of a run at threshold and G.
case_curve <- function(cs, threshold, G) {
  r <- simulate_population(cs$U0, cs$Ic, W = cs$W, G = G, Anc = cs$Anc, threshold = threshold,
                           Ra = cs$Ra, Rb = cs$Rb, Rc = cs$Rc, steps = ncol(cs$Anc),
                           threads = 2L, progress = FALSE)
  rowMeans(sweep(apply(r$counts, 2L, cumsum), 2L, r$switched0, `+`) / r$m)
}

case_fit <- function(cs, observed, ...)
  fit_population(observed, start = c(threshold = 1.2, G = 1.08),
                 lower = c(threshold = 0.5, G = 0.5), upper = c(threshold = 1.5, G = 1.5),
                 U0 = cs$U0, Ic = cs$Ic, W = cs$W, Anc = cs$Anc, Ra = cs$Ra, Rb = cs$Rb,
                 Rc = cs$Rc, ...)

truth <- c(threshold = 1, G = 0.9)

test_that("a noise-free curve gives back its threshold and G, the same at any thread count and on a plan", {
  cs <- fit_case()
  obs <- case_curve(cs, truth[["threshold"]], truth[["G"]])
  f1 <- case_fit(cs, obs, threads = 1L)
  expect_s3_class(f1, "morvelan_fit")
  expect_named(coef(f1), c("threshold", "G"))
  expect_lt(abs(coef(f1)[["threshold"]] - 1), 0.02)
  expect_lte(1000 * f1$value, f1$start_value)
  r <- f1$ranges
  expect_identical(names(r), c("parameter", "lower", "upper"))
  expect_true(all(r$lower <= truth[r$parameter] & truth[r$parameter] <= r$upper))
  expect_true(all(r$lower <= coef(f1) & coef(f1) <= r$upper))
  expect_identical(f1$poorly_identified, character(0))
  # the fitted curve is the run at the estimates, the loss its distance
  expect_identical(f1$curve$fitted, case_curve(cs, coef(f1)[["threshold"]], coef(f1)[["G"]]))
  expect_identical(f1$value, sum((obs - f1$curve$fitted)^2))
  expect_identical(f1$curve$observed, obs)
  expect_identical(c(f1$m, f1$k, f1$steps), c(1500L, 40L, 50L))
  expect_equal(f1$convergence, 0L)
  f8 <- case_fit(cs, obs, threads = 8L)
  expect_identical(coef(f8), coef(f1))
  expect_identical(f8$ranges, f1$ranges)
  expect_identical(f8$evaluations, f1$evaluations)
  out <- capture.output(print(f1), print(summary(f1)))
  expect_true(any(grepl("^threshold +[01]\\.[0-9]+ +1\\.20 +\\[0\\.5, 1\\.5\\]", out)))
  expect_true(any(grepl("range: where the loss stays within", out)))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_identical(plot(f1), f1)
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not(identical(Sys.getenv("NOT_CRAN"), "true"), "multisession workers are new R processes")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  fp <- case_fit(cs, obs, profile = 3L)
  expect_identical(fp$workers, 2L)
  expect_identical(coef(fp), coef(f1))
  expect_identical(fp$evaluations, f1$evaluations)
})

test_that("on a noisy curve the fit is at least as close as the true parameters", {
  cs <- fit_case()
  clean <- case_curve(cs, truth[["threshold"]], truth[["G"]])
  set.seed(3)
  noisy <- clean + rnorm(length(clean), 0, 0.01)
  noisy[c(2, 7)] <- NA  # steps not observed
  f <- case_fit(cs, noisy, profile = 0L)
  ok <- !is.na(noisy)
  expect_lte(f$value, sum((noisy[ok] - clean[ok])^2))
  expect_identical(f$value, sum((noisy[ok] - f$curve$fitted[ok])^2))
  expect_lt(abs(coef(f)[["threshold"]] - 1), 0.02)
  expect_null(f$ranges)
})

# A small population for what does not need a large one.
small_args <- function() {
  set.seed(5)
  m <- 150
  list(Ic = rnorm(m, 0.5, 0.3), W = neighbour_weights(matrix(runif(2 * m), m), radius = 0.15, p = 0.1, scale = 10),
       Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.8)
}
small_fit <- function(observed, ..., a = small_args())
  do.call(fit_population, c(list(observed, start = c(threshold = 1.1), lower = c(threshold = 0.6),
                                 upper = c(threshold = 1.4)), a, list(...)))

test_that("inputs given as functions are drawn once, with the options' repetitions, and the options' trace", {
  a <- small_args()
  steps <- 20
  draws <- 0
  U0 <- function(m, k, steps) {
    draws <<- draws + 1
    matrix(rnorm(m * k, 0, 0.1), m, k)
  }
  # noisy anchors per repetition from a function of the step
  Anc <- function(t) matrix(0.3 + 1.2 * (t - 1) / 19 + rnorm(150 * 6, 0, 0.3), 150, 6)
  set.seed(9)
  obs <- {
    r <- do.call(simulate_population, c(list(U0 = U0(150, 6, steps), Anc = Anc, threshold = 1,
                                             steps = steps, progress = FALSE), a))
    rowMeans(sweep(apply(r$counts, 2L, cumsum), 2L, r$switched0, `+`) / r$m)
  }
  set.seed(9)
  U0(150, 6, steps)
  after_draw <- runif(1)
  with_restored({
    Corvenkit::ckoptions(morvelan.fit_repetitions = 6L, morvelan.tracefit = 1L)
    draws <- 0
    set.seed(9)
    out <- capture.output(f <- small_fit(obs, U0 = U0, Anc = Anc, profile = 4L, a = a))
    expect_identical(draws, 1)
    # the evaluations leave the state where the draw left it
    expect_identical(runif(1), after_draw)
    expect_identical(f$k, 6L)
    # the same draws as the curve's: the truth is found exactly
    expect_identical(f$value, 0)
    expect_true(any(grepl("^fit: start at threshold = 1.1, loss", out)))
    expect_true(any(grepl("^fit: round 1, 3 evaluations, loss", out)))
    expect_true(any(grepl("^fit: Nelder-Mead ended after [0-9]+ evaluations \\(converged\\)", out)))
    expect_true(any(grepl("^fit: profiles of [0-9]+ evaluations", out)))
    # L-BFGS-B prints optim()'s own trace at that level
    set.seed(9)
    out <- capture.output(g <- small_fit(obs, U0 = U0, Anc = Anc, profile = 0L,
                                         method = "L-BFGS-B", a = a))
    expect_true(any(grepl("final +value", out)))
    expect_identical(g$method, "L-BFGS-B")
    Corvenkit::ckoptions(morvelan.tracefit = 0L)
    set.seed(9)
    expect_silent(h <- small_fit(obs, U0 = U0, Anc = Anc, profile = 0L, a = a))
    expect_identical(coef(h), coef(f))
  })
})

test_that("anchors from a function of the step are the same in every evaluation, here and on any workers", {
  a <- small_args()
  a$U0 <- matrix(rnorm(150 * 4, 0, 0.1), 150, 4)
  steps <- 15
  # per individual, and per individual and repetition
  fns <- list(shared = local(function(t) rnorm(150, 0.3 + 0.08 * t, 0.3)),
              own = local(function(t) matrix(rnorm(600, 0.3 + 0.08 * t, 0.3), 150, 4)))
  fit <- function(fn, ...) {
    set.seed(4)
    f <- small_fit(obs, Anc = fn, ..., a = a)
    list(fit = f[c("coefficients", "value", "curve", "ranges", "evaluations")], after = runif(1))
  }
  for (nm in names(fns)) {
    fn <- fns[[nm]]
    set.seed(4)
    r <- do.call(simulate_population, c(list(Anc = fn, threshold = 0.9, steps = steps, progress = FALSE), a))
    obs <- rowMeans(apply(r$counts, 2L, cumsum)) / 150
    # the same as the anchors drawn beforehand, from the same state
    set.seed(4)
    A <- vapply(seq_len(steps), fn, if (nm == "shared") numeric(150) else matrix(0, 150, 4))
    g <- small_fit(obs, Anc = A, profile = 3L, a = a)
    f <- fit(fn, profile = 3L)
    expect_identical(f$fit, g[names(f$fit)], info = nm)
    expect_lt(f$fit$value, g$start_value / 1000)
    # the fit leaves the state as it found it
    expect_identical(f$after, { set.seed(4); runif(1) }, info = nm)
    # a loss that draws random numbers moves no anchor
    sse <- function(o, f) { runif(1); sum((o - f)^2) }
    expect_identical(fit(fn, profile = 3L, loss = sse)$fit$coefficients, f$fit$coefficients, info = nm)
  }
  # rounds of several sets (coarse sweep, simplex, profiles) at 1 and 8
  # threads, on a cluster and on a plan
  one <- fit(fn, coarse = 3L, profile = 3L, threads = 1L)
  expect_identical(fit(fn, coarse = 3L, profile = 3L, threads = 8L), one)
  skip_if_not(identical(Sys.getenv("NOT_CRAN"), "true"), "PSOCK workers are new R processes")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  expect_identical(fit(fn, coarse = 3L, profile = 3L, cl = cl), one)
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(fit(fn, coarse = 3L, profile = 3L), one)
})

test_that("a function of the wrong form is refused, saying which form the input takes", {
  obs <- seq(0, 1, length.out = 10)
  a <- small_args()
  a$U0 <- rnorm(150, 0, 0.1)
  draw <- function(m, k, steps) matrix(rnorm(m * k * steps), m * k, steps)
  cases <- list(
    list(args = list(Anc = draw),
         msg = "'Anc' as a function is a function of the step, as simulate_population() takes it, called for every step of every evaluation from the same random number state; this one takes (m, k, steps), as a draw of U0, Ic or S0: draw the anchors beforehand and give the m x steps matrix or the m x k x steps array, or give a function of the step"),
    list(args = list(Anc = function() 0.8), msg = "'Anc' must be a function of one argument, the step; it takes none"),
    list(args = list(U0 = function(t) 0),
         msg = "'U0' as a function must draw it once, function(m, k, steps) (the numbers of individuals, repetitions and steps); this one takes (t)"),
    list(args = list(S0 = function() 1L, Anc = 0.8), msg = "'S0' as a function must draw it once, function(m, k, steps) (the numbers of individuals, repetitions and steps); this one takes no argument"),
    # the step function's own failure, as the run reports it
    list(args = list(Anc = function(t) rep(0.5, 7)),
         msg = "'Anc' (a function of the step) in step 1 must have one value per individual (150)"))
  for (cs in cases) {
    e <- err_text(do.call(small_fit, c(list(obs, a = modifyList(a, cs$args)))))
    expect_true(!is.null(e) && startsWith(e, cs$msg), info = cs$msg)
  }
})

test_that("bad calls are refused naming the argument", {
  obs <- seq(0, 1, length.out = 10)
  a <- small_args()
  a$U0 <- rnorm(150, 0, 0.1)
  a$Anc <- 0.8
  cases <- list(
    list(call = quote(small_fit(obs, a = a, threshold = 1)), msg = "'threshold' is fitted"),
    list(call = quote(small_fit(obs, a = a, steps = 12)), msg = "'steps' is 12, but 'observed' has 10 values"),
    list(call = quote(small_fit(obs, a = a, keep = FALSE)), msg = "'keep' is not an input a fit holds fixed"),
    list(call = quote(small_fit(c(NA, NA), a = a)), msg = "'observed' has no observed step"),
    list(call = quote(small_fit(c(0, Inf), a = a)), msg = "'observed' must be finite or NA; step 2 is Inf"),
    list(call = quote(fit_population(obs, c(threshold = 2), c(threshold = 0.5), c(threshold = 1.5))),
         msg = "'start' must lie within 'lower' and 'upper'"),
    list(call = quote(fit_population(obs, c(thr = 1), c(thr = 0.5), c(thr = 1.5))),
         msg = "'start' names \"thr\", which is not a parameter a fit may vary"),
    list(call = quote(fit_population(obs, c(G = 1), c(G = 1.5), c(G = 1.5))), msg = "'lower' must be below 'upper'"),
    list(call = quote(fit_population(obs, start = c(G = 1), upper = c(G = 1.5))),
         msg = "'lower' is missing: the search needs start, lower and upper"),
    list(call = quote(fit_population(obs, lower = c(G = 0.5), upper = c(G = 1.5))), msg = "'start' is missing"),
    list(call = quote(fit_population(obs, c(G = 1, Ra1 = 0.2), c(G = 0.5), c(G = 1.5, Ra1 = 1))),
         msg = "'lower' must name the parameters of 'start' (G, Ra1)"),
    list(call = quote(small_fit(obs, a = a[setdiff(names(a), "Rb")])),
         msg = "'Rb' is missing: give it among the fixed arguments, or fit both Rb1 and Rb2"),
    list(call = quote(small_fit(obs, a = a[setdiff(names(a), "U0")])), msg = "'U0' is missing"),
    list(call = quote(small_fit(obs, a = a, coarse = 1)), msg = "'coarse' must be 0"),
    list(call = quote(small_fit(obs, a = a, loss = 3)), msg = "'loss' must be NULL"),
    list(call = quote(small_fit(obs, a = a, loss = function(o, f) NA)), msg = "'loss' must return a single number"),
    # a loss of NaN or -Inf (this one was taken as the best fit), and a loss that fails
    list(call = quote(small_fit(obs, a = a, loss = function(o, f) NaN)),
         msg = "'loss' must return a number, not NA, NaN or -Inf; it returned NaN"),
    list(call = quote(small_fit(obs, a = a, loss = function(o, f) if (f[10] > 0.5) -Inf else 1)),
         msg = "'loss' must return a number, not NA, NaN or -Inf; it returned -Inf"),
    list(call = quote(small_fit(obs, a = a, loss = function(o, f) stop("no weights"))),
         msg = "'loss' failed on a fitted curve: no weights"),
    # a curve of another kind: numbers of individuals given as shares
    list(call = quote(small_fit(obs * 20, a = a)),
         msg = "'observed' is the cumulative share switched (cumfit = TRUE), but step 2 is 2.22222222222222, far outside [0, 1] (for the number switched per step, set cumfit = FALSE)"),
    list(call = quote(small_fit(-obs, a = a)), msg = "'observed' is the cumulative share switched (cumfit = TRUE), but step 6 is -0.555555555555556"),
    list(call = quote(small_fit(obs, a = a, method = "BFGS")), msg = "'method' must be one of \"Nelder-Mead\", \"L-BFGS-B\""))
  for (cs in cases) {
    e <- err_text(eval(cs$call))
    expect_true(!is.null(e) && startsWith(e, cs$msg), info = paste(deparse(cs$call), collapse = ""))
  }
})

test_that("a loss of one's own, the number switched per step, and a coarse start", {
  a <- small_args()
  a$U0 <- matrix(rnorm(150 * 4, 0, 0.1), 150, 4)
  a$Anc <- matrix(rep(seq(0.3, 1.5, length.out = 15), each = 150) + rnorm(150 * 15, 0, 0.3), 150, 15)
  r <- do.call(simulate_population, c(list(threshold = 0.9, steps = 15, progress = FALSE), a))
  per_step <- rowMeans(r$counts)
  absdiff <- function(o, f) sum(abs(o - f))
  f <- small_fit(per_step, a = a, cumfit = FALSE, loss = absdiff, coarse = 5L, profile = 5L)
  expect_false(f$cumfit)
  expect_identical(f$value, 0)
  expect_identical(f$curve$fitted, per_step)
  expect_identical(f$loss, "given")
  # the coarse sweep's five sets, then the simplex from its best point
  expect_gte(f$evaluations, 1L + 5L + 2L)
  # a time series is its values (it was refused as no numeric vector)
  expect_identical(coef(small_fit(stats::ts(per_step), a = a, cumfit = FALSE, loss = absdiff, coarse = 5L,
                                  profile = 0L)), coef(f))
  # a single rate, the other of its pair from the fixed argument
  a$Rb <- c(0.5, 0.2)
  obs <- do.call(simulate_population, c(list(threshold = 0.9, steps = 15, progress = FALSE),
                                        modifyList(a, list(Rb = c(0.35, 0.2)))))
  obs <- rowMeans(apply(obs$counts, 2L, cumsum)) / 150
  g <- do.call(fit_population, c(list(obs, start = c(Rb1 = 0.5), lower = c(Rb1 = 0.1), upper = c(Rb1 = 0.9),
                                      threshold = 0.9, profile = 4L), a))
  expect_identical(g$value, 0)
  expect_identical(g$ranges$parameter, "Rb1")
  expect_true(g$ranges$lower <= 0.35 && 0.35 <= g$ranges$upper)
})

test_that("a parameter without effect is flat: its range spans the bounds and print flags it", {
  a <- small_args()
  # no neighbours and own levels above 0: the target never takes Ra's
  # second rate
  a$W <- NULL
  a$Ic <- abs(a$Ic) + 0.1
  a$U0 <- matrix(rnorm(150 * 3, 0, 0.1), 150, 3)
  a$Anc <- matrix(rep(seq(0.3, 1.5, length.out = 12), each = 150), 150, 12)
  r <- do.call(simulate_population, c(list(threshold = 0.9, steps = 12, progress = FALSE), a))
  obs <- rowMeans(apply(r$counts, 2L, cumsum)) / 150
  f <- do.call(fit_population, c(list(obs, start = c(Ra2 = 0.5), lower = c(Ra2 = 0), upper = c(Ra2 = 1),
                                      threshold = 0.9, profile = 5L), a))
  expect_identical(f$value, 0)
  expect_identical(unlist(f$ranges[, c("lower", "upper")], use.names = FALSE), c(0, 1))
  expect_identical(f$poorly_identified, "Ra2")
  out <- capture.output(print(f))
  expect_true(any(grepl("^Ra2 .*poorly identified$", out)))
  expect_true(any(grepl("poorly identified (the loss is flat over a wide range): Ra2", out, fixed = TRUE)))
})
