# Corvenkit's options framework, as morvelan's options meet it.
ck <- Corvenkit::ckoptions

test_that("reading gives one named list per prefix, then cores and printlevel", {
  o <- ck()
  expect_identical(names(o), c("morvelan", "cores", "printlevel"))
  expect_identical(names(o$morvelan), names(mv_defaults))
})

test_that("a name is the option's own name or its prefixed form", {
  with_restored({
    ck(morvelan.wait = 9, Tstart = 2)
    expect_identical(mv_opts()[c("wait", "Tstart")], list(wait = 9L, Tstart = 2L))
    ck(wait = 1, morvelan.wait = 3)  # in the order given
    expect_identical(mv_opts()$wait, 3L)
    ck(list(wait = 4, numberSteps = 6))  # a list without a name stands for its elements
    expect_identical(mv_opts()[c("wait", "numberSteps")], list(wait = 4L, numberSteps = 6L))
  })
})

test_that("an unknown name is an error that names it, and nothing is set", {
  with_restored({
    expect_identical(err_text(ck(nosuch = 1)), "unknown option 'nosuch'")
    expect_identical(err_text(ck(wait = 7, morvelan.nosuch = 1)),
                     "unknown option 'morvelan.nosuch'")
    expect_identical(err_text(ck(other.wait = 7)), "unknown option 'other.wait'")
    expect_identical(err_text(ck(Wait = 7)), "unknown option 'Wait'")
    expect_identical(mv_opts()$wait, 5000L)
    expect_identical(err_text(ck(1)), "options must be given as name = value")
    expect_identical(err_text(ck(wait = 1, 2)), "argument 2 has no name")
  })
})

test_that("relaxed, an unknown name is a warning and its argument is skipped", {
  with_restored({
    kt("kt_relax", 2L)
    got <- conds(ck(nosuch = 1, wait = 7))
    expect_null(got$error)
    expect_identical(got$warnings, "unknown option 'nosuch' ignored")
    expect_identical(mv_opts()$wait, 7L)
    kt("kt_relax", 0L)
    expect_identical(err_text(ck(nosuch = 1)), "unknown option 'nosuch'")
  })
})

test_that("after detaching, morvelan's names are unknown; attaching brings them back", {
  with_restored({
    ck(wait = 12)
    .C("detachmorvelan", PACKAGE = "morvelan")
    expect_identical(names(ck()), c("cores", "printlevel"))
    expect_identical(err_text(ck(wait = 1)), "unknown option 'wait'")
    expect_identical(err_text(ck(morvelan.wait = 1)), "unknown option 'morvelan.wait'")
    ck(cores = 2)  # the framework's own options still work
    .C("attachmorvelan", PACKAGE = "morvelan")
    expect_identical(mv_opts()$wait, 12L)  # the record kept its values
    expect_identical(kt("kt_cores_pl")[1], 2L)
  })
})

test_that("cores and printlevel are checked; a bad value keeps the old one", {
  cores_msg <- "'cores' must be a positive whole number"
  pl_msg <- "'printlevel' must be a whole number"
  with_restored({
    ck(cores = 4L, printlevel = 0)
    bad <- list(list(cores = 0), list(cores = -1), list(cores = 2.5),
                list(cores = NA), list(cores = NA_integer_), list(cores = "2"),
                list(cores = c(1, 2)), list(cores = Inf), list(cores = NULL),
                list(cores = 3e9), list(printlevel = NA), list(printlevel = 1.5),
                list(printlevel = "1"))
    for (b in bad)
      expect_identical(err_text(do.call(ck, b)),
                       if (names(b) == "cores") cores_msg else pl_msg,
                       info = deparse(b))
    expect_identical(ck()[c("cores", "printlevel")], list(cores = 4L, printlevel = 0L))
    expect_identical(kt("kt_cores_pl"), c(4L, 0L))
    ck(printlevel = -1)
    expect_identical(ck()$printlevel, -1L)
  })
})

test_that("the error-text services keep the location and hand out the last error", {
  with_restored({
    err_text(ck(nosuch = 1))
    expect_identical(kt("kt_errorstring"), "unknown option 'nosuch'")
    kt("kt_seterrorloc", "in my script")
    expect_identical(err_text(ck(zz = 1)), "in my script: unknown option 'zz'")
    expect_identical(kt("kt_errorstring"), "in my script: unknown option 'zz'")
    kt("kt_seterrorloc", strrep("L", 2000))  # kept within its buffer
    expect_identical(nchar(err_text(ck(zz = 1))), 400L + nchar(": unknown option 'zz'"))
  })
})

test_that("detaching before any attach looks the service up; unloading detaches", {
  got <- in_fresh_r(c(
    "loadNamespace('Corvenkit')",
    "so <- system.file('libs', paste0('morvelan', .Platform$dynlib.ext), package = 'morvelan')",
    "dyn.load(so)",
    ".C('detachmorvelan', PACKAGE = 'morvelan')",
    "a <- names(Corvenkit::ckoptions())",
    ".C('attachmorvelan', PACKAGE = 'morvelan')",
    "b <- names(Corvenkit::ckoptions())",
    ".C('detachmorvelan', PACKAGE = 'morvelan')",
    "dyn.unload(so)",
    "library(morvelan)",
    "c <- names(Corvenkit::ckoptions())",
    "unloadNamespace('morvelan')",
    "d <- names(Corvenkit::ckoptions())",
    "save_result(list(a, b, c, d))"))
  expect_identical(got, list(c("cores", "printlevel"),
                             c("morvelan", "cores", "printlevel"),
                             c("morvelan", "cores", "printlevel"),
                             c("cores", "printlevel")))
})
