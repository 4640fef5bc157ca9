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
bare_loop <- function(cs, W, record, threads = 2L, S = NULL) {
  m <- cs$m; k <- cs$k; n <- m * k; Nt <- cs$steps + 1L
  a <- step_args(U = cs$U0, Ic = rep(cs$Ic, k), W = W, S = S, m = m, k = k, Nt = Nt,
                 Anc = as.vector(cs$Anc), Thr = cs$threshold, Ra = cs$Ra,
                 Rb = cs$Rb, Rc = cs$Rc, Rec = record, Threads = threads)
  for (t in seq_len(cs$steps)) step(a, as.integer(t))
  a
}

test_that("the driver equals a bare loop of steps, bit for bit, also in batches", {
  # every thread asked for, the first chunk handed over. 12 individuals: two
  # threads already take chunks of repetitions, so that a chunk changes hands
  # on any machine of two processors; 40: two and three threads share the
  # dense weights as a team, six take a repetition each
  before <- step_counts()
  for (m in c(12, 40)) {
    cs <- sim_case(m = m)
    W <- matrix(rnorm(cs$m^2, 0, 0.05), cs$m)
    rec <- cbind(c(1, 5, m), c(1, 3, 6))
    a <- bare_loop(cs, W, as.integer((rec[, 2] - 1) * cs$m + rec[, 1] - 1))
    check <- function(r) {
      info <- paste(m, "individuals")
      expect_identical(unname(r$counts), a$Cnt[-1, , drop = FALSE], info = info)
      expect_identical(r$totals, a$Tot, info = info)
      expect_identical(r$U, matrix(a$U, cs$m), info = info)
      expect_identical(r$S, a$S, info = info)
      expect_identical(r$status1, a$RecS[-1, ], info = info)
      expect_identical(r$records$U, a$RecU[-1, ], info = info)
      expect_identical(r$records$U0, a$RecU0[-1, ], info = info)
      expect_identical(r$records$Nb, a$RecNb[-1, ], info = info)
      expect_identical(r$records$Ic, a$RecIc[-1, ], info = info)
      expect_identical(r$records$AncSum, a$RecAncSum[-1, ], info = info)
    }
    for (th in c(1L, 2L, 3L, 6L)) threads_reached(check(run(cs, W, record = rec, threads = th)))
    # batches of five steps (their work capped; the anchors of an array are
    # read in place and set no bound): the records carry over between batches
    old <- morvelan:::.batch_units
    on.exit(assignInNamespace(".batch_units", old, "morvelan"))
    for (th in c(1L, 2L, 6L)) {
      assignInNamespace(".batch_units", 5 * cs$k * (cs$m + cs$m^2) / th, "morvelan")
      threads_reached(check(run(cs, W, record = rec, threads = th)))
    }
    assignInNamespace(".batch_units", old, "morvelan")
  }
  expect_threads_reached(before)
  # some switched at the start: the first repetition's statuses after every
  # step, which the driver takes from the switch steps, as the step records them
  S0 <- matrix(rbinom(cs$m * cs$k, 1, 0.7), cs$m, cs$k)
  a <- bare_loop(cs, W, integer(0), S = S0)
  r <- run(cs, W, S0 = S0)
  expect_true(any(S0[, 1] == 0) && any(!is.na(r$switch_step[, 1])))  # both kinds
  expect_identical(r$status1, a$RecS[-1, ])
  expect_identical(r$S, a$S)
})

test_that("batches that shrink when steps are slow, or start at one step and grow, change no value", {
  cs <- sim_case(steps = 40)
  W <- matrix(rnorm(cs$m^2, 0, 0.05), cs$m)
  rec <- cbind(c(1, 5, 40), c(1, 3, 6))
  shared <- matrix(cs$Anc[, 1, ], cs$m)  # anchors laid out per batch
  forms <- list(array = cs$Anc, shared = shared, scalar = 0.4)
  ref <- lapply(forms, function(A) { cs$Anc <- A; run(cs, W, record = rec, threads = 2L) })
  settings <- list(
    # a first batch of 4 steps, then (every batch "too slow") batches of one
    slow = list(.batch_units = 4 * cs$k * (cs$m + cs$m^2) / 2, .batch_seconds = 1e-12),
    # a first batch of one step, then longer ones as their times say
    grow = list(.batch_first_units = 1e-9))
  old <- mget(unique(unlist(lapply(settings, names))), envir = asNamespace("morvelan"))
  put <- function(vals) for (v in names(vals)) assignInNamespace(v, vals[[v]], "morvelan")
  on.exit(put(old))
  for (nm in names(settings)) {
    put(old)
    put(settings[[nm]])
    for (f in names(forms)) {
      cs$Anc <- forms[[f]]
      r <- run(cs, W, record = rec, threads = 2L)
      r$call <- ref[[f]]$call
      expect_identical(r, ref[[f]], info = paste(nm, f))
    }
  }
})

test_that("the next batch's length follows the fixed cost and the cost per step", {
  nb <- function(n, t, longest = 1000L, a = NA) morvelan:::.next_batch(n, t, longest, a)
  # lengths, times (s), the most steps, the length wanted
  cases <- list(
    list(1, 0.01, 1000L, 4L),          # no fit yet, quick: at most 4 times as long
    list(1, 0.4, 1000L, 2L),           # no fit yet: twice as long, two lengths
    list(1, 1.5, 1000L, 1L),           # ... unless that takes too long
    list(c(1, 2), c(0.1, 0.11), 1000L, 8L),  # cheap steps: at most 4 times as long
    list(c(4, 8), c(0.12, 0.14), 1000L, 32L),
    list(c(1, 2), c(0.3, 0.5), 1000L, 4L),   # a = 0.1, b = 0.2: about 1 s
    list(c(1, 2, 4), c(0.25, 0.5, 1), 1000L, 2L),  # no fixed cost: half a second
    list(c(4, 8), c(1.1, 2.1), 1000L, 3L),   # a = 0.1, b = 0.25: shorter
    list(c(1, 2), c(0.001, 0.002), 5L, 5L),  # the batch's matrices bound it
    list(c(2, 2), c(3, 3), 1000L, 1L),       # slow: one step
    list(1, 0, 1000L, 4L))                   # too quick to time
  for (cs in cases) {
    got <- nb(cs[[1]], cs[[2]], cs[[3]])$len
    expect_identical(got, as.integer(cs[[4]]), info = paste(cs[[1]], cs[[2]], collapse = " "))
  }
  # a fixed cost from an earlier fit holds while the lengths are equal
  # (a = 1/8: 1.25 s, 9 steps; without it half a second, 3 steps)
  expect_identical(nb(c(8, 8), c(1.125, 1.125), a = 0.125)$len, 9L)
  expect_identical(nb(c(8, 8), c(1.125, 1.125))$len, 3L)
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
  # the list form also with row numbers as doubles and with names, which
  # the checks convert or drop
  forms <- list(converted = W, list = sl, fixed = fixed,
                Matrix = Matrix::Matrix(W, sparse = TRUE),
                list_doubles = list(lapply(sl[[1]], as.double), sl[[2]]),
                list_named = list(setNames(sl[[1]], paste0("i", seq_len(cs$m))),
                                  setNames(sl[[2]], seq_along(sl[[2]]))))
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

# The repetitions split over two workers give what one process gives, bit
# for bit; the result's parameters differ only in the threads and workers.
# FORK workers are children of this process, whose OpenMP runtime has just
# run a region of several threads; there every region runs on one thread.
test_that("a cluster of two workers gives what one process gives, PSOCK and FORK alike", {
  cs <- sim_case(k = 5)
  W <- matrix(rnorm(cs$m^2, 0, 0.05), cs$m)
  rec <- cbind(c(2, 7, 3), c(1, 4, 5))
  one <- run(cs, W, record = rec, threads = 4L)
  data <- function(r) r[setdiff(names(r), c("call", "params"))]
  # a level gone NaN in step 4 of repetition 1 (first worker) and in step 3
  # of repetition 5 (second): the earlier step is reported, as in one process
  # (finite anchors drive each level to -Inf, then to Inf - Inf)
  bad <- cs
  bad$Anc[4, 5, 1:2] <- c(-1.7e308, 1.7e308)
  bad$Anc[6, 1, 2:3] <- c(-1.7e308, 1.7e308)
  na_msg <- "the level of individual 4 in repetition 5 became NaN in step 3"
  expect_error(run(bad, NULL, check_na = TRUE), na_msg, fixed = TRUE)
  # PSOCK workers are new R processes (not started on CRAN); FORK needs fork()
  kinds <- list(
    list(name = "PSOCK", make = function() parallel::makePSOCKcluster(2), threads = list(NULL),
         here = identical(Sys.getenv("NOT_CRAN"), "true")),
    list(name = "FORK", make = function() parallel::makeForkCluster(2), threads = list(NULL, 4L),
         fork = TRUE, here = .Platform$OS.type != "windows"))
  for (kind in kinds) {
    if (!kind$here) next
    cl <- kind$make()
    for (th in kind$threads) {
      two <- if (is.null(th)) run(cs, W, record = rec, cl = cl) else
        run(cs, W, record = rec, cl = cl, threads = th)
      expect_identical(data(two), data(one), info = kind$name)
      keep <- setdiff(names(one$params), c("threads", "threads_asked", "workers"))
      expect_identical(two$params[keep], one$params[keep], info = kind$name)
      expect_identical(two$params$workers, 2L, info = kind$name)
    }
    # an own level of -1 for individual 1 in a later repetition is a value
    # like any other; a worker's block that would begin there (the step
    # refuses -1 in the first place of its own levels) begins later (the
    # worker failed with the step's " Ic[1] different from -1")
    for (minus in list(4L, 4:5)) {
      ic <- cs
      ic$Ic <- matrix(cs$Ic, cs$m, cs$k)
      ic$Ic[1L, minus] <- -1
      there <- run(ic, W, cl = cl)
      expect_identical(data(there), data(run(ic, W)), info = paste(kind$name, length(minus)))
      # the second worker's block held -1 in every first place: one worker ran
      expect_identical(there$params$workers, if (length(minus) == 1L) 2L else 1L, info = kind$name)
    }
    # one repetition runs on one of the two workers: the result says one
    lone <- run(sim_case(k = 1), NULL, cl = cl)
    expect_identical(lone$params$workers, 1L, info = kind$name)
    expect_match(capture.output(print(lone)), "; 1 worker, threads per worker", fixed = TRUE,
                 all = FALSE, info = kind$name)
    if (isTRUE(kind$fork))
      expect_identical(unlist(parallel::clusterCall(cl, default_threads)), c(1L, 1L))
    e <- tryCatch(run(bad, NULL, check_na = TRUE, cl = cl), error = function(e) e)
    expect_identical(conditionMessage(e), na_msg, info = kind$name)
    expect_null(conditionCall(e), info = kind$name)
    parallel::stopCluster(cl)
  }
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

test_that("starting statuses in every form give the same run and switched counts", {
  # one value, m recycled (numbers or logicals), m * k as a vector or matrix:
  # each as the m x k integer matrix it stands for
  cs <- sim_case(m = 8, k = 3, steps = 6)
  full <- matrix(1L, 8, 3)
  full[c(2, 5), 1] <- 0L
  full[7, 3] <- 0L
  col <- c(1, 0, 1, 1, 0, 1, 1, 1)
  forms <- list(list(S0 = 0, as = matrix(0L, 8, 3)), list(S0 = TRUE, as = matrix(1L, 8, 3)),
                list(S0 = col, as = matrix(as.integer(col), 8, 3)),
                list(S0 = col == 1, as = matrix(as.integer(col), 8, 3)),
                list(S0 = as.vector(full) + 0, as = full), list(S0 = full == 1L, as = full))
  for (f in forms) {
    r <- run(cs, NULL, S0 = f$S0)
    ref <- run(cs, NULL, S0 = f$as)
    expect_identical(r$switched0, 8 - colSums(f$as), info = deparse(f$S0))
    expect_identical(r[c("U", "S", "counts", "switch_step")],
                     ref[c("U", "S", "counts", "switch_step")], info = deparse(f$S0))
    expect_type(r$S, "integer")
  }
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
  # one of each, said in the singular by print and summary alike
  one <- simulate_population(0, 0.5, Anc = 1, threshold = 1, Ra = 0.3, Rb = 0.5, Rc = 0.1, steps = 1,
                             progress = FALSE)
  expect_output(print(one), "simulation: 1 individual, 1 repetition, 1 step\nweights", fixed = TRUE)
  expect_output(print(summary(one)), "simulation: 1 individual, 1 repetition, 1 step (weights", fixed = TRUE)
  df <- as.data.frame(r)
  expect_identical(nrow(df), 24L)
  expect_identical(df$cumulative[df$step == 8], as.vector(r$totals))
  f <- tempfile(fileext = ".png")
  png(f); plot(r); dev.off()
  expect_gt(file.size(f), 1000)
})

test_that("the default thread count honours the OpenMP limits", {
  # the runtime reads its variables when it starts: each setting in a child R
  skip_on_os("windows")
  skip_if_not(openmp_built(), "built without OpenMP: the runtime's variables do not apply")
  expect_identical(child_r("cat(default_threads())", c(OMP_THREAD_LIMIT = "1")), 1)
  expect_identical(child_r("cat(default_threads())", c(OMP_NUM_THREADS = "1,1")), 1)
  expect_identical(default_threads(), max(1L, min(processors() %/% 2L, parallel::detectCores())))
})

# The help's worked example, by hand: no neighbours, Ic = 0.8, Ra = 0.5
# gives the target 0.4 in both steps; Rb = 0.5 moves halfway to it; Rc keeps
# half (above the anchor) or a quarter (below) of the distance to the anchor.
test_that("one individual over two steps follows the model as the help states it", {
  r <- simulate_population(U0 = 0, Ic = 0.8, Anc = matrix(c(0, 1), 1, 2),
                           threshold = 0.6, Ra = 0.5, Rb = c(0.5, 0.2),
                           Rc = c(0.5, 0.25), steps = 2, record = 1, progress = FALSE)
  expect_identical(as.vector(r$records$U0), c(0, 0.1))
  expect_identical(as.vector(r$records$U), c(0.1, 0.8125))
  expect_identical(as.vector(r$counts), c(0L, 1L))
  expect_identical(as.vector(r$status1), c(1L, 0L))
})

test_that("with check_na a level gone NA or NaN ends the run, naming its place, without the call", {
  cs <- sim_case(m = 6, k = 3, steps = 5)
  # finite anchors that drive the level past the double range: -Inf after
  # step 3, then Inf - Inf in stage 2 of step 4
  cs$Anc[2, 3, 2:3] <- c(-1.7e308, 1.7e308)
  e <- tryCatch(run(cs, NULL, check_na = TRUE, progress = FALSE), error = function(e) e)
  expect_s3_class(e, "morvelan_na_level")
  expect_identical(conditionMessage(e), "the level of individual 2 in repetition 3 became NaN in step 4")
  expect_null(conditionCall(e))
  expect_identical(c(e$step, e$individual, e$repetition), c(4L, 2L, 3L))
  # without the check the run goes on, and the individual counts as switched
  r <- run(cs, NULL)
  expect_true(is.nan(r$U[2, 3]))
  expect_identical(r$S[2, 3], 0L)
})

test_that("the result keeps a small call and its parameters, also under do.call", {
  set.seed(3)
  m <- 300; k <- 4
  args <- list(U0 = matrix(rnorm(m * k), m), Ic = rnorm(m), W = matrix(rnorm(m * m, 0, 0.01), m),
               Anc = array(0.1, c(m, k, 3)), threshold = 1, Ra = c(0.3, 0.1), Rb = 0.2,
               Rc = 0.1, steps = 3, record = 1:2, threads = 2, progress = FALSE)
  r <- do.call(simulate_population, args)
  expect_lt(as.numeric(utils::object.size(r$call)), 5000)
  expect_identical(r$call[[1]], as.symbol("simulate_population"))
  expect_identical(r$call$U0, as.symbol("<double 300 x 4>"))
  expect_identical(r$call$threshold, 1)
  p <- r$params
  two <- .Call("grantedThreads", 2L, PACKAGE = "morvelan")  # 1 without OpenMP
  expect_identical(p[c("m", "k", "steps", "weights", "recorded", "threads", "workers")],
                   list(m = 300L, k = 4L, steps = 3L, weights = "dense", recorded = 2L,
                        threads = two, workers = 0L))
  expect_identical(p$Ra, c(0.3, 0.1))
  expect_identical(p$Rb, c(0.2, 0.2))
  expect_identical(p$anchors, "m x k x steps, per repetition")
  expect_lt(as.numeric(utils::object.size(p)), 5000)
  out <- capture.output(print(r))
  expect_true(any(grepl("parameters: G = 1, Ra = (0.3, 0.1), Rb = 0.2, Rc = 0.1; anchors m x k x steps, per repetition",
                        out, fixed = TRUE)))
  expect_true(any(grepl(sprintf("recorded individuals: 2; threads %d%s", two,
                                 if (two < 2L) " (capped from 2)" else ""), out, fixed = TRUE)))
  # more threads than the process may use: stored and printed as the count
  # that ran, the print saying it was capped
  big <- .Machine$integer.max
  ran <- .Call("grantedThreads", big, PACKAGE = "morvelan")
  r3 <- simulate_population(rnorm(5), 0.5, threshold = 1, Ra = 0.1, Rb = 0.1, Rc = 0.1,
                            steps = 2, threads = big, progress = FALSE)
  expect_identical(r3$params[c("threads", "threads_asked")], list(threads = ran, threads_asked = big))
  expect_true(any(grepl(sprintf("; threads %d (capped from %d)", ran, big),
                        capture.output(print(r3)), fixed = TRUE)))
  # a call typed out keeps its expressions
  r2 <- simulate_population(U0 = rnorm(5), Ic = 0.5, threshold = 1, Ra = 0.1, Rb = 0.1,
                            Rc = 0.1, steps = 2, progress = FALSE)
  expect_identical(deparse1(r2$call$U0), "rnorm(5)")
  # update(): a call typed out runs again; descriptions are refused naming
  # them unless given anew (it failed with "object '<double 300 x 4>' not found")
  expect_identical(update(r2, threshold = -Inf)$totals, 5L)
  expect_error(update(r, threshold = 2),
               "'object' keeps its call with <double 300 x 4>, <double of 300>, <double 300 x 300>, <double 300 x 4 x 3> in place of 'U0', 'Ic', 'W', 'Anc'",
               fixed = TRUE)
  expect_identical(update(r, U0 = args$U0, Ic = args$Ic, W = args$W, Anc = args$Anc, threads = 1L)$U, r$U)
  sw <- simulate_sweep(data.frame(threshold = 1:2), rnorm(5), 0.5, Ra = 0.1, Rb = 0.1, Rc = 0.1, steps = 2,
                       progress = FALSE)
  expect_error(update(sw$runs[[1L]]), "'object' keeps no call", fixed = TRUE)
})

# Converted exactly below a tenth of the cells non-zero, whatever m: for m
# not a multiple of 10 the line lies between two counts, and for m = 30
# 0.1 * m * m is a hair above 90 in binary.
test_that("a dense W runs sparse exactly when fewer than 10 % of its cells are non-zero", {
  form <- function(m, cells) {
    W <- matrix(0, m, m)
    W[seq_len(cells)] <- 0.01
    simulate_population(U0 = numeric(m), Ic = 0.5, W = W, threshold = 1, Ra = 0.1,
                        Rb = 0.1, Rc = 0.1, steps = 1, progress = FALSE)$weights
  }
  for (m in c(7, 10, 13, 30, 33)) {
    below <- ceiling(m * m / 10) - 1  # the most cells under a tenth
    for (cells in below + 0:2) {
      want <- if (cells * 10 < m * m) "list sparse (converted)" else "dense"
      expect_identical(form(m, cells), want, info = sprintf("m = %d, %d cells", m, cells))
    }
  }
  expect_identical(form(7, 0), "list sparse (converted)")
})

test_that("registered routines are reached as C_ symbols, and by name with PACKAGE", {
  ns <- asNamespace("morvelan")
  for (nm in c("morvelan", "GoldenbergDistance", "VarDistance", "isSparse", "filled",
               "attachmorvelan", "detachmorvelan")) {
    expect_false(exists(nm, envir = ns, inherits = FALSE), info = nm)
    expect_s3_class(get(paste0("C_", nm), envir = ns), "NativeSymbolInfo")
  }
  M <- matrix(c(0, 2, 0, 0, 0, 0, 5, 0, 7), 3)
  expect_identical(.Call("isSparse", M, 10, PACKAGE = "morvelan"), c(1L, 0L, 2L))
})

test_that("the driver's helpers: fresh vectors, rows copied in pairs, the plain list form", {
  fresh <- function(..., threads = 1L) .Call("freshVector", ..., threads, PACKAGE = "morvelan")
  # recycled and converted as v[] <- x would, with dimensions
  # (large ones on several threads, each its part of the recycled values)
  cases <- list(list(x = 1.5, n = 4, int = FALSE), list(x = c(TRUE, NA), n = 4, int = FALSE),
                list(x = c(1L, NA, 3L), n = 6, int = FALSE), list(x = c(0, 1, NaN), n = 6, int = TRUE),
                list(x = TRUE, n = 0, int = TRUE), list(x = integer(0), n = 0, int = FALSE),
                list(x = double(0), n = 0, int = TRUE), list(x = c(1L, NA, 3L), n = 300007, int = FALSE),
                list(x = -2.5, n = 2^19 + 3, int = FALSE), list(x = c(2.5, NA, 1e10, 7), n = 2^18 + 1, int = TRUE),
                list(x = runif(1e5 + 1), n = 4 * (1e5 + 1), int = FALSE))
  for (cs in cases) {
    want <- vector(if (cs$int) "integer" else "double", cs$n)
    if (cs$n > 0) want[] <- rep_len(if (cs$int) suppressWarnings(as.integer(cs$x)) else as.double(cs$x), cs$n)
    for (th in c(1L, 4L)) {
      expect_identical(fresh(cs$x, cs$n, cs$int, NULL, threads = th), want, info = paste(cs$n, th))
      # and written anew into a vector of the driver's, in place
      v <- fresh(if (cs$n > 0) 7L else NULL, cs$n, cs$int, NULL)
      got <- .Call("refillVector", v, cs$x, th, PACKAGE = "morvelan")
      expect_identical(v, want, info = paste("refilled", cs$n, th))
      expect_identical(got, want)
    }
  }
  v <- fresh(1, 4, FALSE, NULL)
  expect_error(.Call("refillVector", v, double(0), 1L, PACKAGE = "morvelan"), "'x' is empty")
  expect_error(.Call("refillVector", v, "a", 1L, PACKAGE = "morvelan"), "numbers or logicals")
  expect_error(.Call("refillVector", list(1), 1, 1L, PACKAGE = "morvelan"), "double or integer vector")
  expect_error(.Call("refillVector", 1:4, 1, 1L, PACKAGE = "morvelan"), "double or integer vector")
  expect_error(.Call("refillVector", v, 1, 0L, PACKAGE = "morvelan"), "'threads' must be one integer")
  expect_identical(v, c(1, 1, 1, 1))
  # NULL: the vector without its values set
  expect_identical(dim(fresh(NULL, 6, FALSE, c(2L, 3L))), c(2L, 3L))
  expect_error(fresh(0, 6, FALSE, NULL, threads = 0L), "'threads' must be one integer")
  expect_identical(fresh(0L, 6, TRUE, c(2L, 3L)), matrix(0L, 2, 3))
  expect_error(fresh(0, 6, FALSE, c(2L, 2L)), "product is 'n'")
  expect_error(fresh("a", 1, FALSE, NULL), "numbers or logicals")
  # a list of pairs is checked whole before any pair is written
  a <- matrix(0, 3, 2); b <- matrix(0L, 3, 4)
  expect_error(.Call("copyRows", list(a, b), 0L, list(matrix(1, 3, 2), matrix(1, 3, 4)), 0L, 2L,
                     PACKAGE = "morvelan"), "of one type")
  expect_identical(a, matrix(0, 3, 2))
  invisible(.Call("copyRows", list(a, b), 1L, list(matrix(1, 3, 2), matrix(2L, 3, 4)), 0L, 2L,
                  PACKAGE = "morvelan"))
  expect_identical(a, rbind(0, matrix(1, 2, 2)))
  expect_identical(b, rbind(0L, matrix(2L, 2, 4)))
})
