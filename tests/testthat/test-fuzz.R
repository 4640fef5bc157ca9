# Random and mutated calls of every routine R can call, and of the options,
# in a child R (so that a crash is seen); `make fuzz` runs the same longer.
# Under valgrind the child runs under valgrind too, with fewer calls.
test_that("no call from R crashes, and a refused call writes nothing", {
  script <- system.file("fuzz", "fuzz.R", package = "morvelan")
  expect_true(nzchar(script))
  fz <- new.env()
  sys.source(script, envir = fz)
  vg <- nzchar(Sys.getenv("MORVELAN_VALGRIND"))
  seed <- as.numeric(Sys.getenv("MORVELAN_FUZZ_SEED", "1"))
  res <- if (vg) {
    fz$fuzz_in_child(seed = seed, count = 1000, seconds = 240, script = script,
                     r_cmd = c(file.path(R.home("bin"), "R"), "-d",
                               shQuote(Sys.getenv("MORVELAN_VALGRIND_CMD", "valgrind -q --error-exitcode=9"))))
  } else {
    fz$fuzz_in_child(seed = seed, count = 5000, seconds = 3, script = script)
  }
  report <- paste(utils::capture.output(fz$fuzz_report(res)), collapse = "\n")
  expect_false(res$crashed, info = report)
  expect_identical(res$faults, character(0), info = report)
  expect_identical(res$status, 0L, info = report)
  # every routine was reached, with calls that pass and calls that are refused
  reached <- c("morvelan", "morvelanSteps", "morvelanOpen", "morvelanBatch", "GoldenbergDistance", "VarDistance", "isSparse", "filled",
               "ckoptions")
  # (a slow machine or a sanitizer may leave too few calls to tell)
  if (!vg && res$calls >= 1000) {
    for (r in reached) {
      expect_gt(res$tally[[r]][["ok"]], 0, label = r)
      expect_gt(res$tally[[r]][["refused"]], 0, label = r)
    }
  }
  message(sprintf("fuzzing: %.0f calls in %.1f s", res$calls, if (res$crashed) NA else res$seconds))
})
