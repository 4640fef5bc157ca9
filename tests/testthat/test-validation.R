# Every call that would read or write outside R's vectors is refused before
# anything is written, with an error naming the argument.
test_that("bad sizes, ranges and types are refused and write nothing", {
  base <- function() step_args(U = c(1, 2, 3, 4), Ic = 0, m = 2, k = 2,
                               W = matrix(0.5, 2, 2), Rec = c(0L, 3L))
  cases <- list(
    list(function(a) { a$U <- 1:4; a }, "argument 1 ('U') of 'morvelan': must be a double vector, not of type 'integer'"),
    list(function(a) { a$U <- c(1, 2, 3); a }, "argument 1 ('U') of 'morvelan': must have m*k = 4 elements, not 3"),
    list(function(a) { a$Ic <- 0; a }, "argument 2 ('Ic') of 'morvelan': must have m*k = 4 elements, not 1"),
    list(function(a) { a$W <- matrix(0.5, 3, 3); a }, "argument 3 ('W') of 'morvelan': as a dense matrix must be m x m = 2 x 2, not 3 x 3"),
    list(function(a) { a$W <- matrix(1L, 2, 2); a }, "as a dense matrix must be of type double, not 'integer'"),
    list(function(a) { a$W <- c(1, 2); a }, "argument 3 ('W') of 'morvelan': must be of length 0, a double matrix, or a list"),
    list(function(a) { a$W <- list(list(0L, 2L), c(1, 1)); a }, "row number 2 in index vector 2 lies outside 0 ... m - 1 = 1"),
    list(function(a) { a$W <- list(list(0L, -1L), c(1, 1)); a }, "row number -1 in index vector 2"),
    list(function(a) { a$W <- list(list(0L, 1L), 1); a }, "element 2 must hold at least 2 weights"),
    list(function(a) { a$W <- list(list(0L), c(1, 1)); a }, "element 1 must be a list of m = 2 integer vectors"),
    list(function(a) { a$W <- list(list(0, 1), c(1, 1)); a }, "index vector 1 must be integer, not of type 'double'"),
    list(function(a) { a$W <- list(matrix(c(0L, 5L), 1), c(1, 1)); a }, "row number 5 at position 2 of the index matrix"),
    list(function(a) { a$W <- list(matrix(0L, 2, 1), c(1, 1)); a }, "must have at least m = 2 columns, not 1"),
    list(function(a) { a$W <- list(matrix(0L, 2, 2), c(1, 1)); a }, "element 2 must hold at least e*m = 4 weights, not 2"),
    list(function(a) { a$W <- list(matrix(0L, 1, 2), 1:2); a }, "element 2 (the weights) must be a double vector, not of type 'integer'"),
    list(function(a) { a$Nb <- numeric(5); a }, "argument 4 ('Nb')"),
    list(function(a) { a$G <- numeric(0); a }, "argument 5 ('G') of 'morvelan': must have at least 1 element"),
    list(function(a) { a$Anc <- numeric(3); a }, "argument 6 ('Anc') of 'morvelan': must have at least t*m*k = 4 elements, not 3"),
    list(function(a) { a$t <- 3L; a }, "argument 7 ('t') of 'morvelan': must satisfy 1 <= t < Nt = 3, not 3"),
    list(function(a) { a$t <- 0L; a }, "must satisfy 1 <= t < Nt = 3, not 0"),
    list(function(a) { a$t <- 1; a }, "argument 7 ('t') of 'morvelan': must be an integer vector, not of type 'double'"),
    list(function(a) { a$Ra <- 0.5; a }, "argument 10 ('Ra') of 'morvelan': must have at least 2 elements"),
    list(function(a) { a$V <- numeric(0); a }, "argument 13 ('V')"),
    list(function(a) { a$checkNA <- 0L; a }, "argument 14 ('checkNA') of 'morvelan': must be a logical vector"),
    list(function(a) { a$Cnt <- matrix(0L, 2, 3); a }, "argument 15 ('Cnt') of 'morvelan': must be an Nt x k = 3 x 2 matrix"),
    list(function(a) { a$Nt <- NA_integer_; a }, "argument 16 ('Nt') of 'morvelan': must be at least 2"),
    list(function(a) { a$Tot <- integer(1); a }, "argument 17 ('Tot') of 'morvelan': must have k = 2 elements, not 1"),
    list(function(a) { a$Rec <- c(0L, 4L); a }, "argument 18 ('Rec') of 'morvelan': element 2 is 4; positions must lie in 0 ... m*k - 1 = 3"),
    list(function(a) { a$Rec <- c(NA, 1L); a }, "element 1 is NA"),
    list(function(a) { a$RecU0 <- matrix(0, 3, 1); a }, "argument 19 ('RecU0') of 'morvelan': must be an Nt x length(Rec) = 3 x 2 matrix"),
    list(function(a) { a$RecAncSum <- matrix(0, 6, 1); a }, "argument 24 ('RecAncSum')"),
    list(function(a) { a$RecS <- matrix(0L, 3, 3); a }, "argument 25 ('RecS') of 'morvelan': must be an Nt x m = 3 x 2 matrix"),
    list(function(a) { a$V <- a$Nb; a }, "argument 4 ('Nb') of 'morvelan': shares its memory with argument 13 ('V')"),
    list(function(a) { a$Ic <- a$U; a }, "argument 1 ('U') of 'morvelan': shares its memory with argument 2 ('Ic')"),
    list(function(a) { a$RecU <- a$RecU0; a }, "argument 19 ('RecU0') of 'morvelan': shares its memory with argument 20 ('RecU')"),
    list(function(a) { a$Threads <- 0L; a }, "argument 26 ('Threads') of 'morvelan': must be at least 1, not 0"),
    list(function(a) { a$Threads <- NA_integer_; a }, "argument 26 ('Threads') of 'morvelan': must be at least 1, not NA")
  )
  for (cs in cases) {
    a <- cs[[1]](base())
    before <- fresh(a)
    err <- tryCatch({ step(a); NULL }, error = function(e) conditionMessage(e))
    expect_false(is.null(err), info = cs[[2]])
    # located errors begin with one blank
    expect_match(err, "^ argument", info = cs[[2]])
    expect_true(grepl(cs[[2]], err, fixed = TRUE),
                info = paste0("expected: ", cs[[2]], "\n     got: ", err))
    expect_identical(a, before, info = cs[[2]])
  }
})
