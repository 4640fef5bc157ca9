# A fit's workers: its fixed inputs reach each worker once for the whole
# fit, whatever number of rounds go there; the workers hold nothing of it
# afterwards; every value is that of one process.

test_that("a fit sends its fixed inputs to each worker once, and its rounds give what they give in one process", {
  skip_on_os("windows")
  skip_if_not(identical(Sys.getenv("NOT_CRAN"), "true"), "PSOCK workers are new R processes")
  fc <- fit_case(profile = 5L)
  fixed <- fc$fixed; observed <- fc$observed; steps <- length(observed)
  fit <- fc$fit
  here <- fit(threads = 2L)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  ns <- asNamespace("morvelan")
  sent <- new.env()
  sent$n <- 0L
  suppressMessages(trace(".store_shared", bquote(assign("n", .(sent)$n + length(cl), envir = .(sent))),
                         where = ns, print = FALSE))
  on.exit(suppressMessages(untrace(".store_shared", where = ns)), add = TRUE, after = FALSE)
  # every round of several sets to the workers: a trip costs nothing
  withr::local_envvar(MORVELAN_TRIP_SECONDS = "0")
  there <- fit(threads = 1L, cl = cl)
  same <- c("coefficients", "value", "start_value", "curve", "evaluations", "profile_evaluations", "rounds",
            "ranges", "profiles")
  expect_identical(there[same], here[same])
  expect_gte(there$rounds_on_workers, 3L)
  expect_identical(sent$n, 2L)  # once to each of the two workers
  expect_match(capture.output(print(there))[2], "on 2 workers \\(")
  # the workers keep nothing of the fit once it is done
  expect_length(unlist(parallel::clusterCall(cl, function() ls(morvelan:::.worker_state))), 0L)
  # a sweep sends them once too, and clears them
  sent$n <- 0L
  sw <- simulate_sweep(data.frame(threshold = c(0.9, 1, 1.1)), fixed$U0, fixed$Ic, W = fixed$W, Anc = fixed$Anc,
                       G = 0.9, Ra = fixed$Ra, Rb = fixed$Rb, Rc = fixed$Rc, steps = steps, progress = FALSE,
                       threads = 1L, cl = cl)
  expect_identical(sent$n, 2L)
  expect_length(unlist(parallel::clusterCall(cl, function() ls(morvelan:::.worker_state))), 0L)
})
