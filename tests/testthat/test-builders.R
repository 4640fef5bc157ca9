# The kit's builders of R values, reached through the test library. A NULL
# source is a null pointer; a NULL max calls the form without a limit.
bv <- function(which, v, n = length(v), max = NULL)
  kt("kt_vector", as.integer(which), v, as.integer(n), if (!is.null(max)) as.integer(max))
bm <- function(which, v, row, col, max = NULL)
  kt("kt_matrix", as.integer(which), v, as.integer(row), as.integer(col),
     if (!is.null(max)) as.integer(max))

too_large <- function(...) list(size = c(...), msg = "too many elements - increase max.elements")
TOO_SMALL <- "value has not been initialized"

# 18-byte slots holding the given texts (zero-padded, or cut to 18 unterminated)
slots <- function(...) {
  as.raw(unlist(lapply(c(...), function(s) {
    b <- utf8ToInt(s)[seq_len(min(nchar(s), 18))]
    c(b, rep(0L, 18 - length(b)))
  })))
}

test_that("the vector builders copy, and give substitutes for null, over and negative", {
  # builder, source, a copy of it, the empty value for a null source
  kinds <- list(list(0, c(4L, NA, -1L), c(4L, NA, -1L), integer(0)),
                list(1, c(TRUE, FALSE, TRUE), c(TRUE, FALSE, TRUE), list()),
                list(2, c(1.5, NA, NaN, -Inf), c(1.5, NA, NaN, -Inf), numeric(0)),
                list(3, c(0, -0, 1e300), c(0, -0, 1e300), numeric(0)),
                list(4, c("a", "", "bc"), c("a", "", "bc"), character(0)),
                list(5, slots("ab", "", strrep("s", 20)), c("ab", "", strrep("s", 18)),
                     character(0)))
  for (k in kinds) {
    w <- k[[1]]; v <- k[[2]]; n <- length(k[[3]])
    info <- paste("builder", w)
    expect_identical(bv(w, v, n, max = n), k[[3]], info = info)
    expect_identical(bv(w, v, n - 1L, max = n), k[[3]][seq_len(n - 1)], info = info)
    expect_identical(bv(w, v, n, max = n - 1L), too_large(n), info = info)
    expect_identical(bv(w, v, -1L, max = n), TOO_SMALL, info = info)
    expect_identical(bv(w, NULL, -1L, max = n), k[[4]], info = info)
    expect_identical(bv(w, NULL, n, max = 0L), k[[4]], info = info)
    expect_identical(bv(w, v, 0L, max = 0L), k[[3]][0], info = info)
    if (w != 5) {  # the slot form has no form without a limit
      expect_identical(bv(w, v, n), k[[3]], info = info)
      expect_identical(bv(w, v, -1L), TOO_SMALL, info = info)
      expect_identical(bv(w, NULL, n), k[[4]], info = info)
    }
  }
  # NA keeps its bit pattern, apart from NaN
  x <- bv(2, c(NA, NaN), max = 2L)
  expect_true(is.na(x[1]) && !is.nan(x[1]) && is.nan(x[2]))
})

test_that("the matrix builders lay the source out column-major", {
  v <- as.numeric(1:6)
  expect_identical(bm(0, v, 2, 3, max = 6), matrix(v, 2, 3))
  expect_identical(bm(0, v, 2, 3, max = 5), too_large(2L, 3L))
  expect_identical(bm(0, v, 2, 3), matrix(v, 2, 3))
  expect_identical(bm(0, NULL, 2, 3), matrix(numeric(0), 0, 0))
  # Mat_t reads a row-major source
  expect_identical(bm(1, v, 2, 3), rbind(c(1, 2, 3), c(4, 5, 6)))
  expect_identical(bm(1, v, 3, 2, max = 6), rbind(c(1, 2), c(3, 4), c(5, 6)))
  expect_identical(bm(1, v, 3, 2, max = 5), too_large(3L, 2L))
  expect_identical(bm(1, NULL, 3, 2), matrix(numeric(0), 0, 0))
  expect_identical(bm(2, letters[1:6], 3, 2), matrix(letters[1:6], 3, 2))
  expect_identical(bm(2, letters[1:6], 3, 2, max = 2), too_large(3L, 2L))
  expect_identical(bm(2, NULL, 3, 2), matrix(character(0), 0, 0))
  expect_identical(bm(3, 1:6, 1, 6, max = 6), matrix(1:6, 1, 6))
  expect_identical(bm(3, 1:6, 1, 6, max = 0), too_large(1L, 6L))
  expect_identical(bm(3, NULL, 1, 6), matrix(integer(0), 0, 0))
  expect_identical(bm(0, v, 0, 5), matrix(numeric(0), 0, 5))
  # a count past the int range is over every limit, not wrapped round
  for (w in 0:3)
    expect_identical(bm(w, if (w == 2) "a" else if (w == 3) 1L else 1, 100000, 100000),
                     too_large(100000L, 100000L), info = w)
})

test_that("Array3D puts block b into slice b of a d2 x d3 x d1 array", {
  v <- as.numeric(1:24)  # blocks of 3 x 4 = 12 doubles
  a <- kt("kt_array3d", v, 2L, 3L, 4L, 24L)
  expect_identical(a, array(v, c(3, 4, 2)))
  expect_identical(a[, , 2], matrix(v[13:24], 3, 4))
  expect_identical(kt("kt_array3d", v, 2L, 3L, 4L, 23L), too_large(3L, 4L, 2L))
  expect_identical(kt("kt_array3d", v, 2L, 3L, 4L, NULL), a)
  expect_identical(kt("kt_array3d", NULL, 2L, 3L, 4L, NULL), array(numeric(0), c(0, 0, 0)))
  expect_identical(kt("kt_array3d", numeric(0), 2L, 0L, 4L, NULL), array(numeric(0), c(0, 4, 2)))
  expect_identical(kt("kt_array3d", 1, 2000L, 2000L, 2000L, NULL),
                   too_large(2000L, 2000L, 2000L))
})

test_that("the reports, the texts and the scalar builders", {
  expect_identical(kt("kt_toosmall"), TOO_SMALL)
  expect_identical(kt("kt_toolarge", c(5L, 6L)), too_large(5L, 6L))
  expect_identical(kt("kt_toolarge", integer(0)), too_large(integer(0)))
  expect_identical(kt("kt_string1", "abc"), "abc")
  expect_identical(kt("kt_string1", ""), "")
  expect_identical(kt("kt_string1", NULL), character(0))
  nm <- c("n0", "n1", "n2")
  sc <- function(codes, n = length(codes), end = -1L)
    kt("kt_stringcodes", as.integer(codes), nm, as.integer(n), as.integer(end))
  expect_identical(sc(c(2, 0, -1, 1)), c("n2", "n0"))
  expect_identical(sc(c(2, 0, 1, 1)), c("n2", "n0", "n1", "n1"))
  expect_identical(sc(c(-1, 1)), character(0))
  expect_identical(sc(c(2, 0, 1, 1), n = 2), c("n2", "n0"))
  expect_identical(sc(c(2, 0, 1, 1), end = 1L), c("n2", "n0"))
  expect_identical(sc(c(2, 0), n = 0), character(0))
  expect_identical(sc(c(2, 0), n = -3), character(0))
  expect_identical(kt("kt_stringcodes", NULL, nm, 2L, -1L), character(0))
  ei <- function(x) kt("kt_extint", x)
  expect_identical(vapply(c(2.9, -2.9, 0, 2147483647, -2147483647.5), ei, 0L),
                   c(2L, -2L, 0L, 2147483647L, -2147483647L))
  for (x in c(Inf, -Inf, NaN, NA, 3e10, -2147483648, 2147483648))
    expect_identical(ei(x), NA_integer_, info = x)
  eb <- function(x) kt("kt_extbool", x)
  expect_identical(c(eb(0L), eb(1L), eb(NA_integer_)), c(FALSE, TRUE, NA))
})
