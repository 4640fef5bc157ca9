# The kit's readers of R values, reached through the test library. `name` is
# the name the messages show.
rd_real <- function(x, idx = 0L, name = "x") kt("kt_real", x, as.integer(idx), name)
rd_int <- function(x, idx = 0L, flag = FALSE, name = "x")
  kt("kt_integer", x, as.integer(idx), flag, name)
rd_lgl <- function(x, idx = 0L) kt("kt_logical", x, as.integer(idx), "x")
rd_ub <- function(x, relaxed = FALSE, idx = 0L) kt("kt_usrbool", x, as.integer(idx), relaxed, "x")
rd_chr <- function(x, single = FALSE) kt("kt_char", x, single, "x")

NOTDBL <- function(t) sprintf("'x' can not be transformed to double! (type=%d)\n", t)
UNMATCHED <- function(t) sprintf("x: unmatched type of parameter [type=%d]", t)
NOTINT <- "'x' cannot be transformed to integer.\n"
NOTLGL <- "'x' cannot be transformed to logical.\n"
NOTCHR <- "'x' cannot be transformed to character.\n"

test_that("Real converts integer, logical and real values, NA to NA", {
  expect_identical(rd_real(3L), 3)
  expect_identical(rd_real(NA_integer_), NA_real_)
  expect_identical(rd_real(TRUE), 1)
  expect_identical(rd_real(FALSE), 0)
  expect_identical(rd_real(NA), NA_real_)
  expect_identical(rd_real(NaN), NaN)
  expect_identical(rd_real(-Inf), -Inf)
  expect_identical(rd_real(c(1, 2, 3), 2), 3)
})

test_that("Real refuses other types and never reads outside the vector", {
  cases <- list(list(NULL, 0L, 0), list("a", 0L, 16), list(list(1), 0L, 19),
                list(numeric(0), 0L, 14), list(integer(0), 0L, 13),
                list(c(1, 2), 2L, 14), list(c(TRUE, FALSE), -1L, 10))
  for (cs in cases)
    expect_identical(err_text(rd_real(cs[[1]], cs[[2]])), NOTDBL(cs[[3]]),
                     info = deparse(cs))
  # names are cut to 50 characters and printed as they stand
  expect_identical(err_text(rd_real("a", name = strrep("n", 60))),
                   sprintf("'%s' can not be transformed to double! (type=16)\n", strrep("n", 50)))
  expect_identical(err_text(rd_real("a", name = "a%db%s")),
                   "'a%db%s' can not be transformed to double! (type=16)\n")
})

test_that("Integer takes whole numbers, and NULL only with its flag", {
  expect_identical(rd_int(2), 2L)
  expect_identical(rd_int(-2147483647), -2147483647L)
  expect_identical(rd_int(-2147483648), NA_integer_)  # the NA pattern
  expect_identical(rd_int(NaN), NA_integer_)
  expect_identical(rd_int(NA_real_), NA_integer_)
  expect_identical(rd_int(NA_integer_), NA_integer_)
  expect_identical(rd_int(TRUE), 1L)
  expect_identical(rd_int(NA), NA_integer_)
  expect_identical(rd_int(c(4L, 5L), 1), 5L)
  expect_identical(rd_int(NULL, flag = TRUE), NA_integer_)
  errs <- list(
    list(NULL, FALSE, UNMATCHED(0)), list(NULL, NA, UNMATCHED(0)),
    list("1", FALSE, UNMATCHED(16)), list(list(1), TRUE, UNMATCHED(19)),
    list(2.5, FALSE, "x: integer value expected. Got 2.500000e+00."),
    list(-0.5, FALSE, "x: integer value expected. Got -5.000000e-01."),
    list(3e10, FALSE, "x: integer value expected. Got 3.000000e+10."),
    list(2147483648, FALSE, "x: integer value expected. Got 2.147484e+09."),
    list(Inf, FALSE, "x: integer value expected. Got        inf."),
    list(integer(0), FALSE, NOTINT), list(numeric(0), TRUE, NOTINT),
    list(logical(0), NA, NOTINT))
  for (e in errs)
    expect_identical(err_text(rd_int(e[[1]], flag = e[[2]])), e[[3]], info = deparse(e))
  expect_identical(err_text(rd_int(1:3, 3)), NOTINT)
  expect_identical(err_text(rd_int(1:3, -1)), NOTINT)
})

test_that("Logical reads every non-zero, NA and NaN as true", {
  vals <- list(NA_integer_, NA, NaN, 2L, -0.5, TRUE, 0, 0L, FALSE)
  want <- c(TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, FALSE)
  expect_identical(vapply(vals, rd_lgl, NA), want)
  expect_identical(rd_lgl(c(1, 0), 1), FALSE)
  for (v in list(NULL, "TRUE", list(TRUE), logical(0)))
    expect_identical(err_text(rd_lgl(v)), NOTLGL, info = deparse(v))
  expect_identical(err_text(rd_lgl(TRUE, 1)), NOTLGL)
})

test_that("UsrBool takes 0, 1 and NA; the relaxed form any number", {
  expect_identical(rd_ub(1L), 1L)
  expect_identical(rd_ub(TRUE), 1L)
  expect_identical(rd_ub(0), 0L)
  expect_identical(rd_ub(NA), NA_integer_)
  expect_identical(rd_ub(NaN), NA_integer_)
  inv <- function(v) sprintf("invalid value (%s) for boolean variable 'x'.", v)
  expect_identical(err_text(rd_ub(2)), inv(2))
  expect_identical(err_text(rd_ub(0.5)), inv(0))
  expect_identical(err_text(rd_ub(-1.5)), inv(-1))
  expect_identical(err_text(rd_ub(Inf)), inv(-2147483648))
  expect_identical(err_text(rd_ub("1")), NOTDBL(16))
  expect_identical(err_text(rd_ub(NULL)), NOTDBL(0))
  expect_identical(err_text(rd_ub(numeric(0))), NOTDBL(14))
  relaxed <- list(2, -0.1, 0, FALSE, Inf, -Inf, NA, NaN)
  expect_identical(vapply(relaxed, rd_ub, 0L, relaxed = TRUE),
                   c(1L, 1L, 0L, 0L, NA, NA, NA, NA))
  expect_identical(err_text(rd_ub(NULL, relaxed = TRUE)), NOTDBL(0))
})

test_that("Char reads one character or the empty string", {
  expect_identical(rd_chr("a"), utf8ToInt("a"))
  expect_identical(rd_chr(""), 0L)
  expect_identical(rd_chr("b", single = TRUE), utf8ToInt("b"))
  expect_identical(rd_chr("xyz", single = TRUE), utf8ToInt("x"))
  expect_identical(rd_chr("", single = TRUE), 0L)
  for (v in list(NULL, "ab", c("a", "b"), character(0), NA_character_, 1, list("a")))
    expect_identical(err_text(rd_chr(v)), NOTCHR, info = deparse(v))
})

test_that("the sign readers replace a wrong sign with a warning", {
  sg <- function(which, x) conds(kt("kt_sign", which, x, "x"))
  val <- function(which, x) suppressWarnings(kt("kt_sign", which, x, "x"))
  # reader, value, result, warning (NULL: none); R drops the trailing
  # newline of a warning text
  cases <- list(
    list(0, -3, 0, "'x', which has been negative, is set 0."),
    list(0, NA, 0, "'x', which has been negative, is set 0."),
    list(0, 4L, 4, NULL), list(0, 0, 0, NULL),
    list(1, -1, 0, "x, which has been negative, is set 0."),
    list(1, NaN, NaN, NULL), list(1, NA, NA_real_, NULL), list(1, 0.5, 0.5, NULL),
    list(2, 1, 0, "x, which has been positive, is set 0."),
    list(2, -1, -1, NULL), list(2, NaN, NaN, NULL),
    list(3, 0, 1, "'x', which has been 0, is set 1."),
    list(3, -2, 1, "'x', which has been negative, is set 1."),
    list(3, NA, 1, "'x', which has been negative, is set 1."),
    list(3, 3L, 3, NULL),
    list(4, -0.5, 1, "'x', which has been negative, is set 1."),
    list(4, 0, 1, "'x', which has been 0, is set 1."),
    list(4, -Inf, 1, "'x', which has been negative, is set 1."),
    list(4, NaN, NaN, NULL), list(4, 0.25, 0.25, NULL))
  for (cs in cases) {
    got <- sg(cs[[1]], cs[[2]])
    expect_null(got$error)
    expect_identical(got$warnings, if (is.null(cs[[4]])) character() else cs[[4]],
                     info = deparse(cs))
    expect_identical(val(cs[[1]], cs[[2]]), cs[[3]], info = deparse(cs))
  }
  # the base readers' errors come first
  expect_identical(sg(0, 1.5)$error, "x: integer value expected. Got 1.500000e+00.")
  expect_identical(sg(3, NULL)$error, UNMATCHED(0))
  expect_identical(sg(4, "1")$error, NOTDBL(16))
  expect_identical(sg(1, numeric(0))$error, NOTDBL(14))
})

test_that("the vector readers recycle and test NULL before anything else", {
  expect_identical(kt("kt_realvec", c(1, 2), 5L, "x"), c(1, 2, 1, 2, 1, -99))
  expect_identical(kt("kt_realvec", c(1L, NA), 3L, "x"), c(1, NA, 1, -99))
  expect_identical(kt("kt_realvec", 1:3, 2L, "x"), c(1, 2, -99))
  expect_identical(kt("kt_realvec", numeric(0), 0L, "x"), -99)
  expect_identical(err_text(kt("kt_realvec", NULL, 0L, "x")),
                   "'x' cannot be transformed to double.\n")
  expect_identical(err_text(kt("kt_realvec", numeric(0), 2L, "x")), NOTDBL(14))
  expect_identical(err_text(kt("kt_realvec", "a", 1L, "x")), NOTDBL(16))
  expect_identical(kt("kt_intvec", c(1, 2), 5L, "x"), c(1L, 2L, 1L, 2L, 1L, -99L))
  expect_identical(kt("kt_intvec", NA, 2L, "x"), c(NA, NA, -99L))
  expect_identical(err_text(kt("kt_intvec", NULL, 0L, "x")), NOTINT)
  expect_identical(err_text(kt("kt_intvec", integer(0), 1L, "x")), NOTINT)
  expect_identical(err_text(kt("kt_intvec", c(1, 1.5), 2L, "x")),
                   "x: integer value expected. Got 1.500000e+00.")
})

test_that("Integer2 reads a range of positive whole numbers", {
  i2 <- function(x) kt("kt_integer2", x, "x")
  expect_identical(i2(5), c(5L, 5L))
  expect_identical(i2(c(3, 10)), c(3L, 10L))
  expect_identical(i2(3:10), c(3L, 10L))
  expect_identical(i2(c(3, NA)), c(3L, NA))
  expect_identical(i2(c(4, 4)), c(4L, 4L))
  errs <- list(list(c(3, 4, 6), "'x' is not a sequence of numbers"),
               list(c(3, NA, 5), "'x' is not a sequence of numbers"),
               list(c(10, 3), "'x' must be increasing"),
               list(0, "first component of 'x' must be at least 1"),
               list(c(-1, 3), "first component of 'x' must be at least 1"),
               list(NA, "first component of 'x' must be at least 1"),
               list(NULL, NOTINT), list(integer(0), NOTINT),
               list("3", UNMATCHED(16)))
  for (e in errs) expect_identical(err_text(i2(e[[1]])), e[[2]], info = deparse(e))
  # a run that would pass the int range is no sequence, and no overflow
  expect_identical(err_text(i2(c(2147483646, 2147483647, 1))),
                   "'x' must be increasing")
})

# Slot i of the raw result of kt_string, as its 18 bytes.
slot <- function(r, i) r[(i - 1) * 18 + 1:18]
bytes <- function(s, pad = 18 - nchar(s), fill = 0L)
  as.raw(c(utf8ToInt(s), rep(fill, pad)))

test_that("String copies names into 18-byte slots", {
  st <- function(x, cap, single = FALSE) kt("kt_string", x, as.integer(cap), single, "x")
  r <- st(c(strrep("a", 20), "ab"), 3)
  expect_identical(slot(r, 1), bytes(strrep("a", 17)))
  expect_identical(slot(r, 2), bytes("ab"))
  expect_identical(slot(r, 3), bytes("", 18, utf8ToInt("x")))  # untouched
  r <- st("xyz", 3, single = TRUE)
  for (i in 1:3)
    expect_identical(slot(r, i), as.raw(c(utf8ToInt(substr("xyz", i, i)), 0L, rep(120L, 16))))
  expect_identical(err_text(st(c("a", "b", "c"), 2)),
                   "number of variable names exceeds 2. Take abbreviations?")
  expect_identical(err_text(st(1:5, 3)),
                   "number of variable names exceeds 3. Take abbreviations?")
  expect_identical(err_text(st("abcd", 3, single = TRUE)),
                   "number of variable names exceeds 3. Take abbreviations?")
  for (v in list(NULL, 1:2, list("a")))
    expect_identical(err_text(st(v, 3)), NOTCHR, info = deparse(v))
  expect_identical(st(character(0), 1), bytes("", 18, utf8ToInt("x")))
})

test_that("Match finds a word by prefix; an exact match wins", {
  for (slots in c(FALSE, TRUE)) {
    m <- function(w, l) kt("kt_match", w, l, slots)
    mmm <- c("mean", "median", "mode")
    expect_identical(vapply(c("mean", "med", "me", "x", "mo", "modes"), m, 0L, mmm),
                     c(mean = 0L, med = 1L, me = -2L, x = -1L, mo = 2L, modes = -1L))
    expect_identical(m("ab", c("ab", "abc")), 0L)
    expect_identical(m("ab", c("abc", "ab")), 1L)
    expect_identical(m("ab", c("abc", "ab", "ab")), 1L)
    expect_identical(m("", "a"), 0L)
    expect_identical(m("", c("a", "b")), -2L)
    expect_identical(m("", c("a", "")), 1L)
    expect_identical(m("a", character(0)), -1L)
  }
  # slots hold 17 characters: a longer word cannot match them
  long <- strrep("q", 20)
  expect_identical(kt("kt_match", strrep("q", 17), long, TRUE), 0L)
  expect_identical(kt("kt_match", strrep("q", 18), long, TRUE), -1L)
  expect_identical(kt("kt_match", strrep("q", 18), long, FALSE), 0L)
})

test_that("GetName turns words into positions, with defaults", {
  gn <- function(x, list = c("a1", "b1"), def = 0L, end = 1L, cap = 3L, form = 8L)
    kt("kt_getname", x, list, as.integer(def), as.integer(end), as.integer(cap),
       as.integer(form), "x")
  expect_identical(gn(NULL), c(0L, 1L, 1L, -99L))
  expect_identical(gn("b"), c(1L, 1L, 1L, -99L))
  expect_identical(gn(c("b", "a")), c(1L, 0L, 1L, -99L))
  expect_identical(gn(c("b", "")), c(0L, 1L, 1L, -99L))
  expect_identical(gn(c("a", " ")), c(0L, 1L, 1L, -99L))
  expect_identical(gn(character(0), def = -1L), c(1L, 1L, 1L, -99L))
  expect_identical(gn(NULL, cap = 0L), -99L)  # no room: nothing written
  possible <- "Possible values are: 'a1', and 'b1'."
  errs <- list(
    list("z", 0L, paste("'x': unknown value 'z'.", possible)),
    list(c("a", "zz"), 0L, paste("'x': unknown value 'zz'.", possible)),
    list(NA_character_, 0L, paste("'x': unknown value 'NA'.", possible)),
    list(c("a", "b", "a", "b"), 0L, "option 'x' is too long. Maximum length is 3."),
    list(NULL, -1L, "'x': no value given."),
    list("", -1L, "'x': no value given."),
    list(3, 0L, paste("'x': unknown value '3'.", possible)),
    list(2.5, 0L, paste("'x': unknown value '2.5'.", possible)),
    list(TRUE, 0L, paste("'x': unknown value 'TRUE'.", possible)),
    list(list(), 0L, paste("'x': unknown value 'list(0)'.", possible)))
  for (e in errs)
    expect_identical(err_text(gn(e[[1]], def = e[[2]])), e[[3]], info = deparse(e))
  expect_identical(err_text(gn("z", list = "a")),
                   "'x': unknown value 'z'. Possible values are: and 'a'.")
  expect_identical(err_text(gn("z", list = character(0))),
                   "'x': unknown value 'z'. Possible values are: none.")
  expect_identical(gn(NULL, list = character(0)), c(0L, 1L, 1L, -99L))
  # the short forms
  expect_identical(gn(NULL, def = 1L, form = 5L), 1L)
  expect_identical(gn("a", def = 1L, form = 5L), 0L)
  expect_identical(err_text(gn(c("a", "b"), form = 5L)),
                   "option 'x' is too long. Maximum length is 1.")
  expect_identical(gn("b", form = 4L), 1L)
  for (v in list(NULL, "", " "))
    expect_identical(err_text(gn(v, form = 4L)), "'x': no value given.")
})

test_that("the list of possible values stays inside its buffer", {
  words <- sprintf("%s%03d", strrep("w", 57), 1:100)  # each cut to 50 in the text
  msg <- err_text(kt("kt_getname", "z", words, 0L, 0L, 1L, 8L, "x"))
  expect_lt(nchar(msg), 1000)
  expect_true(startsWith(msg, sprintf("'x': unknown value 'z'. Possible values are: '%s',",
                                      strrep("w", 50))))
  expect_true(endsWith(msg, sprintf("', ... and '%s'.", strrep("w", 50))))
  # a list that fits is given whole
  few <- sprintf("%s%02d", strrep("v", 40), 1:10)
  msg <- err_text(kt("kt_getname", "z", few, 0L, 0L, 1L, 8L, "x"))
  expect_identical(msg, paste0("'x': unknown value 'z'. Possible values are:",
                               paste0(" '", few[-10], "',", collapse = ""),
                               " and '", few[10], "'."))
})

test_that("strcopyN copies at most size - 1 characters and always terminates", {
  sc <- function(s, size) kt("kt_strcopyN", s, as.integer(size))
  guard <- as.raw(rep(120L, 4))
  long <- strrep("b", 300)
  expect_identical(sc(long, 255), c(bytes(strrep("b", 254), 1), guard))
  expect_identical(sc("ab", 5), c(bytes("ab", 3), guard))
  expect_identical(sc("ab", 1), c(as.raw(0L), guard))
  expect_identical(sc("ab", 0), guard)
})
