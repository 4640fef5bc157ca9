# Every call that would read or write outside R's vectors is refused before
# anything is written, with an error naming the argument.
test_that("bad sizes, ranges and types are refused and write nothing", {
  base <- function() step_args(U = c(1, 2, 3, 4), Ic = 0, m = 2, k = 2,
                               W = matrix(0.5, 2, 2), Rec = c(0L, 3L))
  cases <- list(
    list(function(a) { a$U <- 1:4; a },
         "argument 1 ('U') of 'morvelan': must be a double vector, not of type 'integer'"),
    list(function(a) { a$U <- c(1, 2, 3); a },
         "argument 1 ('U') of 'morvelan': must have m*k = 4 elements, not 3"),
    list(function(a) { a$Ic <- 0; a },
         "argument 2 ('Ic') of 'morvelan': must have m*k = 4 elements, not 1"),
    list(function(a) { a$W <- matrix(0.5, 3, 3); a },
         "argument 3 ('W') of 'morvelan': as a dense matrix must be m x m = 2 x 2, not 3 x 3"),
    list(function(a) { a$W <- matrix(1L, 2, 2); a },
         "argument 3 ('W') of 'morvelan': as a dense matrix must be of type double, not 'integer'"),
    list(function(a) { a$W <- c(1, 2); a },
         "argument 3 ('W') of 'morvelan': must be of length 0, a double matrix, or a list of an index part and a weight vector"),
    list(function(a) { a$W <- list(list(0L, 2L), c(1, 1)); a },
         "argument 3 ('W') of 'morvelan': row number 2 in index vector 2 lies outside 0 ... m - 1 = 1"),
    list(function(a) { a$W <- list(list(0L, -1L), c(1, 1)); a },
         "argument 3 ('W') of 'morvelan': row number -1 in index vector 2 lies outside 0 ... m - 1 = 1"),
    list(function(a) { a$W <- list(list(0L, 1L), 1); a },
         "argument 3 ('W') of 'morvelan': element 2 must hold at least 2 weights (one per row number), not 1"),
    list(function(a) { a$W <- list(list(0L), c(1, 1)); a },
         "argument 3 ('W') of 'morvelan': element 1 must be a list of m = 2 integer vectors"),
    list(function(a) { a$W <- list(list(0, 1), c(1, 1)); a },
         "argument 3 ('W') of 'morvelan': index vector 1 must be integer, not of type 'double'"),
    list(function(a) { a$W <- list(matrix(c(0L, 5L), 1), c(1, 1)); a },
         "argument 3 ('W') of 'morvelan': row number 5 at position 2 of the index matrix lies outside 0 ... m - 1 = 1"),
    list(function(a) { a$W <- list(matrix(0L, 2, 1), c(1, 1)); a },
         "argument 3 ('W') of 'morvelan': element 1 (the index matrix) must have at least m = 2 columns, not 1"),
    list(function(a) { a$W <- list(matrix(0L, 2, 2), c(1, 1)); a },
         "argument 3 ('W') of 'morvelan': element 2 must hold at least e*m = 4 weights, not 2"),
    list(function(a) { a$W <- list(matrix(0L, 1, 2), 1:2); a },
         "argument 3 ('W') of 'morvelan': element 2 (the weights) must be a double vector, not of type 'integer'"),
    list(function(a) { a$Nb <- numeric(5); a },
         "argument 4 ('Nb') of 'morvelan': must have m*k = 4 elements, not 5"),
    list(function(a) { a$G <- numeric(0); a },
         "argument 5 ('G') of 'morvelan': must have at least 1 element"),
    list(function(a) { a$Anc <- numeric(3); a },
         "argument 6 ('Anc') of 'morvelan': must have at least t*m*k = 4 elements, not 3"),
    list(function(a) { a$t <- 3L; a },
         "argument 7 ('t') of 'morvelan': must satisfy 1 <= t < Nt = 3, not 3"),
    list(function(a) { a$t <- 0L; a },
         "argument 7 ('t') of 'morvelan': must satisfy 1 <= t < Nt = 3, not 0"),
    list(function(a) { a$t <- 1; a },
         "argument 7 ('t') of 'morvelan': must be an integer vector, not of type 'double'"),
    list(function(a) { a$Ra <- 0.5; a },
         "argument 10 ('Ra') of 'morvelan': must have at least 2 elements"),
    list(function(a) { a$V <- numeric(0); a },
         "argument 13 ('V') of 'morvelan': must have m*k = 4 elements, not 0"),
    list(function(a) { a$checkNA <- 0L; a },
         "argument 14 ('checkNA') of 'morvelan': must be a logical vector, not of type 'integer'"),
    list(function(a) { a$Cnt <- matrix(0L, 2, 3); a },
         "argument 15 ('Cnt') of 'morvelan': must be an Nt x k = 3 x 2 matrix (Nt = Nt[1]), not of length 6 with 2 rows"),
    list(function(a) { a$Nt <- NA_integer_; a },
         "argument 16 ('Nt') of 'morvelan': must be at least 2 (rows 0 to Nt - 1), not NA"),
    list(function(a) { a$Tot <- integer(1); a },
         "argument 17 ('Tot') of 'morvelan': must have k = 2 elements, not 1"),
    list(function(a) { a$Rec <- c(0L, 4L); a },
         "argument 18 ('Rec') of 'morvelan': element 2 is 4; positions must lie in 0 ... m*k - 1 = 3"),
    list(function(a) { a$Rec <- c(NA, 1L); a },
         "argument 18 ('Rec') of 'morvelan': element 1 is NA; positions must lie in 0 ... m*k - 1 = 3"),
    list(function(a) { a$RecU0 <- matrix(0, 3, 1); a },
         "argument 19 ('RecU0') of 'morvelan': must be an Nt x length(Rec) = 3 x 2 matrix (Nt = Nt[1]), not of length 3 with 3 rows"),
    list(function(a) { a$RecAncSum <- matrix(0, 6, 1); a },
         "argument 24 ('RecAncSum') of 'morvelan': must be an Nt x length(Rec) = 3 x 2 matrix (Nt = Nt[1]), not of length 6 with 6 rows"),
    list(function(a) { a$RecS <- matrix(0L, 3, 3); a },
         "argument 25 ('RecS') of 'morvelan': must be an Nt x m = 3 x 2 matrix (Nt = Nt[1]), not of length 9 with 3 rows"),
    list(function(a) { a$V <- a$Nb; a },
         "argument 4 ('Nb') of 'morvelan': shares its memory with argument 13 ('V'); the step writes into it, so it needs a vector of its own"),
    list(function(a) { a$Ic <- a$U; a },
         "argument 1 ('U') of 'morvelan': shares its memory with argument 2 ('Ic'); the step writes into it, so it needs a vector of its own"),
    list(function(a) { a$RecU <- a$RecU0; a },
         "argument 19 ('RecU0') of 'morvelan': shares its memory with argument 20 ('RecU'); the step writes into it, so it needs a vector of its own"),
    # nor with the vectors inside the weight list
    list(function(a) { a$W <- list(list(0L, 1L), a$Nb); a },
         "argument 4 ('Nb') of 'morvelan': shares its memory with element 2 (the weights) of argument 3 ('W'); the step writes into it, so it needs a vector of its own"),
    list(function(a) { a$W <- list(list(a$Tot, 1L), c(1, 1, 1)); a },
         "argument 17 ('Tot') of 'morvelan': shares its memory with index vector 1 of argument 3 ('W'); the step writes into it, so it needs a vector of its own"),
    # a later index vector, and the first written vector in the call's
    # order where two are met
    list(function(a) { a$W <- list(list(0L, a$Tot), c(1, 1, 1)); a },
         "argument 17 ('Tot') of 'morvelan': shares its memory with index vector 2 of argument 3 ('W'); the step writes into it, so it needs a vector of its own"),
    list(function(a) { a$W <- list(list(a$Tot, a$S), rep(1, 6)); a },
         "argument 9 ('S') of 'morvelan': shares its memory with index vector 2 of argument 3 ('W'); the step writes into it, so it needs a vector of its own"),
    list(function(a) { a$W <- list(a$RecS, rep(1, 6)); a },
         "argument 25 ('RecS') of 'morvelan': shares its memory with element 1 (the index matrix) of argument 3 ('W'); the step writes into it, so it needs a vector of its own"),
    list(function(a) { a$Threads <- 0L; a },
         "argument 26 ('Threads') of 'morvelan': must be at least 1, not 0"),
    list(function(a) { a$Threads <- NA_integer_; a },
         "argument 26 ('Threads') of 'morvelan': must be at least 1, not NA")
  )
  for (cs in cases) {
    a <- cs[[1]](base())
    before <- fresh(a)
    err <- tryCatch({ step(a); NULL }, error = function(e) conditionMessage(e))
    expect_false(is.null(err), info = cs[[2]])
    # a located error: one blank, then the text
    expect_identical(err, paste0(" ", cs[[2]]))
    expect_identical(a, before, info = cs[[2]])
  }
})

# Row numbers are checked several at a time: a bad one is found wherever it
# lies in a long column (first, inside a block, in the tail, last), and the
# message names the first one.
test_that("a row number outside the population is found anywhere in a long column", {
  m <- 12L
  base <- function() step_args(U = seq_len(2 * m) / 10, Ic = 0, m = m, k = 2)
  col <- function(pos, v) { r <- c(0:10, 3L); r[pos] <- v; r }
  for (pos in c(1L, 3L, 6L, 9L, 12L)) for (v in c(m, -1L, NA, .Machine$integer.max, -.Machine$integer.max)) {
    txt <- if (is.na(v)) "NA" else as.character(v)
    a <- base()
    a$W <- list(c(rep(list(0:11), 4), list(col(pos, v)), rep(list(0:11), m - 5)),
                rep(0.1, 12 * m))
    err <- tryCatch({ step(a); NULL }, error = function(e) conditionMessage(e))
    expect_identical(err, sprintf(
      " argument 3 ('W') of 'morvelan': row number %s in index vector 5 lies outside 0 ... m - 1 = 11", txt),
      info = paste(pos, txt))
    a <- base()
    idx <- matrix(0:11, 12, m)
    idx[pos, 3] <- v
    idx[pos + 1L - (pos == 12L), 7] <- v  # a later one is not the one named
    a$W <- list(idx, rep(0.1, 12 * m))
    err <- tryCatch({ step(a); NULL }, error = function(e) conditionMessage(e))
    expect_identical(err, sprintf(
      " argument 3 ('W') of 'morvelan': row number %s at position %d of the index matrix lies outside 0 ... m - 1 = 11",
      txt, 24L + pos), info = paste(pos, txt))
  }
  # every row number inside: the step runs
  a <- base()
  a$W <- list(rep(list(c(0L, 11L, 5:9, 1:4)), m), rep(0.1, 11 * m))
  expect_null(step(a))
})
