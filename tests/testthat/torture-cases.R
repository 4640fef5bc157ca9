# The calls that test-gctorture.R makes in a child R, once plainly and once
# under gctorture(TRUE). Each case builds its tiny arguments first (`args`),
# then makes the call (`call`): the arguments are part of the result, since
# the step and the builders of weights write into them.
torture_cases <- function(kt) {
  ns <- asNamespace("morvelan")
  M3 <- function() matrix(c(0, 2, 0, 0, 0, 0, 5, 0, 7), 3)
  tiny_step <- function(W) {
    list(U = c(0.5, -0.5, 1, 0), Ic = c(0.1, 0.2, 0.3, 0.4), W = W, Nb = numeric(4),
         G = 1, Anc = numeric(4), t = 1L, Thr = 0.8, S = matrix(1L, 2, 2),
         Ra = c(0.5, 0.5), Rb = c(0.5, 0.5), Rc = c(0.5, 0.5), V = numeric(4),
         checkNA = TRUE, Cnt = matrix(0L, 2, 2), Nt = 2L, Tot = integer(2), Rec = 1L,
         RecU0 = matrix(0, 2, 1), RecU = matrix(0, 2, 1), RecIc = matrix(0, 2, 1),
         RecNb = matrix(0, 2, 1), RecAnc = matrix(0, 2, 1), RecAncSum = matrix(0, 2, 1),
         RecS = matrix(0L, 2, 2), Threads = 2L)
  }
  # a run of two batches on the vectors of a step with three rows, opened,
  # given a next set (its parameters, levels and statuses) that runs one
  # batch of two steps, and closed; a batch past the rows is refused
  tiny_run <- function(W) {
    a <- tiny_step(W)
    a$Nt <- 3L
    a$Anc <- seq(0.1, 0.8, by = 0.1)
    a$Cnt <- matrix(0L, 3, 2)
    for (f in c("RecU0", "RecU", "RecIc", "RecNb", "RecAnc", "RecAncSum")) a[[f]] <- matrix(0, 3, 1)
    a$RecS <- integer(0)
    c(a, list(T1 = 1L, SwStep = rep(NA_integer_, 4), Step0 = 0L, Status = integer(3)))
  }
  run_case <- function(W) list(args = function() tiny_run(W), call = function(a) {
    run <- .Call(ns$C_morvelanOpen, a[setdiff(names(a), c("Anc", "t", "T1", "Step0"))], a$Anc,
                 a$t, a$T1, a$Step0)
    .Call(ns$C_morvelanBatch, run, a$Anc, 1L, 1L, 0L)
    .Call(ns$C_morvelanBatch, run, 0.5, 2L, 2L, 0L)
    .Call(ns$C_morvelanSet, run, 0.9, 0.3, c(0.4, 0.2), c(0.5, 0.3), c(0.5, 0.5),
          c(0.2, 0.4, 0.6, 0.8), c(1L, 0L), 0L)
    .Call(ns$C_morvelanBatch, run, a$Anc, 1L, 2L, 0L)
    v <- tryCatch(.Call(ns$C_morvelanBatch, run, 0.5, 3L, 3L, 0L), error = conditionMessage)
    .Call(ns$C_morvelanClose, run)
    v
  })
  step_case <- function(W) list(args = function() tiny_step(W),
                                call = function(a) do.call(.Call, c(list(ns$C_morvelan), unname(a))))
  check_case <- function(given) list(args = function() {
    a <- ns$.no_args
    a[names(given)] <- given
    a$steps <- 4L
    a
  }, call = function(a) .Call(ns$C_checkArgs, a, c("U0", names(a)[!vapply(a, is.null, TRUE)]), NULL))
  opt <- function(...) {
    v <- list(...)
    list(args = function() v,
         call = function(a) { do.call(Corvenkit::ckoptions, a); Corvenkit::ckoptions()$morvelan })
  }
  k <- function(name, ...) {
    v <- list(...)
    list(args = function() v, call = function(a) do.call(kt, c(list(name), a)))
  }
  list(
    isSparse_counts = list(args = function() list(M3(), 10),
                           call = function(a) .Call(ns$C_isSparse, a[[1]], a[[2]])),
    isSparse_dense = list(args = function() list(M3(), 1),
                          call = function(a) .Call(ns$C_isSparse, a[[1]], a[[2]])),
    isSparse_refused = list(args = function() list(M3(), "x"),
                            call = function(a) .Call(ns$C_isSparse, a[[1]], a[[2]])),
    filled = list(args = function() list(M3(), c(1L, 0L, 2L)),
                  call = function(a) .Call(ns$C_filled, a[[1]], a[[2]])),
    filled_empty = list(args = function() list(matrix(0, 0, 0), integer(0)),
                        call = function(a) .Call(ns$C_filled, a[[1]], a[[2]])),
    filled_wrong_counts = list(args = function() list(M3(), c(1L, 0L, 1L)),
                               call = function(a) .Call(ns$C_filled, a[[1]], a[[2]])),
    goldenberg_random = list(
      args = function() { set.seed(3); list(c(1, 0.5), matrix(0.5, 3, 3), matrix(0, 3, 3), 2) },
      call = function(a) .Call(ns$C_GoldenbergDistance, a[[1]], a[[2]], a[[3]], a[[4]])),
    step_dense = step_case(matrix(0.1, 2, 2)),
    step_list = step_case(list(list(c(0L, 1L), 1L), c(0.2, 0.3, 0.4))),
    step_refused = step_case(list(list(c(0L, 5L), 1L), c(0.2, 0.3, 0.4))),
    run_list = run_case(list(list(c(0L, 1L), 1L), c(0.2, 0.3, 0.4))),
    run_refused = run_case(list(list(c(0L, 5L), 1L), c(0.2, 0.3, 0.4))),
    # the argument check's named answer, and a refusal with named numbers
    check_answer = check_case(list(U0 = matrix(0, 3, 2), record = cbind(c(1, 3), c(2, 1)),
                                   Ra = c(0.1, 0.2), W = list(list(1L, 0:1, integer(0)), c(0.5, 1, 2)))),
    check_refused = check_case(list(U0 = matrix(0, 3, 2), Anc = array(0, c(3, 3, 4)))),
    read_options = list(args = function() list(), call = function(a) Corvenkit::ckoptions()),
    set_text = opt(screenshot = strrep("s", 300), extension = "tgz"),
    set_numbers = opt(ymax = 1:2, numberSteps = 7, sliderColumn = -1, fit_repetitions = 0),
    set_refused = opt(wait = "never"),
    set_refused_cumfit = opt(cumfit = FALSE),
    Int = k("kt_vector", 0L, 1:3, 3L, NULL),
    Int_too_large = k("kt_vector", 0L, 1:3, 4L, 3L),
    Int_too_small = k("kt_vector", 0L, 1:3, -1L, NULL),
    Logic = k("kt_vector", 1L, c(TRUE, FALSE), 2L, NULL),
    Num = k("kt_vector", 2L, c(1, NA, NaN), 3L, NULL),
    Char = k("kt_vector", 4L, c("a", "b"), 2L, NULL),
    String_slots = k("kt_vector", 5L, as.raw(c(97, rep(0, 17), 98, rep(0, 17))), 2L, 5L),
    Mat = k("kt_matrix", 0L, c(1, 2, 3, 4, 5, 6), 2L, 3L, NULL),
    Mat_t = k("kt_matrix", 1L, c(1, 2, 3, 4, 5, 6), 2L, 3L, NULL),
    MatString = k("kt_matrix", 2L, c("a", "b", "c", "d"), 2L, 2L, NULL),
    MatInt_too_large = k("kt_matrix", 3L, 1:6, 2L, 3L, 5L),
    Array3D = k("kt_array3d", as.double(1:24), 2L, 3L, 4L, NULL),
    Array3D_too_large = k("kt_array3d", as.double(1:24), 2L, 3L, 4L, 23L),
    TooSmall = k("kt_toosmall"),
    TooLarge = k("kt_toolarge", c(5L, 6L)),
    String_text = k("kt_string1", "abc"),
    String_codes = k("kt_stringcodes", c(2L, 0L, -1L, 1L), c("a", "b", "c"), 4L, -1L),
    ExtendedInteger = k("kt_extint", 2.9),
    ExtendedBooleanUsr = k("kt_extbool", NA_integer_),
    Real_refused = k("kt_real", NULL, 0L, "x"),
    Integer_refused = k("kt_integer", 2.5, 0L, FALSE, "x"),
    Logical_refused = k("kt_logical", "a", 0L, "x"),
    UsrBool_refused = k("kt_usrbool", 2, 0L, FALSE, "x"),
    PositiveInteger_warns = k("kt_sign", 3L, 0, "x"),
    Integer2_refused = k("kt_integer2", c(1, 3, 4), "x"),
    String_refused = k("kt_string", c("a", "b", "c"), 2L, FALSE, "x"),
    GetName_unknown = k("kt_getname", "zz", c("alpha", "beta", "gamma"), 0L, 0L, 3L, 8L, "x"),
    GetName_not_text = k("kt_getname", 3.5, c("alpha", "beta"), 0L, 0L, 3L, 8L, "x"))
}

# Runs every case plainly, then under gctorture (one case after the other, so
# that both see the same options); the value or the error text, the warnings
# and the arguments after the call.
torture_run <- function(cases) {
  one <- function(cs, torture) {
    a <- cs$args()
    warns <- character(0)
    value <- withCallingHandlers(
      tryCatch({
        if (torture) gctorture(TRUE)
        v <- cs$call(a)
        gctorture(FALSE)
        v
      }, error = function(e) {
        gctorture(FALSE)
        paste("error:", conditionMessage(e))
      }),
      warning = function(w) {
        warns <<- c(warns, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(value = value, warnings = warns, args = a)
  }
  lapply(cases, function(cs) list(plain = one(cs, FALSE), torture = one(cs, TRUE)))
}
