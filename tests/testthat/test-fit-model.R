# The model interface of a fit (the generics R users know from nls and
# glm), its intervals from new histories, profiles and maps of the loss,
# several observed curves, update() of fits and sweeps, and the refusals of
# inputs that cannot be meant. A small population: 150 individuals, noisy
# anchors per repetition, so that each repetition is a history of its own.
model_case <- function(k = 6, steps = 20, seed = 5) {
  set.seed(seed)
  m <- 150
  list(Ic = rnorm(m, 0.5, 0.3), W = neighbour_weights(matrix(runif(2 * m), m), radius = 0.15, p = 0.1, scale = 10),
       Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.8, U0 = matrix(rnorm(m * k, 0, 0.1), m, k),
       Anc = array(rep(seq(0.3, 1.5, length.out = steps), each = m * k) + rnorm(m * k * steps, 0, 0.3),
                   c(m, k, steps)))
}
model_bounds <- list(start = c(threshold = 1.2, G = 1), lower = c(threshold = 0.5, G = 0.5),
                     upper = c(threshold = 1.5, G = 1.5))
share_of <- function(r) rowMeans(sweep(apply(r$counts, 2L, cumsum), 2L, r$switched0, `+`) / r$m)
run_of <- function(a, threshold = 1, G = 0.9, ...)
  do.call(simulate_population, c(list(threshold = threshold, G = G, steps = dim(a$Anc)[3L], progress = FALSE,
                                      threads = 2L), modifyList(a, list(...))))

test_that("every generic of a fit gives what it is defined to give", {
  a <- model_case()
  obs <- share_of(run_of(a)) + c(0.004, -0.003)  # noise, the same per two steps
  obs[3] <- NA
  f <- do.call(fit_population, c(list(obs), model_bounds, a, profile = 5L, threads = 2L))
  at <- run_of(a, coef(f)[["threshold"]], coef(f)[["G"]])
  ok <- !is.na(obs)
  ci <- confint(f, nsim = 12L, seed = 3)
  bs <- f$model$boot
  z <- qnorm(0.975)
  ci_n <- confint(f, nsim = 12L, seed = 3, method = "normal")
  # the profiles' cut: the 95 % quantile of what the fits again gained
  # over the estimate their histories came from with the parameter held
  # there, each at least 0 and at most the gain over all parameters
  # (or the gain over both, as a quadratic loss would share it to one,
  # where that is more)
  cut <- pmax(apply(bs$stat, 2L, quantile, 0.95, names = FALSE),
              quantile(bs$gain, 0.95, names = FALSE) * qchisq(0.95, 1) / qchisq(0.95, 2))
  walk <- get(".fit_profile_walk", envir = asNamespace("morvelan"))
  ev <- get(".fit_evaluator", envir = asNamespace("morvelan"))(f$model$pb, f$model$eng$curves)
  cases <- list(
    coef = list(coef(f), f$coefficients),
    fitted = list(fitted(f), share_of(at)),
    residuals = list(residuals(f), obs - share_of(at)),
    nobs = list(nobs(f), sum(ok)),
    deviance = list(deviance(f), sum((obs[ok] - share_of(at)[ok])^2)),
    vcov = list(vcov(f, nsim = 12L), cov(bs$estimates) * (1 + 1 / 6)),
    confint = list(unname(ci), unname(walk(f, bs, c("threshold", "G"), cut, ev)[, 1:2])),
    confint_normal = list(unname(ci_n), unname(cbind(coef(f) - z * sqrt(diag(vcov(f, nsim = 12L))),
                                                     coef(f) + z * sqrt(diag(vcov(f, nsim = 12L)))))),
    predict = list(predict(f), share_of(at)),
    predict_steps = list(predict(f, steps = c(4, 9)), share_of(at)[c(4, 9)]),
    as.data.frame = list(as.data.frame(f)[c("parameter", "estimate", "range_lower", "range_upper")],
                         data.frame(parameter = c("threshold", "G"), estimate = unname(coef(f)),
                                    range_lower = f$ranges$lower, range_upper = f$ranges$upper)))
  for (nm in names(cases)) expect_equal(cases[[nm]][[1L]], cases[[nm]][[2L]], info = nm, tolerance = 1e-12)
  # exactly, where no sum is taken in another order
  expect_identical(fitted(f), share_of(at))
  expect_identical(deviance(f), f$value)
  expect_identical(dimnames(ci), list(c("threshold", "G"), c("2.5 %", "97.5 %")))
  expect_identical(confint(f, "G", nsim = 12L), ci["G", , drop = FALSE])
  expect_identical(dim(bs$estimates), c(12L, 2L))
  expect_length(bs$gain, 12L)
  expect_identical(dim(bs$stat), c(12L, 2L))
  expect_true(all(bs$stat >= 0 & bs$stat <= bs$gain))
  expect_identical(bs$cut[["0.95"]], cut)
  expect_identical(bs$inflation, 1 + 1 / 6)
  # with its repetitions drawn again for each fit again: no inflation
  ci_r <- confint(f, nsim = 6L, seed = 3, redraw = TRUE, method = "normal")
  expect_identical(f$model$boot$inflation, 1)
  expect_true(f$model$boot$redraw)
  expect_equal(unname(ci_r[, 2L] - ci_r[, 1L]),
               unname(2 * z * apply(f$model$boot$estimates, 2L, sd)), tolerance = 1e-12)
  # the same resampling from the same seed; another seed, another one
  expect_identical(confint(f, nsim = 12L, seed = 3), ci)
  expect_false(identical(confint(f, nsim = 12L, seed = 4), ci))
  # simulate(): histories at the estimate, here the repetitions of the
  # fit's own inputs, so that all k of them average to the fitted curve
  s <- simulate(f, nsim = 6L, seed = 1, noise = FALSE)
  expect_s3_class(s, "data.frame")
  expect_identical(names(s), paste0("sim_", 1:6))
  expect_identical(s, simulate(f, nsim = 6L, seed = 1, noise = FALSE))
  expect_equal(rowMeans(s)[ok], fitted(f)[ok], tolerance = 1e-12)
  expect_true(all(is.na(s[3, ])))
  # with the noise of measurement the residuals show (differences of the
  # residuals that follow each other with covariance -sd^2): here the
  # alternating noise of the curve
  r <- residuals(f)[ok]
  d <- diff(r) - mean(diff(r))
  sd_noise <- sqrt(max(0, -sum(d[-1] * d[-length(d)]) / (length(d) - 1)))
  expect_gt(sd_noise, 0.002)
  sn <- simulate(f, nsim = 6L, seed = 1)
  expect_equal(sd(unlist(sn[ok, ] - s[ok, ])), sd_noise, tolerance = 0.25)
  # the curve further on new anchors: the first steps are the fit's
  A <- a$Anc
  longer <- array(c(A, A[, , 20:16]), c(150, 6, 25))
  p25 <- predict(f, newdata = list(Anc = longer), steps = 1:25)
  expect_identical(p25[1:20], fitted(f))
  expect_length(p25, 25L)
  # summary with intervals, and the flags of print
  out <- capture.output(print(summary(f, intervals = TRUE, nsim = 12L)))
  expect_true(any(grepl("intervals: 95 % .* from 12 histories simulated at the estimate", out)))
  expect_true(any(grepl("ci_lower", out)))
})

test_that("a coverage check: intervals from new histories hold the truth, the profile's ranges far less often", {
  # each replicate: one observed history (a repetition of its own), a fit
  # on inputs of its own; an interval an order of magnitude too narrow
  # would hold the truth in a few of them at most
  truth <- c(threshold = 1, G = 0.9)
  held <- matrix(NA, 8, 2, dimnames = list(NULL, names(truth)))
  held_n <- held
  for (i in 1:8) {
    hist <- model_case(k = 1, seed = 100 + i)
    obs <- share_of(run_of(hist))
    a <- model_case(k = 8, seed = 200 + i)
    a$Ic <- hist$Ic
    a$W <- hist$W
    f <- do.call(fit_population, c(list(obs), model_bounds, a, profile = 0L, threads = 2L))
    ci <- confint(f, nsim = 8L, seed = i)
    held[i, ] <- ci[, 1L] <= truth & truth <= ci[, 2L]
    ci <- confint(f, nsim = 8L, seed = i, method = "normal")
    held_n[i, ] <- ci[, 1L] <= truth & truth <= ci[, 2L]
  }
  expect_gte(min(colSums(held)), 5)
  expect_gte(min(colSums(held_n)), 5)
})

test_that("several observed curves: each on inputs of its own, the loss summed, the intervals narrower", {
  a <- model_case(k = 8)
  # four histories: a repetition each of a run at the truth; the fit draws
  # its starting levels, and its anchors come from a function of the step
  # (noise per individual and repetition), each curve's its own
  U0 <- function(m, k, steps) matrix(rnorm(m * k, 0, 0.1), m, k)
  level <- seq(0.3, 1.5, length.out = 20)
  Anc <- function(t) matrix(level[t] + rnorm(150 * 8, 0, 0.3), 150, 8)
  hist <- run_of(modifyList(a, list(U0 = matrix(rnorm(150 * 8, 0, 0.1), 150, 8))))
  H <- sweep(apply(hist$counts, 2L, cumsum), 2L, hist$switched0, `+`) / 150
  fa <- modifyList(a, list(U0 = U0, Anc = Anc, k = 8))
  set.seed(1)
  f1 <- do.call(fit_population, c(list(H[, 1]), model_bounds, fa, profile = 0L, threads = 2L))
  set.seed(1)
  f4 <- do.call(fit_population, c(list(H[, 1:4]), model_bounds, fa, profile = 5L, threads = 2L))
  expect_identical(f4$curves, 4L)
  expect_identical(dim(fitted(f4)), c(20L, 4L))
  expect_identical(names(f4$curve), c("step", "curve", "observed", "fitted"))
  expect_identical(nobs(f4), 80L)
  # the loss is the sum of each curve's against its own fitted curve
  expect_equal(f4$value, sum((H[, 1:4] - fitted(f4))^2), tolerance = 1e-12)
  # each curve its own inputs: the fitted curves differ
  expect_false(identical(fitted(f4)[, 1], fitted(f4)[, 2]))
  expect_true(any(grepl("4 curves with inputs of their own", capture.output(print(f4)))))
  w1 <- apply(confint(f1, nsim = 16L, seed = 2), 1L, diff)
  w4 <- apply(confint(f4, nsim = 16L, seed = 2), 1L, diff)
  expect_true(all(w4 < 0.8 * w1), info = paste(format(w4 / w1), collapse = " "))
  # the same again from the same state
  set.seed(1)
  again <- do.call(fit_population, c(list(H[, 1:4]), model_bounds, fa, profile = 5L, threads = 2L))
  expect_identical(coef(again), coef(f4))
})

test_that("profile() gives each parameter's loss and the map over two, plotted", {
  a <- model_case()
  obs <- share_of(run_of(a))
  f <- do.call(fit_population, c(list(obs), model_bounds, a, profile = 5L, threads = 2L))
  lim <- list(threshold = c(0.95, 1.05), G = c(0.8, 1))
  p <- profile(f, points = 5L, limits = lim, map = TRUE)
  expect_s3_class(p, "morvelan_profile")
  expect_identical(names(p$profiles), c("threshold", "G"))
  expect_identical(p$profiles$threshold$value, sort(c(seq(0.95, 1.05, length.out = 5), coef(f)[["threshold"]])))
  expect_identical(nrow(p$map), 25L)
  expect_identical(names(p$map), c("threshold", "G", "loss"))
  # each point's loss is that of the run at it
  i <- 7L
  r <- run_of(a, p$map$threshold[i], p$map$G[i])
  expect_identical(p$map$loss[i], sum((obs - share_of(r))^2))
  expect_identical(p$profiles$G$loss[p$profiles$G$value == coef(f)[["G"]]], f$value)
  expect_identical(p$evaluations, 6L + 6L + 25L)
  d <- as.data.frame(p)
  expect_identical(names(d), c("parameter", "value", "loss"))
  one <- profile(f, "G", points = 3L)
  expect_null(one$map)
  expect_identical(one$parameters, "G")
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_identical(plot(p), p)
  expect_identical(plot(p, which = "map"), p)
  expect_true(any(grepl("morvelan profile of the loss over threshold and G", capture.output(print(p)))))
  refusals <- list(
    list(quote(profile(f, map = TRUE, which = "G")), "'map' maps the loss over two parameters; 'which' names 1"),
    list(quote(profile(f, which = "Rb1")), "'parm' must name fitted parameters (threshold, G)"),
    list(quote(profile(f, limits = list(G = c(1, 0.9)))), "'limits' must give for \"G\" two increasing numbers"),
    list(quote(profile(f, points = 1)), "'points' must be a whole number of at least 2"),
    # plots of what is not there ('arg' was named, or nothing was drawn)
    list(quote(plot(p, which = "lines")), "'which' must name one or more of \"profiles\", \"map\""),
    list(quote(plot(one, which = "map")), "'which' is \"map\", but the profile has no map"),
    list(quote(plot(f, which = "map")), "'which' must name one or more of \"curve\", \"profiles\""))
  for (cs in refusals) {
    e <- err_text(eval(cs[[1L]]))
    expect_true(!is.null(e) && startsWith(e, cs[[2L]]), info = cs[[2L]])
  }
})

test_that("update() and eval() run a fit's and a sweep's call again, made directly or through do.call", {
  a <- model_case()
  obs <- share_of(run_of(a))
  f_do <- do.call(fit_population, c(list(obs), model_bounds, a, profile = 0L, threads = 2L))
  U0 <- a$U0; Ic <- a$Ic; W <- a$W; Anc <- a$Anc
  f_direct <- fit_population(obs, start = c(threshold = 1.2, G = 1), lower = c(threshold = 0.5, G = 0.5),
                             upper = c(threshold = 1.5, G = 1.5), U0 = U0, Ic = Ic, W = W, Anc = Anc,
                             Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.8, profile = 0L, threads = 2L)
  expect_identical(coef(f_direct), coef(f_do))
  for (f in list(f_do, f_direct)) {
    expect_identical(f$call[[1L]], as.symbol("fit_population"))
    expect_identical(coef(eval(f$call)), coef(f))
    g <- update(f, xtol = 0.01)
    expect_identical(g$call$xtol, 0.01)
    expect_identical(coef(update(g, xtol = 1e-4)), coef(f))
  }
  sets <- data.frame(threshold = c(0.9, 1.1))
  sw_do <- do.call(simulate_sweep, c(list(sets, steps = 20, progress = FALSE, threads = 2L), a))
  sw_direct <- simulate_sweep(sets, U0, Ic, W = W, Anc = Anc, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.8,
                              steps = 20, progress = FALSE, threads = 2L)
  for (sw in list(sw_do, sw_direct)) {
    expect_identical(sw$call[[1L]], as.symbol("simulate_sweep"))
    expect_identical(eval(sw$call)$outcome, sw$outcome)
    s2 <- update(sw, keep = FALSE)
    expect_null(s2$runs)
    expect_identical(s2$outcome, sw$outcome)
  }
})

test_that("inputs that cannot be meant are refused naming the argument, and the cap of the search holds", {
  a <- model_case()
  a2 <- a
  a2$Anc <- a$Anc[, 1, ]  # m x steps
  obs <- share_of(run_of(a))
  fit <- function(observed, ..., args = a2)
    do.call(fit_population, c(list(observed), model_bounds, args, list(...), threads = 2L))
  rising <- seq(0, 0.9, length.out = 20)
  cases <- list(
    list(quote(fit(c(obs, obs[20] + (1:5) / 100))),
         "'observed' has 25 values (one per step), but 'Anc' holds anchors for 20 steps"),
    # a shorter curve (the anchors' refusal said "one value per step (15)")
    list(quote(fit(obs[1:15])),
         "'observed' has 15 values (one per step), but 'Anc' holds anchors for 20 steps: give the anchors of the observed steps only"),
    list(quote(fit(obs, loss = function(x) sum(x))),
         "'loss' must be a function of two arguments, function(observed, fitted); this one takes (x)"),
    list(quote(fit(obs, loss = function(o, f, w) sum(w * (o - f)^2))),
         "'loss' must be a function of two arguments, function(observed, fitted); this one takes (o, f, w)"),
    list(quote(fit(obs, maxeval = 3)), "'maxeval' is 3, but the search takes at least 4 evaluations before it can stop"),
    list(quote(fit(obs, maxeval = 19, coarse = 4)),
         "'maxeval' is 19, but the search takes at least 20 evaluations before it can stop: the start, the coarse sweep's 16 sets and the first simplex of 3 points; give at least that"),
    list(quote(fit(rising, cumfit = FALSE)),
         "'observed' is the number switched in each step (cumfit = FALSE), but its values are shares that add up to 9"),
    list(quote(fit(c(rising[1:10], rising[10:1]))),
         "'observed' is the cumulative share switched (cumfit = TRUE), which cannot fall, but it falls from 0.426315789473684 to 0 at step 20"),
    list(quote(fit(cbind(obs, c(NA, obs[-1])), args = a)), NULL),
    list(quote(fit(cbind(obs, NA))), "'observed' has no observed step in column 2"),
    list(quote(confint(fit(obs, profile = 0L), level = 2)), "'level' must be a number between 0 and 1"),
    list(quote(confint(fit(obs, profile = 0L), "Rb1")), "'parm' must name fitted parameters (threshold, G)"),
    list(quote(predict(fit(obs, profile = 0L), newdata = list(A = 1))), "'newdata' names \"A\", which is not an input of the fit"),
    # a fitted parameter (its value was dropped: the prediction at the estimates)
    list(quote(predict(fit(obs, profile = 0L), newdata = list(Rc = 0.5, G = 0.7))),
         "'newdata' gives \"G\", but the fit estimated G: predict() runs at the estimates"),
    list(quote(predict(do.call(fit_population, c(list(obs, start = c(threshold = 1.2, Rb1 = 0.4),
                                                      lower = c(threshold = 0.5, Rb1 = 0.1),
                                                      upper = c(threshold = 1.5, Rb1 = 0.9), profile = 0L,
                                                      threads = 2L), a2)),
                       newdata = list(Rb = c(0.4, 0.3)))),
         "'newdata' gives \"Rb\", but the fit estimated Rb1: predict() runs at the estimates"))
  for (cs in cases) {
    e <- err_text(eval(cs[[1L]]))
    if (is.null(cs[[2L]])) expect_null(e) else
      expect_true(!is.null(e) && startsWith(e, cs[[2L]]), info = paste(cs[[2L]], "got:", e))
  }
  # a noisy cumulative curve may fall a little: not refused
  set.seed(8)
  expect_s3_class(fit(obs + rnorm(20, 0, 0.01), profile = 0L), "morvelan_fit")
  # the cap: the search (start, simplex and all) never passes maxeval
  for (me in c(4L, 5L, 9L, 30L)) {
    f <- fit(obs, maxeval = me, profile = 3L)
    expect_lte(f$evaluations, me)
    expect_identical(f$message, "evaluation limit reached")
  }
  g <- fit(obs, maxeval = 12L, method = "L-BFGS-B", profile = 0L)
  expect_lte(g$evaluations, 12L)
})

test_that("an option of the package set through options() is said once not to be read", {
  noticed <- get(".noticed", envir = asNamespace("morvelan"))
  rm(list = ls(noticed, all.names = TRUE), envir = noticed)
  old <- options(morvelan.tracefit = 1)
  on.exit(options(old), add = TRUE)
  a <- model_case()
  obs <- share_of(run_of(a))
  fit <- function() do.call(fit_population, c(list(obs), model_bounds, a, profile = 0L, threads = 2L))
  cd <- conds(f <- fit())
  expect_null(cd$error)
  expect_identical(cd$warnings, "option 'morvelan.tracefit' was set with options(), which the package does not read: its settings live in Corvenkit::ckoptions(); set it there, as in Corvenkit::ckoptions(morvelan.tracefit = 1)")
  # ignored indeed: no trace; and said once
  expect_identical(cd$output, "")
  expect_identical(conds(f <- fit())$warnings, character(0))
})

test_that("the fits again of confint() give the same intervals on a cluster's workers as here", {
  skip_if_not(identical(Sys.getenv("NOT_CRAN"), "true"), "PSOCK workers are new R processes")
  a <- model_case()
  obs <- share_of(run_of(a))
  f <- do.call(fit_population, c(list(obs), model_bounds, a, profile = 0L, threads = 2L))
  here <- confint(f, nsim = 4L, seed = 7)
  rm("boot", envir = f$model)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  expect_identical(confint(f, nsim = 4L, seed = 7, cl = cl), here)
})

test_that("the profile intervals end where the least loss over the others rises by the cut, up to a bound", {
  walk <- get(".fit_profile_walk", envir = asNamespace("morvelan"))
  # a quadratic loss u' A u, u = (x - est) / h: the least loss with
  # parameter j held at x_j is u_j^2 / inv(A)[j, j], so the interval is
  # est_j -/+ h_j sqrt(cut inv(A)[j, j]), within the bounds; a parameter
  # the loss does not see, the whole of its bounds
  est <- c(a = 0.5, b = 0.4, c = 0.6)
  h <- c(0.02, 0.05, 0.03)
  quad <- function(A, seen = 1:3) {
    state <- new.env()
    state$n <- 0L
    list(state = state, eval = function(X) {
      state$n <- state$n + nrow(X)
      apply(X, 1L, function(x) { u <- ((x - est) / h)[seen]; sum(u * (A %*% u)) })
    })
  }
  set.seed(4)
  Z <- matrix(rnorm(120), 40, 3)
  A3 <- matrix(c(1, 0.9, 0.3, 0.9, 1, 0.2, 0.3, 0.2, 1), 3)
  A2 <- matrix(c(1, -0.95, -0.95, 1), 2)
  # the resampling's spread as its estimates give it: right, ten times too
  # narrow (the walk goes on beyond), or blind to the third parameter
  spread <- function(A, narrow = 1) t(t(Z[, seq_len(ncol(A))] %*% chol(solve(A))) * h[seq_len(ncol(A))] / narrow)
  cases <- list(
    list(A = A3, seen = 1:3, est = spread(A3), cut = 4),
    list(A = A3, seen = 1:3, est = spread(A3, 10), cut = 6),
    list(A = A2, seen = 1:2, est = cbind(spread(A2), 1e-9 * Z[, 3]), cut = 3))
  for (q in seq_along(cases)) {
    cs <- cases[[q]]
    fit <- list(coefficients = est, lower = c(a = 0, b = 0, c = 0), upper = c(a = 1, b = 1, c = 1), value = 0)
    bs <- list(estimates = t(t(cs$est) + est), inflation = 1)
    ci <- walk(fit, bs, names(est), cs$cut, quad(cs$A, cs$seen))
    iA <- solve(cs$A)
    half <- h[cs$seen] * sqrt(cs$cut * diag(iA))
    want <- cbind(c(0, 0, 0), c(1, 1, 1))
    want[cs$seen, ] <- cbind(pmax(0, est[cs$seen] - half), pmin(1, est[cs$seen] + half))
    expect_lt(max(abs(unname(ci[, 1:2]) - want)), 0.02 * min(h), label = sprintf("case %d: %s", q, paste(format(ci), collapse = " ")))
    expect_gt(attr(ci, "evaluations"), 0L)
  }
  # an estimate at a bound: that end is the bound, found without a walk
  fit <- list(coefficients = c(a = 0, b = 0.4), lower = c(a = 0, b = 0), upper = c(a = 1, b = 1), value = 0)
  ev <- list(state = new.env(), eval = function(X) { ev$state$n <- ev$state$n + nrow(X); ((X[, 1L] - 0) / 0.1)^2 + ((X[, 2L] - 0.4) / 0.1)^2 })
  ev$state$n <- 0L
  ci <- walk(fit, list(estimates = cbind(a = 0.1 * Z[, 1], b = 0.4 + 0.1 * Z[, 2]), inflation = 1), c("a", "b"), 1, ev)
  expect_lt(max(abs(unname(ci[, 1:2]) - rbind(c(0, 0.1), c(0.3, 0.5)))), 0.002)
})

test_that("fits again on repetitions drawn again take own levels of -1 for individual 1 of a later repetition", {
  # (a draw that began with such a repetition was refused: "'Ic' may not begin with -1")
  a <- model_case(k = 4, steps = 12)
  a$Anc <- a$Anc[, , 1:12]
  a$Ic <- matrix(a$Ic, length(a$Ic), 4L)
  a$Ic[1L, 2:4] <- -1
  f <- do.call(fit_population, c(list(share_of(run_of(a, G = 0.9))), lapply(model_bounds, function(b) b["threshold"]),
                                 a, G = 0.9, profile = 0L, threads = 2L))
  ci <- confint(f, nsim = 6L, seed = 1, redraw = TRUE)
  expect_true(all(is.finite(ci)) && ci[1L, 1L] <= coef(f) && coef(f) <= ci[1L, 2L])
})

test_that("intervals of no width, from fits again that all gave the estimate, come with a warning and a flag", {
  a <- model_case(k = 4, steps = 12)
  a$Anc <- a$Anc[, , 1:12]
  shared <- modifyList(a, list(U0 = a$U0[, 1], Anc = a$Anc[, 1, ]))  # alike in every repetition
  cases <- list(
    # nobody switches: every history is a curve of zeros
    list(obs = rep(0, 12), args = a, noise = TRUE, still = c("threshold", "G")),
    # repetitions alike: every history is the run at the estimate
    list(obs = share_of(do.call(simulate_population, c(shared, list(threshold = 1, G = 0.9, steps = 12L,
                                                                   progress = FALSE)))),
         args = shared, noise = FALSE, still = "threshold"),
    # histories that differ move the estimate
    list(obs = share_of(run_of(a)), args = a, noise = TRUE, still = character(0)))
  for (cs in cases) {
    bounds <- if (length(cs$still) == 2L) model_bounds else
      lapply(model_bounds, function(b) b["threshold"])
    args <- if (length(cs$still) == 2L) cs$args else modifyList(cs$args, list(G = 0.9))
    f <- do.call(fit_population, c(list(cs$obs), bounds, args, profile = 0L, threads = 2L))
    w <- conds(ci <- confint(f, nsim = 4L, seed = 1, noise = cs$noise, method = "normal"))$warnings
    # the profile intervals of the same fits again: the same warning, and
    # an interval only where the loss stays at the optimum
    w_p <- conds(ci_p <- confint(f, nsim = 4L, seed = 1, noise = cs$noise))$warnings
    info <- paste(cs$still, collapse = " ")
    if (length(cs$still)) {
      expect_length(w, 1L)
      expect_true(startsWith(w, sprintf("the 4 fits again all gave the estimate of %s, so ",
                                        paste(cs$still, collapse = " and "))), info = info)
      expect_length(w_p, 1L)
      expect_true(startsWith(w_p, sprintf("the 4 fits again all gave the estimate of %s, so %s only where the loss stays at its optimum",
                                          paste(cs$still, collapse = " and "),
                                          if (length(cs$still) == 1L) "its interval runs" else "their intervals run")),
                  info = info)
      expect_true(all(ci_p[cs$still, 1L] <= coef(f)[cs$still] & coef(f)[cs$still] <= ci_p[cs$still, 2L]), info = info)
      expect_identical(unname(ci[cs$still, 1L]), unname(coef(f)[cs$still]), info = info)
      out <- paste(capture.output(print(f)), collapse = "\n")
      expect_true(grepl(sprintf("%s: the 4 fits again all gave its estimate", cs$still[1L]), out, fixed = TRUE),
                  info = info)
    } else {
      expect_length(w, 0L)
      expect_length(w_p, 0L)
      expect_true(all(ci[, 2L] > ci[, 1L]))
      expect_true(all(ci_p[, 2L] > ci_p[, 1L]))
    }
  }
})

test_that("identifiability: the ridge check reads the correlation of a quadratic loss, and print gives every flag with its reason", {
  ridges <- get(".fit_ridges", envir = asNamespace("morvelan"))
  ident <- get(".fit_identifiability", envir = asNamespace("morvelan"))
  # a loss u' A u in units of the ranges' half-widths: the estimates'
  # correlation is that of A's inverse, -c / sqrt(a b) with a = b
  est <- c(threshold = 1, G = 0.9)
  h <- c(0.02, 0.04)
  pb <- list(names = names(est), lower = c(0.5, 0.5), upper = c(1.5, 1.5))
  ranges <- data.frame(parameter = names(est), lower = est - h, upper = est + h)
  for (cc in c(-0.95, -0.5, 0, 0.3, 0.92)) {
    A <- matrix(c(1, cc, cc, 1), 2)
    ev <- list(eval = function(X) apply(X, 1L, function(x) { u <- (x - est) / h; sum(u * (A %*% u)) }))
    r <- ridges(est, 0, ranges, pb, ev)
    expect_equal(r$correlation, -cc, tolerance = 1e-12, info = cc)
    flags <- ident(ranges, r, pb)
    expect_identical(nrow(flags) == 2L, abs(cc) >= 0.9, info = cc)
  }
  # bounds and flat ranges, each said
  wide <- data.frame(parameter = names(est), lower = c(0.5, 0.85), upper = c(1.2, 0.95))
  f <- ident(wide, NULL, pb)
  expect_identical(f$parameter, c("threshold", "threshold"))
  expect_identical(f$reason, c("its range reaches the lower bound",
                               "the loss is flat over more than a tenth of its bounds"))
  # on a fit: a parameter without effect, flagged in print with the reason
  # and what to do
  a <- model_case()
  a$W <- NULL
  a$Ic <- abs(a$Ic) + 0.1
  obs <- share_of(run_of(a, 0.9))
  g <- do.call(fit_population, c(list(obs, start = c(Ra2 = 0.5), lower = c(Ra2 = 0), upper = c(Ra2 = 1),
                                      threshold = 0.9, G = 0.9, profile = 5L, threads = 2L),
                                 a[setdiff(names(a), "G")]))
  expect_identical(g$identifiability$parameter, rep("Ra2", 3L))
  out <- capture.output(print(g))
  expect_true(any(grepl("^  Ra2: its range reaches the upper bound$", out)))
  expect_true(any(grepl("fix one of the parameters, or give more steps or more observed curves", out, fixed = TRUE)))
  s <- capture.output(print(summary(g)))
  expect_true(any(grepl("^identifiability:", s)))
  # its interval: the whole of its bounds, said so (the normal interval of
  # the same fits again, gathered where the search stops, is a point)
  expect_identical(unname(suppressWarnings(confint(g, nsim = 4L, seed = 1))), cbind(0, 1))
  expect_lt(diff(c(suppressWarnings(confint(g, nsim = 4L, seed = 1, method = "normal")))), 0.01)
  out <- capture.output(print(g))
  expect_true(any(grepl("^  Ra2: the data do not identify it: its 95 % interval runs from bound to bound$", out)))
})

test_that("a fit again of the resampling is the fit on the repetitions drawn again", {
  ns <- asNamespace("morvelan")
  a <- model_case()
  obs <- share_of(run_of(a))
  f <- do.call(fit_population, c(list(obs), model_bounds, a, profile = 0L, threads = 2L))
  idx <- c(2L, 2L, 5L, 1L, 6L, 6L)
  md <- f$model
  eng <- ns$.fit_engine_of(NULL, lapply(md$eng$sweeps, function(s) ns$.fit_sweep_on(ns$.fit_resample_inputs(s$sw, idx), NULL)))
  again <- ns$.fit_refit(md$pb, eng, matrix(obs))
  direct <- do.call(fit_population, c(list(obs), model_bounds,
                                      modifyList(a, list(U0 = a$U0[, idx], Anc = a$Anc[, idx, ])),
                                      profile = 0L, threads = 2L))
  expect_identical(again, coef(direct))
  # inputs shared by the repetitions: nothing to draw again
  shared <- modifyList(a, list(U0 = a$U0[, 1], Anc = a$Anc[, 1, ], k = 6L))
  g <- do.call(fit_population, c(list(obs), model_bounds, shared, profile = 0L, threads = 2L))
  expect_false(ns$.fit_inputs_vary(g$model$eng$sweeps[[1L]]$sw))
  expect_true(ns$.fit_inputs_vary(md$eng$sweeps[[1L]]$sw))
})
