test_that("right after loading the options hold their defaults", {
  got <- in_fresh_r(c("library(morvelan)", "save_result(Corvenkit::ckoptions())"))
  expect_identical(got$morvelan, mv_defaults)
  expect_identical(got$cores, 1L)
  expect_identical(got$printlevel, 1L)
})

test_that("the tables describe the 25 options under the prefix morvelan", {
  tb <- kt("kt_tables")
  expect_identical(tb[[1]], names(mv_defaults))
  expect_identical(tb[[2]], "morvelan")
  expect_identical(tb[[3]], 25L)
  expect_true(tb[[4]])
  expect_identical(tb[[1]][c(18, 23)], c("tracefit", "max_increasing"))
})

test_that("GLOBAL holds its fields in the declared order", {
  record_order <- c("cumfit", "fit_operators", "fit_m", "gui", "buttons2right",
                    "join_models", "ratio", "windows", "wait", "fontsize", "Tstart",
                    "showNindiv", "startwith", "numberSteps", "sliderColumn",
                    "fit_repetitions", "tracefit", "max_increasing", "simuOnTheFly",
                    "ymax", "pgtol", "factr", "screenshot", "filename", "extension")
  expect_identical(setNames(kt("kt_global"), record_order), mv_defaults[record_order])
  with_restored({
    # distinct values everywhere, so that two swapped fields would show
    Corvenkit::ckoptions(fit_operators = TRUE, gui = FALSE, buttons2right = TRUE,
                         join_models = FALSE, windows = TRUE, wait = 11, fontsize = 12,
                         Tstart = 13, showNindiv = 14, startwith = 15, numberSteps = 16,
                         sliderColumn = 17, fit_repetitions = 18, tracefit = 19,
                         max_increasing = 20, simuOnTheFly = 21, ymax = 1:5,
                         pgtol = 0.25, factr = 8, screenshot = "s", filename = "f",
                         extension = "e")
    expect_identical(setNames(kt("kt_global"), record_order), mv_opts()[record_order])
  })
})

# One case: option, value, the value read back afterwards, and what the
# call raises. An error keeps the value set by `pre` (or the default). R
# drops the trailing newline of a warning text (not of an error text).
oc <- function(name, value, stored = NULL, error = NULL, warnings = character(),
               output = "", pre = NULL)
  list(name = name, value = value, stored = stored, error = error,
       warnings = warnings, output = output, pre = pre)

DBL <- function(n, t) sprintf("'%s' can not be transformed to double! (type=%d)\n", n, t)
UNM <- function(n, t) sprintf("%s: unmatched type of parameter [type=%d]", n, t)
NOTINT <- function(n) sprintf("'%s' cannot be transformed to integer.\n", n)
NOTCHR <- function(n) sprintf("'%s' cannot be transformed to character.\n", n)
BOOL <- function(v, n) sprintf("invalid value (%d) for boolean variable '%s'.", v, n)
STEPS <- "'numberSteps' must be an even number. Given number is increased by 1"

option_cases <- list(
  oc("ymax", 2, rep(2, 5)),
  oc("ymax", c(1, 2), c(1, 2, 1, 2, 1)),
  oc("ymax", 1:7, c(1, 2, 3, 4, 5)),
  oc("ymax", "a", error = DBL("ymax", 16), pre = 9),
  oc("ymax", numeric(0), error = DBL("ymax", 14), pre = 9),
  oc("ymax", NULL, error = "'ymax' cannot be transformed to double.\n"),
  oc("buttons2right", TRUE, TRUE),
  oc("buttons2right", 0, FALSE),
  oc("buttons2right", NA, NA, pre = TRUE),
  oc("buttons2right", 2, error = BOOL(2, "buttons2right"), pre = FALSE),
  oc("join_models", 1L, TRUE),
  oc("join_models", 0.5, error = BOOL(0, "join_models")),
  oc("join_models", "yes", error = DBL("join_models", 16)),
  oc("wait", 100, 100L),
  oc("wait", NA, NA_integer_),
  oc("wait", NULL, error = UNM("wait", 0), pre = 7),
  oc("wait", 2.5, error = "wait: integer value expected. Got 2.500000e+00."),
  oc("wait", 3e9, error = "wait: integer value expected. Got 3.000000e+09."),
  oc("wait", "7", error = UNM("wait", 16)),
  oc("wait", integer(0), error = NOTINT("wait"), pre = 7),
  oc("fontsize", 12, 12L),
  oc("fontsize", NULL, NA_integer_, pre = 12),
  oc("fontsize", list(1), error = UNM("fontsize", 19)),
  oc("Tstart", 4L, 4L),
  oc("Tstart", NULL, error = UNM("Tstart", 0)),
  oc("showNindiv", NULL, NA_integer_),
  oc("showNindiv", TRUE, 1L),
  oc("screenshot", strrep("a", 300), strrep("a", 254)),
  oc("screenshot", NULL, error = NOTCHR("screenshot"), pre = "shot"),
  oc("filename", c("abc", "def"), "abc"),
  oc("filename", NA_character_, "NA"),
  oc("filename", "", ""),
  oc("filename", 1, error = NOTCHR("filename"), pre = "f"),
  oc("extension", "csv", "csv"),
  oc("extension", character(0), error = NOTCHR("extension"), pre = "csv"),
  oc("startwith", 3, 3L),
  oc("startwith", NULL, error = UNM("startwith", 0)),
  oc("numberSteps", 7, 8L, warnings = STEPS),
  oc("numberSteps", 8, 8L),
  oc("numberSteps", NA, NA_integer_),
  oc("numberSteps", -3, -3L),
  oc("numberSteps", 0, 0L),
  oc("numberSteps", NULL, error = UNM("numberSteps", 0), pre = 10),
  # the largest int is odd and cannot be increased: refused, the old value stays
  oc("numberSteps", 2147483647,
     error = "'numberSteps' must be an even number. 2147483647 cannot be increased by 1", pre = 10),
  oc("numberSteps", 2147483646, 2147483646L),
  oc("sliderColumn", 0, NA_integer_, output = "Non-positive value of 'sliderColumn' turned NA.",
     pre = 4),
  oc("sliderColumn", -2, NA_integer_, output = "Non-positive value of 'sliderColumn' turned NA."),
  oc("sliderColumn", NULL, NA_integer_, pre = 4),
  oc("sliderColumn", 3, 3L),
  oc("cumfit", FALSE, error = " currently only cumfit=true possible"),
  oc("cumfit", NA, TRUE),
  oc("cumfit", "no", error = "'cumfit' cannot be transformed to logical.\n"),
  oc("fit_repetitions", 7, 7L),
  oc("fit_repetitions", 0, 1L, warnings = "'fit_repetitions', which has been 0, is set 1."),
  oc("fit_repetitions", -5, 1L,
     warnings = "'fit_repetitions', which has been negative, is set 1."),
  oc("fit_repetitions", NA, 1L,
     warnings = "'fit_repetitions', which has been negative, is set 1."),
  oc("fit_operators", TRUE, TRUE),
  oc("fit_operators", NaN, TRUE),
  oc("fit_operators", NULL, error = "'fit_operators' cannot be transformed to logical.\n"),
  oc("ratio", FALSE, FALSE),
  oc("ratio", NaN, NA, pre = TRUE),
  oc("tracefit", 4, 4L),
  oc("tracefit", -3, 0L, warnings = "'tracefit', which has been negative, is set 0.",
     pre = 2),
  oc("tracefit", NA, 0L, warnings = "'tracefit', which has been negative, is set 0."),
  oc("tracefit", 1.5, error = "tracefit: integer value expected. Got 1.500000e+00."),
  oc("pgtol", 0.5, 0.5),
  oc("pgtol", -1, 0, warnings = "pgtol, which has been negative, is set 0."),
  oc("pgtol", NaN, NaN),
  oc("factr", 1e7, 1e7),
  oc("factr", -1, 1, warnings = "'factr', which has been negative, is set 1."),
  oc("factr", 0, 1, warnings = "'factr', which has been 0, is set 1."),
  oc("factr", "big", error = DBL("factr", 16), pre = 5),
  oc("fit_m", 1, TRUE),
  oc("windows", TRUE, TRUE),
  oc("windows", -1, error = BOOL(-1, "windows")),
  oc("max_increasing", 5, 5L),
  oc("simuOnTheFly", -1, 0L, warnings = "'simuOnTheFly', which has been negative, is set 0."),
  oc("simuOnTheFly", 9L, 9L),
  oc("gui", FALSE, FALSE),
  oc("gui", 0L, FALSE)
)

test_that("every option is set with its checks, and only its own value changes", {
  # every option appears in the table
  expect_setequal(unique(vapply(option_cases, `[[`, "", "name")), names(mv_defaults))
  for (cs in option_cases) with_restored({
    info <- paste(cs$name, "=", deparse(cs$value)[1])
    if (!is.null(cs$pre)) do.call(Corvenkit::ckoptions, setNames(list(cs$pre), cs$name))
    before <- mv_opts()
    got <- conds(do.call(Corvenkit::ckoptions, setNames(list(cs$value), cs$name)))
    expect_identical(got$error, cs$error, info = info)
    expect_identical(got$warnings, cs$warnings, info = info)
    expect_identical(got$output, cs$output, info = info)
    want <- before
    if (is.null(cs$error)) want[[cs$name]] <- cs$stored
    expect_identical(mv_opts(), want, info = info)
  })
  expect_identical(mv_opts(), mv_defaults)
})

test_that("max_increasing and tracefit keep separate fields", {
  with_restored({
    Corvenkit::ckoptions(max_increasing = 5)
    o <- kt("kt_getparameter", 0L)
    expect_identical(o[[23]], 5L)
    expect_identical(o[[18]], 0L)
    Corvenkit::ckoptions(tracefit = 2)
    expect_identical(kt("kt_getparameter", 0L)[c(18, 23)], list(2L, 5L))
  })
})

test_that("the reading handler fills the list in the order of the names table", {
  expect_identical(kt("kt_getparameter", 0L), unname(mv_defaults))
})

test_that("an odd numberSteps stays out of the record when its warning is an error", {
  with_restored({
    old <- options(warn = 2)
    msg <- tryCatch(Corvenkit::ckoptions(numberSteps = 7), error = conditionMessage)
    options(old)
    expect_true(grepl(STEPS, msg, fixed = TRUE))
    expect_identical(mv_opts()$numberSteps, 20L)
  })
})

fault <- function(f, line)
  sprintf("Severe error occured in function '%s' (file 'options', line %d). Please contact maintainer ",
          f, line)

expect_fault <- function(expr, f, line) {
  msg <- err_text(expr)
  expect_true(startsWith(msg, fault(f, line)), info = msg)
  expect_true(endsWith(msg, " ."), info = msg)
}

test_that("list or option numbers out of range are internal faults that write nothing", {
  before <- kt("kt_getparameter", 0L)
  expect_fault(kt("kt_setparameter", 1L, 3L, 1, "wait"), "setparameter", 110)
  expect_fault(kt("kt_setparameter", 1L, 99L, 1, "wait"), "setparameter", 110)
  expect_fault(kt("kt_setparameter", 0L, 25L, 1, "x"), "setparameter", 107)
  expect_fault(kt("kt_setparameter", 0L, -1L, 1, "x"), "setparameter", 107)
  expect_fault(kt("kt_getparameter", 1L), "getparameter", 153)
  expect_identical(kt("kt_getparameter", 0L), before)
})

test_that("the setting handler called directly takes the name for its messages", {
  with_restored({
    expect_identical(err_text(kt("kt_setparameter", 0L, 3L, "a", "my%dname")),
                     "my%dname: unmatched type of parameter [type=16]")
    long <- strrep("n", 60)
    expect_identical(err_text(kt("kt_setparameter", 0L, 0L, "a", long)),
                     DBL(strrep("n", 50), 16))
    kt("kt_setparameter", 0L, 22L, 6, "max_increasing")
    expect_identical(mv_opts()$max_increasing, 6L)
  })
})

test_that("CORES and PL follow the framework's cores and printlevel", {
  with_restored({
    Corvenkit::ckoptions(cores = 3)
    expect_identical(Corvenkit::ckoptions()$cores, 3L)
    expect_identical(kt("kt_cores_pl"), c(3L, 1L))
    Corvenkit::ckoptions(printlevel = 4, cores = 2L)
    expect_identical(kt("kt_cores_pl"), c(2L, 4L))
    # the final handler copies them, and nothing else
    kt("kt_set_cores_pl", 9L, 9L)
    before <- mv_opts()
    kt("kt_finalparameter")
    expect_identical(kt("kt_cores_pl"), c(2L, 4L))
    expect_identical(mv_opts(), before)
    # a failed setting still leaves them in step
    expect_identical(err_text(Corvenkit::ckoptions(cores = 5, cumfit = FALSE)),
                     " currently only cumfit=true possible")
    expect_identical(kt("kt_cores_pl"), c(5L, 4L))
    # attaching again refreshes them and keeps the record
    Corvenkit::ckoptions(wait = 11)
    kt("kt_set_cores_pl", 9L, 9L)
    .C("attachmorvelan", PACKAGE = "morvelan")
    expect_identical(kt("kt_cores_pl"), c(5L, 4L))
    expect_identical(mv_opts()$wait, 11L)
  })
  expect_identical(kt("kt_cores_pl"), c(1L, 1L))
})
