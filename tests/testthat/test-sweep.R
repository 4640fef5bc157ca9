# A population whose sets differ in every way a table can say: thresholds,
# the factor, a rate pair given half as a column and half as an argument,
# a rate pair per set as a list column, and a starting status per set (some
# individuals switched from the start). The weights are sparse enough to be
# converted, so the shared conversion is what every set runs on.
sweep_case <- function(m = 50, k = 5, steps = 14) {
  set.seed(11)
  xy <- matrix(runif(2 * m), m)
  S0b <- matrix(1L, m, k)
  S0b[1:20, 2] <- 0L
  list(m = m, k = k, steps = steps,
       U0 = matrix(rnorm(m * k, 0, 0.2), m, k), Ic = rnorm(m, 0.5, 0.3),
       W = goldenberg_weights(dist(xy), radius = 0.12, p = 0.2, scale = 8),
       Anc = array(rep(seq(0, 1.3, length.out = steps), each = m * k) +
                     rnorm(m * k * steps, 0, 0.2), c(m, k, steps)),
       sets = data.frame(threshold = c(0.8, 0.8, 1, 1.2), G = c(1, 0.9, 1, 1.1),
                         Ra1 = c(0.3, 0.5, 0.3, 0.1),
                         Rc = I(list(c(0.1, 0.05), 0.2, c(0.1, 0.05), c(0, 0.1))),
                         S0 = I(list(1L, S0b, c(rep(0, 10), rep(1, m - 10)), TRUE))),
       rec = cbind(c(3, 9), c(1, 4)))
}

sweep_of <- function(cs, ...)
  simulate_sweep(cs$sets, cs$U0, cs$Ic, W = cs$W, Anc = cs$Anc, Ra = c(0.3, 0.1),
                 Rb = c(0.5, 0.2), steps = cs$steps, record = cs$rec, progress = FALSE, ...)

# The separate call an R user would make for set i.
separate <- function(cs, i) {
  s <- cs$sets
  simulate_population(cs$U0, cs$Ic, W = cs$W, G = s$G[i], Anc = cs$Anc,
                      threshold = s$threshold[i], Ra = c(s$Ra1[i], 0.1), Rb = c(0.5, 0.2),
                      Rc = s$Rc[[i]], steps = cs$steps, S0 = s$S0[[i]], record = cs$rec,
                      threads = 2L, progress = FALSE)
}


test_that("each set of a sweep is the separate run, bit for bit, in one process and on two workers", {
  cs <- sweep_case()
  ones <- lapply(seq_len(nrow(cs$sets)), function(i) separate(cs, i))
  expect_identical(ones[[1]]$weights, "list sparse (converted)")
  check <- function(sw, info) {
    expect_length(sw$runs, length(ones))
    for (i in seq_along(ones))
      expect_identical(run_data(sw$runs[[i]]), run_data(ones[[i]]), info = sprintf("%s, set %d", info, i))
  }
  here <- sweep_of(cs, threads = 3L)
  check(here, "one process")
  # the outcome per set, from the separate runs' own numbers
  d <- as.data.frame(here)
  share <- vapply(ones, function(r) mean((r$switched0 + r$totals) / cs$m), 0)
  expect_identical(d$final_share, share)
  half <- vapply(ones, function(r) summary(r)$half_switched_step[[2]], 0)
  expect_equal(d$half_step, half)
  expect_identical(d$S0_active[1:2], c(1, 1 - 20 / (cs$m * cs$k)))
  expect_identical(names(d)[2:9], c("threshold", "G", "Ra1", "Ra2", "Rc1", "Rc2", "S0_active", "final_share"))
  expect_identical(d$Ra2, rep(0.1, 4))
  # a level gone NaN (Inf - Inf in stage 2) stops the sweep naming the set;
  # finite anchors drive it to -Inf first, where a rate of 0 keeps it
  bad <- cs
  bad$Anc[4, 1, 1:2] <- c(-1.7e308, 1.7e308)
  bad$W <- NULL
  bad$sets <- data.frame(Rb = c(0, 0.5), threshold = 2, Rc = 0.1)
  msg <- "set 2: the level of individual 4 in repetition 1 became NaN in step 3"
  e <- tryCatch(sweep_of(bad, check_na = TRUE), error = function(e) e)
  expect_identical(conditionMessage(e), msg)
  expect_s3_class(e, "morvelan_na_level")
  skip_if_not(identical(Sys.getenv("NOT_CRAN"), "true"), "PSOCK workers are new R processes")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  check(sweep_of(cs, cl = cl), "two workers")
  # eight sets: a share of four on each worker, each set still its own run
  twice <- cs
  twice$sets <- cs$sets[c(1:4, 1:4), ]
  sw8 <- sweep_of(twice, cl = cl)
  for (i in 1:8) expect_identical(run_data(sw8$runs[[i]]), run_data(ones[[(i - 1L) %% 4L + 1L]]), info = i)
  # a single set runs on one of them
  one_set <- cs
  one_set$sets <- cs$sets[1, , drop = FALSE]
  expect_identical(sweep_of(one_set, cl = cl)$workers, 1L)
  e <- tryCatch(sweep_of(bad, check_na = TRUE, cl = cl), error = function(e) e)
  expect_identical(conditionMessage(e), msg)
  # the workers keep nothing of a sweep once it is done
  expect_length(unlist(parallel::clusterCall(cl, function() ls(morvelan:::.worker_state))), 0L)
})

test_that("a sweep's later sets, checked on their own values alone and reduced on the vectors of the set before, are their separate runs", {
  # set by set (the sets of a large population run so): the first set's
  # check serves the others, whose G, threshold, rates and S0 alone are
  # checked
  cs <- sweep_case()
  old <- morvelan:::.sweep_one_pass
  assignInNamespace(".sweep_one_pass", FALSE, "morvelan")
  on.exit(assignInNamespace(".sweep_one_pass", old, "morvelan"))
  sw <- sweep_of(cs, threads = 2L)
  for (i in seq_len(nrow(cs$sets)))
    expect_identical(run_data(sw$runs[[i]]), run_data(separate(cs, i)), info = sprintf("set %d", i))
  # sets reduced to their outcomes step one after the other on the same
  # levels, statuses and switch steps, each filled anew (the sets start
  # from different statuses): the outcomes of the whole runs
  expect_identical(sweep_of(cs, threads = 2L, keep = FALSE)$outcome, sw$outcome)
  expect_identical(sweep_of(cs, threads = 1L, keep = FALSE)$outcome, sw$outcome)
  # a run checked on a base: what the whole check gives, and where a value
  # of the set is refused (or the threads differ), the whole check's own
  # refusal, in its own words
  m <- cs$m
  k <- cs$k
  W <- sparse_weights(cs$W)
  chk <- function(G = 1, threshold = 0.8, Ra = c(0.3, 0.1), Rc = c(0.1, 0.05), S0 = 1L,
                  threads = 2L, base = NULL)
    morvelan:::.check_run(U0 = cs$U0, Ic = cs$Ic, W = W, G = G, Anc = cs$Anc,
                          threshold = threshold, Ra = Ra, Rb = c(0.5, 0.2), Rc = Rc,
                          steps = cs$steps, S0 = S0, k = k, record = cs$rec, threads = threads,
                          check_na = FALSE, sparse = FALSE, progress = FALSE, cl = NULL,
                          base = base)
  b <- chk()
  no_ties <- function(r) { r$block$ties <- NULL; r }
  S0b <- cs$sets$S0[[2]]
  good <- list(list(G = 1.2), list(threshold = -Inf), list(Ra = 0.2), list(Rc = c(0, 0.4)),
               list(S0 = S0b), list(S0 = c(rep(0L, 10), rep(1L, m - 10))), list(S0 = TRUE),
               list(threads = 1L))
  for (g in good)
    expect_identical(no_ties(do.call(chk, c(g, list(base = b)))), no_ties(do.call(chk, g)),
                     info = deparse(g))
  bad <- list(list(G = NA), list(threshold = "a"), list(Ra = c(0.1, 0.2, 0.3)), list(Rc = NaN),
              list(S0 = rep(1L, m + 1)), list(S0 = 2L), list(S0 = matrix(1L, m, k + 1)))
  for (g in bad) {
    e <- tryCatch(do.call(chk, g), error = conditionMessage)
    expect_true(is.character(e), info = deparse(g))
    expect_identical(tryCatch(do.call(chk, c(g, list(base = b))), error = conditionMessage), e,
                     info = deparse(g))
  }
})

test_that("a run's summary gives the step at which half had switched as a sweep's outcome does, NA among those that never got there", {
  set.seed(4)
  m <- 30; k <- 4; steps <- 10
  U0 <- matrix(rnorm(m * k, 0, 0.1), m, k)
  # the repetitions whose anchors rise past the threshold; the others never
  # get there (the summary took the quantiles over those that did)
  for (high in list(1:4, 1:3, 1:2, 1L, integer(0))) {
    Anc <- array(0.2, c(m, k, steps))
    Anc[, high, ] <- rep(seq(0.5, 1.5, length.out = steps), each = m * length(high))
    sw <- simulate_sweep(data.frame(threshold = 1), U0, 0.5, Anc = Anc, Ra = 0.3, Rb = 0.5, Rc = 0.1,
                         steps = steps, progress = FALSE)
    s <- summary(sw$runs[[1L]])
    d <- as.data.frame(sw)
    info <- sprintf("%d reach half", length(high))
    expect_identical(as.double(s$half_switched_step), c(d$half_lo, d$half_step, d$half_hi), info = info)
    expect_identical(s$never_half, d$never_half, info = info)
    expect_identical(s$never_half, as.integer(k - length(high)), info = info)
  }
})

test_that("bad tables of sets are refused naming the column and the row", {
  cs <- sweep_case(m = 24, k = 2, steps = 3)
  cases <- list(
    list(list(G = 1), "'sets' must be a data frame"),
    list(data.frame(G = numeric(0)), "'sets' has no rows"),
    list(data.frame(G = 1, Ra3 = 2), "'sets' has an unknown column \"Ra3\""),
    list(data.frame(G = "a"), "'sets' column \"G\" must be numeric; it is character"),
    list(data.frame(G = factor(1)), "'sets' column \"G\" must be numeric; it is factor"),
    list(data.frame(threshold = c(1, NA)), "'sets' column \"threshold\" is NA in row 2"),
    list(data.frame(Rb2 = c(0.1, 0.2, NaN)), "'sets' column \"Rb2\" is NaN in row 3"),
    # a column of nothing but NA, which data.frame() makes logical
    list(data.frame(Ra1 = NA), "'sets' column \"Ra1\" is NA in row 1"),
    # infinite G or rates, in a later set (they failed as "subscript out of bounds")
    list(data.frame(G = c(1, Inf)), "'sets' column \"G\" is Inf in row 2; it must be finite"),
    list(data.frame(Ra1 = c(0.1, 0.2, -Inf)), "'sets' column \"Ra1\" is -Inf in row 3; it must be finite"),
    list(data.frame(Rc = c(0.1, Inf)), "'sets' column \"Rc\" is Inf in row 2; it must be finite"),
    list(data.frame(Rb = I(list(0.5, c(0.1, Inf)))), "'sets' column \"Rb\", row 2: 'Rb' must be one or two rates"),
    list(data.frame(Ra = 0.1, Ra1 = 0.2), "'sets' has both column \"Ra\" and column \"Ra1\""),
    list(data.frame(Rc = I(list(0.1, 1:3))), "'sets' column \"Rc\", row 2: 'Rc' must be one or two rates"),
    list(data.frame(Rc = I(list(0.1, NA))), "'sets' column \"Rc\", row 2: 'Rc' must be one or two rates"),
    list(data.frame(S0 = c(1, 2)), "'sets' column \"S0\", row 2: 'S0' must hold 1 (active) or 0"),
    list(data.frame(S0 = I(list(rep(1, 5)))), "'sets' column \"S0\", row 1: 'S0' must have one value per individual (24)"),
    list(data.frame(S0 = I(list(1, "a"))), "'sets' column \"S0\", row 2: 'S0' must be 1 (active) or 0"))
  for (cas in cases)
    expect_error(simulate_sweep(cas[[1]], cs$U0, cs$Ic, threshold = 1, Ra = 0.1, Rb = 0.5, Rc = 0.1,
                                steps = 3, progress = FALSE),
                 cas[[2]], fixed = TRUE, info = cas[[2]])
  # a parameter neither an argument nor a column
  expect_error(simulate_sweep(data.frame(G = 1), cs$U0, cs$Ic, Ra = 0.1, Rb = 0.5, Rc = 0.1,
                              steps = 3, progress = FALSE),
               "'threshold' is missing: give it as an argument or as a column of 'sets'", fixed = TRUE)
  expect_error(simulate_sweep(data.frame(Rb1 = 0.4), cs$U0, cs$Ic, threshold = 1, Ra = 0.1, Rc = 0.1,
                              steps = 3, progress = FALSE), "'Rb' is missing", fixed = TRUE)
})

test_that("a sweep plots against one or two parameters", {
  cs <- sweep_case(m = 24, k = 3, steps = 6)
  sets <- expand.grid(threshold = c(0.6, 0.9, 1.2), G = c(0.9, 1))
  sw <- simulate_sweep(sets, cs$U0, cs$Ic, W = cs$W, Anc = 0.8, Ra = 0.3, Rb = 0.5,
                       Rc = 0.1, steps = 6, threads = 2L, progress = FALSE, keep = FALSE)
  expect_null(sw$runs)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(sw, by = "threshold"))
  expect_invisible(plot(sw, outcome = "half_step"))
  expect_error(plot(sw, by = "Ra1"), "'by' must name one or two of the swept parameters: threshold, G",
               fixed = TRUE)
  sw$sets$G <- c(0.9, 1, 1, 0.9, 1, 1)  # two sets in a cell of the image
  expect_error(plot(sw, by = c("threshold", "G")), "several sets share a pair", fixed = TRUE)
  # a constant column is not swept; nor is anything when the sets agree
  sw$sets$G <- 1
  expect_error(plot(sw, by = "G"), "'by' must name one or two of the swept parameters: threshold",
               fixed = TRUE)
  sw$sets$threshold <- 0.9
  expect_error(plot(sw), "'x' has no parameter that varies between its sets", fixed = TRUE)
})

# Only Rb1, G and Ra1 vary: threshold is a constant column, Ra2 and Rb2 come
# from the arguments. The print names the three as swept and the others once
# with their value; the plot's legend names each line by its values.
test_that("a sweep shows the parameters that vary, and its legend reads parameter = value", {
  cs <- sweep_case(m = 24, k = 3, steps = 4)
  sets <- expand.grid(Rb1 = c(0.2, 0.5), G = c(0.9, 1.1), Ra1 = c(0.1, 0.3), threshold = 1)
  sw <- simulate_sweep(sets, cs$U0, cs$Ic, Anc = 0.8, Ra = 0.3, Rb = c(0.5, 0.25), Rc = 0.1,
                       steps = 4, progress = FALSE)
  shown <- capture.output(print(sw))
  expect_identical(shown[2], "weights: none; swept: G, Ra1, Rb1")
  expect_identical(shown[3], "the same in every set: threshold = 1, Ra2 = 0.3, Rb2 = 0.25")
  expect_identical(strsplit(trimws(shown[5]), " +")[[1]][1:4], c("set", "G", "Ra1", "Rb1"))
  # n sets shown: a count (a negative one failed half-way through the print)
  expect_identical(tail(capture.output(print(sw, n = 2)), 1L), "... and 6 more sets (as.data.frame() gives all)")
  for (n in list(-1, NA, "a", 1.5))
    expect_error(print(sw, n = n), "'n' must be a whole number of at least 0", fixed = TRUE, info = format(n))
  s <- capture.output(print(summary(sw)))
  expect_match(s[1], "(G, Ra1, Rb1 swept)", fixed = TRUE)
  expect_identical(s[2], shown[3])
  expect_identical(summary(sw)$swept, c("threshold", "G", "Ra1", "Ra2", "Rb1", "Rb2"))
  f <- tempfile(fileext = ".pdf")
  on.exit(unlink(f))
  grDevices::pdf(f, compress = FALSE)
  plot(sw, by = "Rb1")
  grDevices::dev.off()
  text <- regmatches(l <- readLines(f, warn = FALSE), regexpr("\\(.*\\) Tj", l, useBytes = TRUE))
  legend <- c("G = 0.9, Ra1 = 0.1", "G = 0.9, Ra1 = 0.3", "G = 1.1, Ra1 = 0.1", "G = 1.1, Ra1 = 0.3")
  expect_true(all(sprintf("(%s) Tj", legend) %in% text))
})
