# Every routine that allocates R values, under gctorture(TRUE): a value left
# unprotected while another is allocated would be collected and its memory
# reused, so the results would differ or R would crash. Run in a child R
# (a crash is seen there); the inputs are tiny, since every allocation
# collects.
test_that("under gctorture the allocating routines give the same results", {
  skip_if(nzchar(Sys.getenv("MORVELAN_VALGRIND")), "gctorture under valgrind takes too long")
  so <- testlib()[["path"]]
  got <- in_fresh_r(c(
    # compiling R code under gctorture would take most of the time
    "invisible(compiler::enableJIT(0))",
    "library(morvelan)",
    sprintf("dll <- dyn.load(%s)", deparse(so)),
    # symbols looked up once, in the plain run
    "sym <- new.env()",
    "kt <- function(name, ...) {",
    "  if (is.null(sym[[name]])) assign(name, getNativeSymbolInfo(name, dll), envir = sym)",
    "  .Call(sym[[name]], ...)",
    "}",
    sprintf("source(%s)", deparse(normalizePath(test_path("torture-cases.R")))),
    "save_result(torture_run(torture_cases(kt)))"))
  expect_gte(length(got), 40)
  for (nm in names(got)) {
    expect_identical(got[[nm]]$torture, got[[nm]]$plain, info = nm)
    # bit for bit too (identical() takes -0 for 0)
    expect_identical(serialize(got[[nm]]$torture, NULL, version = 2L),
                     serialize(got[[nm]]$plain, NULL, version = 2L), info = nm)
  }
  # the cases reach what they name: results, refusals and warnings
  expect_identical(got$isSparse_counts$plain$value, c(1L, 0L, 2L))
  expect_match(got$filled_wrong_counts$plain$value, "^error: .*column 3 of 'M' holds 2")
  expect_match(got$set_refused$plain$value, "^error: wait: unmatched type")
  expect_identical(got$set_numbers$plain$value$numberSteps, 8L)
  expect_length(got$PositiveInteger_warns$plain$warnings, 1)
  expect_match(got$GetName_unknown$plain$value, "Possible values are: 'alpha', 'beta', and 'gamma'.")
  expect_identical(got$step_list$plain$args$Tot, got$step_list$torture$args$Tot)
  expect_match(got$run_list$plain$value, "argument 7 ('t') of 'morvelanSteps': must satisfy 1 <= t < Nt = 3",
               fixed = TRUE)
  # the next set's batch ran on, its anchors' running sum from 0 again
  expect_equal(got$run_list$plain$args$RecAncSum[, 1], c(0, 0.2, 0.8))
  expect_identical(got$run_list$plain$args$Tot, got$run_list$torture$args$Tot)
  expect_match(got$run_refused$plain$value, "^error: .*row number 5 in index vector 1")
  expect_identical(got$check_answer$plain$value$rep, c(2L, 1L))
  expect_identical(got$check_refused$plain$value$v, c(m = 3, k = 2, steps = 4))
})
