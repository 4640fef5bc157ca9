# Fuzzing of everything R can call in morvelan: the .Call routines, the
# two .C routines, and the options through Corvenkit::ckoptions().
#
# Each call is either made of random R values (NULL, length 0, NA, NaN, +-Inf,
# -0, huge and negative integers, wrong types and shapes, lists of the wrong
# shape) or is a valid call with one to three arguments mutated. The calls run
# in a child R, so that a crash is seen. What must hold:
#  - R survives every call;
#  - a refused call ends with an R error and has written nothing into its
#    arguments (the step's "U or Ic has become NA." writes the step by design,
#    and only the step);
#  - a call that succeeds leaves its read-only arguments as they were, and
#    isSparse() and filled() give what an R reference gives;
#  - an option whose setting fails keeps its value; a setting changes no
#    other option, nor the type or length of any.
#
#   Rscript fuzz.R [--seed=N] [--count=N] [--time=SECONDS]
#       runs the calls in a child R and reports; exit status 1 on a fault.
#   Rscript fuzz.R --replay=I [--seed=N]
#       prints call I of that seed and makes it (in this process).
# Defaults: MORVELAN_FUZZ_SEED (1), MORVELAN_FUZZ_COUNT (1e9),
# MORVELAN_FUZZ_TIME (10 seconds). The calls are counted; each call has a
# seed of its own, so that any call can be made again.

# ---- random values ------------------------------------------------------------

INT_MAX <- .Machine$integer.max

pick <- function(x) x[[sample.int(length(x), 1L)]]
chance <- function(p) runif(1) < p

# Doubles with the special values mixed in.
special_dbl <- c(NA, NaN, Inf, -Inf, -0, 0, 1, -1, 0.5, 1e308, -1e308,
                 5e-324, 2147483647, 2147483648, -2147483648, -2147483649, 1e10)
special_int <- c(NA, -1L, 0L, 1L, 2L, INT_MAX, -INT_MAX)

rand_dbl <- function(n) {
  x <- rnorm(n)
  if (n > 0 && chance(0.3)) {
    at <- sample.int(n, sample.int(min(n, 3L), 1L))
    x[at] <- sample(special_dbl, length(at), TRUE)
  }
  x
}

# Random values of every kind R has; each generator is named, so that a
# report says which one it was.
wild_gen <- list(
  null = function() NULL,
  dbl0 = function() numeric(0), int0 = function() integer(0),
  lgl0 = function() logical(0), chr0 = function() character(0),
  list0 = function() list(),
  na = function() NA, na_int = function() NA_integer_,
  na_real = function() NA_real_, nan = function() NaN,
  inf = function() Inf, ninf = function() -Inf, nzero = function() -0,
  zero = function() 0, one = function() 1, minus1 = function() -1,
  one_int = function() 1L, zero_int = function() 0L, minus1_int = function() -1L,
  int_max = function() INT_MAX, int_min = function() -INT_MAX,
  huge_dbl = function() 2^31, big_dbl = function() 1e308,
  tiny_dbl = function() 5e-324, true = function() TRUE, false = function() FALSE,
  ints = function() sample(special_int, sample(0:6, 1L), TRUE),
  dbls = function() rand_dbl(sample(0:6, 1L)),
  long_dbl = function() rand_dbl(sample(17:300, 1L)),
  long_int = function() sample(c(special_int, 0:5), sample(17:300, 1L), TRUE),
  lgls = function() sample(c(NA, TRUE, FALSE), sample(0:5, 1L), TRUE),
  chr = function() "a", chr_empty = function() "", chr_na = function() NA_character_,
  chr_long = function() strrep("x", 300), chr_fmt = function() "%s%n%d%%s",
  chr_utf8 = function() "\u00e9\u4e2d", chrs = function() c("a", "", NA),
  cplx = function() complex(real = 1, imaginary = -1), raw = function() as.raw(0:3),
  list1 = function() list(1), list_null = function() list(NULL),
  list_nested = function() list(list()), list3 = function() list(1, 2, 3),
  list_idx_dbl = function() list(list(0), 1),
  list_idx_chr = function() list(list("a"), 1),
  list_mat = function() list(matrix(0L, 1, 1), 1),
  list_mat_dbl = function() list(matrix(0, 1, 1), 1),
  list_empty2 = function() list(integer(0), numeric(0)),
  list_null2 = function() list(NULL, NULL),
  list_of_lists = function() list(list(NULL, 1L), c(1, 2)),
  mat00 = function() matrix(numeric(0), 0, 0),
  mat03 = function() matrix(numeric(0), 0, 3), mat30 = function() matrix(numeric(0), 3, 0),
  mat11 = function() matrix(rand_dbl(1), 1, 1), mat_int = function() matrix(1:4, 2),
  mat23 = function() matrix(rand_dbl(6), 2), mat32 = function() matrix(rand_dbl(6), 3),
  mat_lgl = function() matrix(TRUE, 2, 2), mat_chr = function() matrix("a", 2, 2),
  mat_list = function() matrix(list(1, 2, 3, 4), 2),
  mat_big = function() { n <- sample(5:25, 1L); matrix(rand_dbl(n * n), n) },
  arr222 = function() array(rand_dbl(8), c(2, 2, 2)),
  arr212 = function() array(1L, c(2, 1, 2)), arr1 = function() array(1, 3),
  factor = function() factor(c("a", "b")), df = function() data.frame(x = 1:2, y = 3:4),
  symbol = function() as.name("x"), call = function() quote(f(x)),
  closure = function() function(x) x, builtin = function() sum,
  env = function() new.env(), pairlist = function() pairlist(1, 2),
  expression = function() expression(1), seq_int = function() seq_len(sample(0:40, 1L)),
  seq_dbl = function() seq(0, 1, length.out = sample(2:30, 1L)),
  named = function() c(a = 1, b = 2), classed = function() structure(1:3, class = "foo"))

wild <- function() {
  g <- sample.int(length(wild_gen), 1L)
  list(value = wild_gen[[g]](), what = names(wild_gen)[g])
}

# Integers near the sizes of the call (off by one and the like).
near_values <- function(near) {
  near <- near[is.finite(near)]
  unique(c(near, near - 1, near + 1, -1, 0))
}

# One mutation of a valid value x; `near` holds the sizes of the call. A
# mutation that does not apply to x gives a random value instead.
mutate <- function(x, near) {
  tryCatch(suppressWarnings(mutate1(x, near)), error = function(e) {
    w <- wild()
    list(value = w$value, what = paste("wild", w$what))
  })
}

mutate1 <- function(x, near) {
  # sizes and positions off by one are the likeliest faults: weighted up
  kinds <- c(wild = 2, type = 1, shorter = 2, longer = 1, empty = 1, element = 4,
             dim = 1, wrap = 0.5, altrep = 0.5, attr = 0.5)
  if (is.list(x) && length(x) > 0L) kinds <- c(kinds, inner = 4)
  kind <- names(kinds)[sample.int(length(kinds), 1L, prob = kinds)]
  len <- length(x)
  switch(kind,
    wild = { w <- wild(); list(value = w$value, what = paste("wild", w$what)) },
    type = {
      to <- pick(c("integer", "double", "logical", "character", "complex", "list"))
      v <- if (is.list(x) && to != "list") x else {
        d <- dim(x)
        v <- tryCatch(suppressWarnings(as.vector(x, to)), error = function(e) x)
        if (!is.null(d) && length(v) == prod(d)) dim(v) <- d
        v
      }
      list(value = v, what = paste("as", to))
    },
    shorter = {
      if (len == 0L) return(list(value = NULL, what = "NULL for empty"))
      if (is.matrix(x) && chance(0.5) && nrow(x) > 0L)
        return(list(value = x[-nrow(x), , drop = FALSE], what = "one row fewer"))
      list(value = x[-len], what = "one element fewer")
    },
    longer = {
      if (is.matrix(x) && chance(0.5))
        return(list(value = rbind(x, if (nrow(x)) x[1, ] else NA), what = "one row more"))
      list(value = c(x, if (len) x[len] else NA), what = "one element more")
    },
    empty = list(value = x[0], what = "length 0"),
    element = {
      if (len == 0L || is.list(x)) return(mutate(x, near))
      at <- sample.int(len, 1L)
      nv <- near_values(near)
      v <- if (is.integer(x)) {
        if (chance(0.6)) as.integer(pick(nv)) else pick(special_int)
      } else if (is.double(x)) {
        if (chance(0.5)) pick(c(nv, nv + 0.5)) else pick(special_dbl)
      } else NA
      x[at] <- v
      list(value = x, what = sprintf("element %d <- %s", at, format(v)))
    },
    dim = {
      v <- x
      what <- pick(c("none", "column", "row", "transpose", "array3"))
      if (what == "none") dim(v) <- NULL
      else if (what == "column" && len > 0) dim(v) <- c(len, 1L)
      else if (what == "row" && len > 0) dim(v) <- c(1L, len)
      else if (what == "transpose" && is.matrix(v)) v <- t(v)
      else if (what == "array3" && len > 0) dim(v) <- c(len, 1L, 1L)
      list(value = v, what = paste("dim", what))
    },
    wrap = list(value = list(x), what = "wrapped in a list"),
    altrep = {
      if (!is.numeric(x) || len == 0L) return(mutate(x, near))
      from <- pick(c(-2L, -1L, 0L, 1L))
      list(value = seq.int(from, length.out = len), what = sprintf("compact sequence from %d", from))
    },
    attr = {
      v <- x
      what <- pick(c("names", "class", "dim of length 1"))
      if (what == "names" && len > 0 && !is.environment(v)) names(v) <- rep("a", len)
      else if (what == "class") v <- structure(v, class = "foo")
      else if (what == "dim of length 1" && len > 0 && is.atomic(v)) dim(v) <- len
      list(value = v, what = paste("attribute", what))
    },
    inner = {
      i <- sample.int(len, 1L)
      inner <- mutate(x[[i]], near)
      if (is.null(inner$value)) x[i] <- list(NULL) else x[[i]] <- inner$value
      list(value = x, what = sprintf("element %d: %s", i, inner$what))
    })
}

# ---- valid calls ----------------------------------------------------------------

# A valid call: its arguments, the arguments it may write (by position), and
# the sizes its mutations aim at.
size <- function() pick(list(0L, 1L, 2L, 3L, 4L, 5L, 7L, 17L, 20L))

valid_morvelan <- function() {
  m <- size()
  k <- pick(list(0L, 1L, 1L, 2L, 3L, 4L, 5L))
  Nt <- sample(2:4, 1L)
  t <- sample.int(Nt - 1L, 1L)
  n <- m * k
  form <- pick(c("none", "null", "dense", "fixed", "list"))
  if (m == 0L && form == "dense") form <- "none"
  W <- switch(form,
    none = numeric(0), null = NULL,
    dense = matrix(rnorm(m * m, 0, 0.3), m, m),
    fixed = {
      e <- sample(0:3, 1L)
      list(matrix(sample.int(max(m, 1L), e * m, TRUE) - 1L, e, m), rnorm(e * m, 0, 0.3))
    },
    list = {
      lens <- sample(0:3, m, TRUE)
      list(lapply(lens, function(l) sample.int(m, l, TRUE) - 1L), rnorm(sum(lens), 0, 0.3))
    })
  U <- rnorm(n)
  Ic <- rnorm(n)
  if (n > 0 && chance(0.05)) Ic[1] <- -1
  if (n > 0 && chance(0.1)) U[sample.int(n, 1L)] <- pick(list(NA_real_, NaN, Inf))
  S <- matrix(sample(c(0L, 1L, 1L), n, TRUE), m, k)
  # status entries other than 0 and 1 are accepted
  if (n > 0 && chance(0.1)) S[sample.int(n, 1L)] <- pick(special_int)
  Tot <- integer(k)
  if (k > 0 && chance(0.1)) Tot[] <- pick(list(INT_MAX, -INT_MAX, NA_integer_))
  L <- if (n > 0) sample(0:3, 1L) else 0L
  Rec <- sample.int(max(n, 1L), L, TRUE) - 1L
  args <- list(
    U = U, Ic = Ic, W = W, Nb = numeric(n),
    G = pick(list(1, 0.9, NA_real_, Inf)), Anc = rnorm((Nt - 1L) * n),
    t = t, Thr = pick(list(0.5, 1, -Inf, NaN)), S = S,
    Ra = runif(2), Rb = pick(list(runif(2), c(0, 0.5))), Rc = runif(2),
    V = numeric(n), checkNA = chance(0.4), Cnt = matrix(0L, Nt, k),
    Nt = Nt, Tot = Tot, Rec = Rec,
    RecU0 = matrix(0, Nt, L), RecU = matrix(0, Nt, L), RecIc = matrix(0, Nt, L),
    RecNb = matrix(0, Nt, L), RecAnc = matrix(0, Nt, L), RecAncSum = matrix(0, Nt, L),
    RecS = matrix(0L, Nt, m), Threads = pick(list(1L, 2L, 3L, 8L)))
  list(args = args, writes = c(1, 4, 9, 13, 15, 17, 19:25),
       near = c(m, k, n, Nt, t, L, m * m))
}

# A batch: a valid step from t to a last step T1, with switch steps, a step
# number of row 0 and the run's status; the routine takes the run's vectors
# as one named list (written), then Anc, t, T1 and Step0.
valid_morvelanSteps <- function() {
  v <- valid_morvelan()
  a <- v$args
  n <- length(a$U)
  T1 <- if (chance(0.8)) sample(a$t:(a$Nt - 1L), 1L) else pick(list(a$t, a$Nt - 1L))
  # anchors: slices of m*k values, one value, or slices of m shared by the
  # repetitions
  m <- nrow(a$S)
  if (chance(0.2)) a$Anc <- rnorm(1L)
  else if (chance(0.25)) a$Anc <- rnorm(T1 * m)
  if (chance(0.2)) a$RecS <- integer(0)  # no status records
  a <- c(a, list(T1 = as.integer(T1),
                 SwStep = if (chance(0.7)) rep(NA_integer_, n) else sample(special_int, n, TRUE),
                 Step0 = pick(list(0L, 1L, 7L, INT_MAX - T1)), Status = integer(3)))
  own <- c("Anc", "t", "T1", "Step0")
  list(args = c(list(Vectors = a[setdiff(names(a), own)]), a[own]), writes = 1,
       near = c(v$near, T1))
}

# A run opened on the arguments of a batch writes nothing; a batch of the
# run (the first argument: the 5 arguments it is opened on, see
# batch_call()) writes into them.
valid_morvelanOpen <- function() {
  v <- valid_morvelanSteps()
  v$writes <- integer(0)
  v
}

valid_morvelanBatch <- function() {
  v <- valid_morvelanSteps()
  a <- v$args
  list(args = list(Open = a, Anc = a$Anc, t = a$t, T1 = a$T1, Step0 = a$Step0),
       writes = 1, near = v$near)
}

# A run's next set (the first argument: the 5 arguments the run is opened
# on, see set_call()): its parameters, levels and statuses, written into
# the run's vectors, and a batch of it.
valid_morvelanSet <- function() {
  v <- valid_morvelanSteps()
  a <- v$args
  n <- length(a$Vectors$U)
  list(args = list(Open = a, G = runif(1), Thr = runif(1), Ra = runif(2), Rb = runif(2),
                   Rc = runif(2), U0 = if (chance(0.7)) rand_dbl(n) else pick(list(0.5, 1L, TRUE)),
                   S0 = pick(list(1L, 0L, TRUE, sample(0:1, max(n, 1L), TRUE)))),
       writes = 1, near = v$near)
}

distance_matrix <- function(n) {
  D <- as.matrix(stats::dist(matrix(runif(2 * n), n)))
  if (n > 0 && chance(0.2)) D[sample.int(n * n, 1L)] <- pick(list(NaN, NA, Inf, -1))
  D
}

valid_goldenberg <- function() {
  n <- size()
  Par <- if (chance(0.4)) runif(1) else c(runif(1), pick(list(-1, 0, 0.3, 1, NaN)))
  list(args = list(Par = Par, D = distance_matrix(n), W = matrix(0, n, n),
                   Scale = pick(list(1, 2.5, 0, -1))),
       writes = 3, near = c(n, n * n))
}

valid_vardistance <- function() {
  n <- size()
  list(args = list(Par = pick(list(0, 1, 2.5, -1, NaN)), D = distance_matrix(n),
                   W = matrix(0, n, n)),
       writes = 3, near = c(n, n * n))
}

sparse_matrix <- function(n, cols = n) {
  x <- numeric(n * cols)
  if (length(x)) {
    nz <- sample.int(length(x), sample(0:length(x), 1L))
    x[nz] <- sample(c(rnorm(5), NaN, NA, Inf, -Inf, -0), length(nz), TRUE)
  }
  matrix(x, n, cols)
}

valid_issparse <- function() {
  n <- size()
  list(args = list(M = sparse_matrix(n, if (chance(0.1)) n + 1L else n),
                   Threshold = pick(list(0, -0.5, 2.9, 0.2 * n * n, n * n, 1e300, -1e300))),
       writes = integer(0), near = c(n, n * n))
}

valid_filled <- function() {
  n <- size()
  M <- sparse_matrix(n)
  list(args = list(M = M, Counts = nonzero_counts(M, n)),
       writes = integer(0), near = c(n, n * n))
}

valid_c <- function() list(args = list(), writes = integer(0), near = 0)

# Points: a few to a few dozen, in 1 to 3 dimensions, at times all in one
# place or spread far beyond the radius.
points <- function() {
  n <- pick(list(0L, 1L, 2L, 5L, 17L, 40L))
  d <- pick(list(1L, 2L, 2L, 3L))
  spread <- pick(list(0, 1, 1, 1e-8, 1e6, 1e300))
  matrix(runif(n * d) * spread, n, d)
}
radius <- function() pick(list(0.1, 0.3, 1, 2, 1e-9, 1e-300, 1e300))

valid_goldenberg_nb <- function() {
  xy <- points()
  list(args = list(Xy = xy, Radius = radius(), P = pick(list(0, 0.3, 1)),
                   Scale = pick(list(1, 2.5, -1, 1e-300))),
       writes = integer(0), near = dim(xy))
}

valid_var_nb <- function() {
  xy <- points()
  list(args = list(Xy = xy, Rate = pick(list(0, 1, 2.5, 1e300)), Cutoff = radius()),
       writes = integer(0), near = dim(xy))
}

# Rows of one matrix into another: inside both, at their edges, or beyond.
valid_copyrows <- function() {
  c <- pick(list(0L, 1L, 3L))
  nd <- size(); ns <- size()
  type <- pick(list(0, 0L))
  dst <- matrix(type + seq_len(nd * c), nd, c)
  src <- matrix(type - seq_len(ns * c), ns, c)
  len <- sample(0:max(0L, min(nd, ns)), 1L)
  if (chance(0.3)) {  # a batch's matrices in one call: lists of pairs
    np <- sample(1:3, 1L)
    dst <- lapply(seq_len(np), function(q) dst + q)
    src <- lapply(seq_len(np), function(q) src - q)
  }
  list(args = list(Dst = dst, DstRow = sample(0:max(0L, nd - len), 1L),
                   Src = src, SrcRow = sample(0:max(0L, ns - len), 1L), Len = len),
       writes = 1, near = c(nd, ns, len))
}

# A fresh vector: one value, a column or the whole, of numbers or logicals,
# as doubles or integers, with or without dimensions.
valid_fresh <- function() {
  m <- size(); k <- pick(list(1L, 2L, 3L))
  n <- m * k
  x <- switch(pick(list("one", "col", "all")), one = pick(list(0, 1L, TRUE, -2.5, NA)),
              col = if (m > 0L) runif(m) else 0, all = if (n > 0L) sample(0:1, n, TRUE) else 1L)
  list(args = list(X = x, N = pick(list(n, as.double(n))), Integer = pick(list(TRUE, FALSE)),
                   Dim = if (chance(0.5)) c(m, k) else NULL,
                   Threads = pick(list(1L, 1L, 2L, 4L, 0L, NA_integer_))),
       writes = integer(0), near = c(m, k, n))
}

# The list sparse form as sparse_weights() makes it, now and then a little
# off: a row number out of range or NA, a NaN weight, an attribute.
# The list sparse form of m individuals, now and then with a row number
# outside, a weight NA, NaN or Inf, or names.
list_form <- function(m) {
  idx <- lapply(seq_len(m), function(j) sort(sample.int(m, sample(0:min(m, 3L), 1L)) - 1L))
  val <- runif(sum(lengths(idx)))
  if (m > 0L && chance(0.2)) {
    j <- sample.int(m, 1L)
    idx[[j]] <- c(idx[[j]], pick(list(m, -1L, NA_integer_)))
    val <- c(val, 1)
  }
  if (length(val) && chance(0.2)) val[sample.int(length(val), 1L)] <- pick(list(NaN, NA, Inf, -Inf))
  if (chance(0.1)) names(val) <- seq_along(val)
  list(idx, val)
}

# A double vector with at most a few NA or NaN, and a thread count.
valid_firstnan <- function() {
  n <- pick(list(0L, 1L, 5L, 1000L, 70000L, 300000L))
  x <- runif(n)
  if (n > 0L && chance(0.7)) x[sample.int(n, sample(1:3, 1L), TRUE)] <- pick(list(NA, NaN))
  list(args = list(X = x, Threads = pick(list(NULL, 1L, 3L, 15L, 2.5, NA))),
       writes = integer(0), near = n)
}

# The arguments of a run, as a user gives them, in their usual forms, now
# and then with a value that is not finite.
valid_checkargs <- function() {
  m <- pick(list(1L, 2L, 5L, 7L)); k <- pick(list(1L, 2L, 3L)); steps <- pick(list(1L, 3L))
  U0 <- if (k > 1L || chance(0.5)) matrix(rnorm(m * k), m, k) else rnorm(m)
  spoil <- function(x) {
    if (length(x) && chance(0.1)) x[sample.int(length(x), 1L)] <- pick(list(NA, NaN, Inf, -Inf))
    x
  }
  a <- list(U0 = spoil(U0), Ic = spoil(pick(list(0.5, rnorm(m), rnorm(m * k)))),
            G = spoil(pick(list(1, 2L))), threshold = pick(list(0.8, Inf, -Inf, NaN)),
            steps = pick(list(steps, steps, 3e9, 0)),
            Anc = spoil(pick(list(0, matrix(runif(m * steps), m, steps),
                                  array(runif(m * k * steps), c(m, k, steps))))),
            record = pick(list(integer(0), 1L, as.double(m), m + 1, cbind(1, k))),
            Ra = spoil(pick(list(0.1, c(0.2, 0.1)))), Rb = 0.3, Rc = spoil(c(0.1, 0.05)),
            S0 = pick(list(1, TRUE, rep(0:1, length.out = m), 2)),
            k = if (is.matrix(U0) || chance(0.5)) NULL else k, threads = 2L,
            check_na = FALSE, sparse = TRUE, progress = FALSE,
            W = pick(list(NULL, spoil(matrix(runif(m * m), m, m)), list_form(m))), Wdim = NULL)
  list(args = list(A = a, Which = NULL, Sizes = NULL), writes = integer(0),
       near = c(m, k, steps, m * k))
}

# Whether a run with these arguments is sound: every value finite (the
# threshold may be infinite), the sizes agreeing, the statuses 0 or 1, the
# records inside the population, the row numbers inside. A reason, or NULL.
ref_unsound <- function(a, v) {
  finite <- function(x) is.null(x) || all(is.finite(as.double(unlist(x))))
  m <- v[[1L]]; k <- v[[2L]]
  if (!finite(a$U0) || !finite(a$Ic) || !finite(a$G) || !finite(a$Anc) ||
      !finite(a$Ra) || !finite(a$Rb) || !finite(a$Rc) || is.na(a$threshold))
    return("a value that is not finite")
  if (!(length(a$U0) %in% c(m, m * k)) || !(length(a$Ic) %in% c(1L, m, m * k)))
    return("sizes that disagree")
  if (!all(a$S0 %in% c(0, 1))) return("a status other than 0 or 1")
  if (v[[3L]] > .Machine$integer.max - 1L) return("a step count beyond the limit")
  if (length(v[[5L]]) && (any(v[[5L]] > m) || any(v[[6L]] > k))) return("a record outside")
  W <- a$W
  if (is.list(W)) {
    rows <- unlist(W[[1L]])
    if (any(is.na(rows) | rows < 0 | rows >= m) || !finite(W[[2L]]) ||
        length(rows) != length(W[[2L]])) return("weights outside or not finite")
  } else if (is.matrix(W) && (!finite(W) || !identical(dim(W), c(m, m)))) {
    return("a weight matrix not finite or of another size")
  }
  NULL
}

# Final statuses and switch steps of a few individuals.
valid_statusrows <- function() {
  m <- size(); steps <- pick(list(0L, 1L, 5L)); step0 <- pick(list(0L, 3L))
  S <- sample(0:1, m, TRUE)
  # the switched mostly in this run's steps, some before it or at its start
  sw <- ifelse(S == 0L & runif(m) < 0.8, sample.int(step0 + max(steps, 1L) + 1L, m, TRUE), NA_integer_)
  list(args = list(S = S, Sw = as.integer(sw), Steps = steps, Step0 = step0),
       writes = integer(0), near = c(m, steps, step0))
}

valid_granted <- function()
  list(args = list(Wanted = pick(list(1L, 0L, -1L, 3L, 1e9, NA, NaN, 2.5, TRUE))),
       writes = integer(0), near = 1)

ROUTINES <- list(
  morvelan = list(nargs = 26L, valid = valid_morvelan, weight = 6),
  morvelanSteps = list(nargs = 5L, valid = valid_morvelanSteps, weight = 4),
  morvelanOpen = list(nargs = 5L, valid = valid_morvelanOpen, weight = 1),
  morvelanBatch = list(nargs = 5L, valid = valid_morvelanBatch, weight = 2),
  morvelanSet = list(nargs = 8L, valid = valid_morvelanSet, weight = 1),
  GoldenbergDistance = list(nargs = 4L, valid = valid_goldenberg, weight = 2),
  VarDistance = list(nargs = 3L, valid = valid_vardistance, weight = 1),
  isSparse = list(nargs = 2L, valid = valid_issparse, weight = 2),
  filled = list(nargs = 2L, valid = valid_filled, weight = 2),
  GoldenbergNeighbours = list(nargs = 4L, valid = valid_goldenberg_nb, weight = 1),
  VarNeighbours = list(nargs = 3L, valid = valid_var_nb, weight = 1),
  copyRows = list(nargs = 5L, valid = valid_copyrows, weight = 1),
  freshVector = list(nargs = 5L, valid = valid_fresh, weight = 1),
  statusRows = list(nargs = 4L, valid = valid_statusrows, weight = 0.5),
  checkArgs = list(nargs = 3L, valid = valid_checkargs, weight = 1.5),
  firstNaN = list(nargs = 2L, valid = valid_firstnan, weight = 0.5),
  defaultThreads = list(nargs = 0L, valid = valid_c, weight = 0.2),
  grantedThreads = list(nargs = 1L, valid = valid_granted, weight = 0.3),
  attachmorvelan = list(nargs = 0L, valid = valid_c, weight = 0.3, dotC = TRUE),
  detachmorvelan = list(nargs = 0L, valid = valid_c, weight = 0.2, dotC = TRUE))

# ---- references ---------------------------------------------------------------

# The shape as the library reads it: rows and columns of a vector or array.
rows_of <- function(M) if (is.null(dim(M))) length(M) else dim(M)[1]
cols_of <- function(M) if (is.null(dim(M))) 1L else dim(M)[2]

nonzero_counts <- function(M, n) {
  if (n <= 0) return(integer(0))
  x <- matrix(as.vector(M)[seq_len(n * n)], n)
  as.integer(colSums(x != 0 | is.na(x)))
}

ref_issparse <- function(M, thr) {
  n <- rows_of(M)
  if (n <= 0) return(TRUE)
  cnt <- nonzero_counts(M, n)
  t <- trunc(thr[1])
  total <- cumsum(as.double(cnt))
  hit <- which(total >= t)
  if (length(hit)) return(total[hit[1]] == 0)
  if (total[n] == 0) TRUE else cnt
}

ref_filled <- function(M) {
  n <- rows_of(M)
  if (n <= 0) return(list(list(), numeric(0)))
  x <- matrix(as.vector(M)[seq_len(n * n)], n)
  nz <- x != 0 | is.na(x)
  list(lapply(seq_len(n), function(j) which(nz[, j]) - 1L), x[nz])
}

# Compared byte for byte (NaN payloads and -0 included); version 2 expands
# compact sequences, so that reading one does not count as a change.
bytes <- function(x) serialize(x, NULL, version = 2L)
same <- function(a, b) identical(bytes(a), bytes(b))
copy <- function(x) unserialize(serialize(x, NULL))

# ---- one call -------------------------------------------------------------------

STEP_BECAME_NA <- " U or Ic has become NA."
STEP_NA_WRITES <- c(1, 4, 9, 13, 15, 17, 19)  # U, Nb, S, V, Cnt, Tot, RecU0

# Builds call i of the seed: a routine, its arguments and what was done.
make_call <- function(seed, i) {
  set.seed((seed * 1000003 + i) %% 2147483647)
  if (chance(0.12)) return(make_option_call())
  w <- vapply(ROUTINES, `[[`, 0, "weight")
  name <- names(ROUTINES)[sample.int(length(w), 1L, prob = w)]
  r <- ROUTINES[[name]]
  v <- r$valid()
  args <- v$args
  alias <- list()  # pairs (a, b): argument a is the very vector b
  what <- character(0)
  mode <- if (r$nargs == 0L) pick(c("valid", "valid", "arity")) else
    pick(c("valid", "mutated", "mutated", "mutated", "mutated", "random", "arity"))
  if (mode == "mutated") {
    for (q in seq_len(sample(1:3, 1L))) {
      a <- sample.int(r$nargs, 1L)
      alias <- Filter(function(p) !(a %in% p), alias)
      if (chance(0.08)) {  # the same vector in two places (made so in the call)
        b <- sample.int(r$nargs, 1L)
        args[a] <- args[b]
        if (a != b) alias <- c(alias, list(c(a, b)))
        what <- c(what, sprintf("arg %d is arg %d", a, b))
      } else {
        mu <- mutate(args[[a]], v$near)
        if (is.null(mu$value)) args[a] <- list(NULL) else args[[a]] <- mu$value
        what <- c(what, sprintf("arg %d (%s): %s", a, names(args)[a], mu$what))
      }
    }
  } else if (mode == "random") {
    for (a in seq_len(r$nargs)) {
      if (chance(0.5)) {
        w <- wild()
        if (is.null(w$value)) args[a] <- list(NULL) else args[[a]] <- w$value
        what <- c(what, sprintf("arg %d (%s): wild %s", a, names(args)[a], w$what))
      }
    }
  } else if (mode == "arity") {
    if (r$nargs > 0L && chance(0.5)) {
      args <- args[-sample.int(r$nargs, 1L)]
      what <- "one argument fewer"
    } else {
      args <- c(args, list(extra = wild()$value))
      what <- "one argument more"
    }
  }
  list(kind = "routine", name = name, args = args, mode = mode,
       writes = v$writes, alias = alias, dotC = isTRUE(r$dotC),
       what = paste(c(name, mode, what), collapse = "; "))
}

OPTION_NAMES <- c("ymax", "buttons2right", "join_models", "wait", "fontsize",
  "Tstart", "showNindiv", "screenshot", "filename", "startwith", "numberSteps",
  "extension", "sliderColumn", "cumfit", "fit_repetitions", "fit_operators",
  "ratio", "tracefit", "pgtol", "factr", "fit_m", "windows", "max_increasing",
  "simuOnTheFly", "gui")

option_value <- function() {
  if (chance(0.5)) return(wild())
  v <- pick(list(
    pick(list(-3, -1, 0, 1, 2, 3, 7, 8, 20, 2147483647, -2147483647, 2147483646,
              2.5, 1e14, 1e-300)),
    pick(list(-3L, 0L, 1L, 7L, 2147483647L, NA_integer_)),
    pick(list(TRUE, FALSE, NA)),
    pick(list("x", "", strrep("y", 300), "%s %n", NA_character_, c("a", "b"))),
    runif(sample(1:7, 1L)) * 10))
  list(value = v, what = paste(format(v), collapse = " "))
}

make_option_call <- function() {
  # mostly one option; sometimes two at once, or given as a list to splice
  n <- if (chance(0.1)) 2L else 1L
  name <- spelt <- character(n)
  values <- vector("list", n)
  what <- character(n)
  for (q in seq_len(n)) {
    name[q] <- pick(c(OPTION_NAMES, "cores", "printlevel"))
    spelt[q] <- if (chance(0.1)) paste0("morvelan.", name[q]) else if (chance(0.03))
      pick(c("nosuch", "numberSt", "morvelan.nosuch", "")) else name[q]
    v <- option_value()
    if (!is.null(v$value)) values[[q]] <- v$value
    what[q] <- sprintf("%s = %s", spelt[q], v$what)
  }
  splice <- chance(0.1)
  warn <- pick(c(0, 0, 1, 2))
  list(kind = "option", name = name, spelt = spelt, values = values, splice = splice,
       warn = warn, what = sprintf("ckoptions(%s%s), warn = %d", if (splice) "list: " else "",
                                   paste(what, collapse = ", "), warn))
}

# A batch: its first argument, where it is a list of 5 whose first is a
# list (the run's vectors), is the arguments of the run to open first (the
# run then closed, and closed again); anything else is given to
# morvelanBatch as the run.
batch_call <- function(args) {
  if (!length(args) || !is.list(args[[1]]) || length(args[[1]]) != 5L || !is.list(args[[1]][[1]]))
    return(do.call(.Call, c(list(SYMBOLS$morvelanBatch), unname(args))))
  run <- do.call(.Call, c(list(SYMBOLS$morvelanOpen), unname(args[[1]])))
  on.exit({
    .Call(asNamespace("morvelan")$C_morvelanClose, run)
    .Call(asNamespace("morvelan")$C_morvelanClose, run)
  })
  do.call(.Call, c(list(SYMBOLS$morvelanBatch, run), unname(args[-1])))
}

# A run's next set: as batch_call(), the run opened first on its first
# argument (where that is the 5 arguments of an open), then given the set
# and stepped through the open's steps as a batch of the set.
set_call <- function(args) {
  if (!length(args) || !is.list(args[[1]]) || length(args[[1]]) != 5L || !is.list(args[[1]][[1]]))
    return(do.call(.Call, c(list(SYMBOLS$morvelanSet), unname(args))))
  open <- args[[1]]
  run <- do.call(.Call, c(list(SYMBOLS$morvelanOpen), unname(open)))
  on.exit(.Call(asNamespace("morvelan")$C_morvelanClose, run))
  do.call(.Call, c(list(SYMBOLS$morvelanSet, run), unname(args[-1])))
  do.call(.Call, c(list(SYMBOLS$morvelanBatch, run), unname(open[-1])))
}

# Runs the call; returns list(ok, error, warnings, result).
run_routine <- function(cl) {
  warns <- 0L
  res <- withCallingHandlers(
    tryCatch({
      value <- if (cl$dotC) do.call(.C, c(list(cl$name), cl$args, list(PACKAGE = "morvelan")))
        else if (cl$name == "morvelanBatch") batch_call(cl$args)
        else if (cl$name == "morvelanSet") set_call(cl$args)
        else do.call(.Call, c(list(SYMBOLS[[cl$name]]), unname(cl$args)))
      list(ok = TRUE, value = value)
    }, error = function(e) list(ok = FALSE, error = conditionMessage(e))),
    warning = function(w) { warns <<- warns + 1L; invokeRestart("muffleWarning") })
  res$warnings <- warns
  res
}

# Checks one routine call; returns NULL or the text of a fault.
check_routine <- function(cl) {
  if (cl$name == "freshVector" && length(cl$args) >= 2L) {
    # a vector of gigabytes is allocated as asked: too slow to fuzz
    n <- suppressWarnings(tryCatch(as.double(unlist(cl$args[[2]]))[1L], error = function(e) NA))
    if (isTRUE(n > 1e7)) return(list(ok = FALSE))
  }
  args <- lapply(cl$args, copy)  # nothing shared with the fuzzer's own values
  for (p in cl$alias) args[p[1]] <- args[p[2]]
  before <- lapply(args, bytes)
  cl$args <- args
  res <- run_routine(cl)
  after <- lapply(args, bytes)
  changed <- which(!mapply(identical, before, after))
  free <- if (res$ok) cl$writes else if (cl$name == "morvelan" &&
    identical(res$error, STEP_BECAME_NA) && length(args) == 26L) STEP_NA_WRITES else integer(0)
  free <- union(free, unlist(cl$alias))
  bad <- setdiff(changed, free)
  if (length(bad))
    return(sprintf("%s: %s wrote into argument(s) %s", cl$what,
                   if (res$ok) "a successful call" else paste0("a refused call (", res$error, ")"),
                   paste(bad, collapse = ", ")))
  if (res$ok && cl$mode != "arity" && length(args) == 2L) {
    M <- args[[1]]
    if (is.double(M) && length(dim(M)) == 2L && cl$name %in% c("isSparse", "filled")) {
      want <- if (cl$name == "isSparse") ref_issparse(M, args[[2]]) else ref_filled(M)
      if (!same(unname(res$value), want))
        return(sprintf("%s: result differs from the reference", cl$what))
    }
  }
  if (res$ok && cl$mode == "valid" && cl$name == "freshVector") {
    a <- args
    want <- vector(if (isTRUE(a[[3]])) "integer" else "double", a[[2]])
    if (length(want)) want[] <- if (isTRUE(a[[3]])) as.integer(a[[1]]) else as.double(a[[1]])
    if (!is.null(a[[4]])) dim(want) <- a[[4]]
    if (!same(res$value, want))
      return(sprintf("%s: fresh vector differs from the reference", cl$what))
  }
  if (res$ok && cl$mode == "valid" && cl$name == "statusRows") {
    a <- args
    step <- a[[4]] + seq_len(a[[3]])
    want <- vapply(seq_along(a[[1]]), function(i)
      as.integer(if (is.na(a[[2]][i])) rep(a[[1]][i] != 0L, a[[3]]) else step < a[[2]][i]),
      integer(a[[3]]))
    dim(want) <- c(a[[3]], length(a[[1]]))
    if (!identical(res$value, want))
      return(sprintf("%s: statuses differ from the reference", cl$what))
  }
  if (res$ok && cl$mode == "valid" && cl$name == "checkArgs") {
    # a refusal has its message; an answer only for a sound run
    v <- res$value
    if (is.character(v[[1L]])) {
      msg <- tryCatch(morvelan:::.refusal(v), error = function(e) NULL)
      if (!is.character(msg) || length(msg) != 1L || !startsWith(msg, sprintf("'%s' ", v$arg)))
        return(sprintf("%s: refusal %s without its message", cl$what, v$rule))
    } else {
      why <- ref_unsound(args[[1L]], v)
      if (!is.null(why)) return(sprintf("%s: accepted %s", cl$what, why))
    }
  }
  if (res$ok && cl$mode != "arity" && cl$name == "firstNaN" && length(args) == 2L &&
      is.double(args[[1]])) {
    pos <- which(is.na(args[[1]]))
    if (!identical(res$value, if (length(pos)) as.double(pos[1L]) else 0))
      return(sprintf("%s: position differs from the reference", cl$what))
  }
  if (res$ok && cl$name == "copyRows" && length(args) == 5L) {
    # the routine reads the first element of each count (of any integer
    # vector, a factor's codes too), as the arguments were before the call:
    # a count may be the very vector written
    a0 <- lapply(before, unserialize)
    first <- function(x) as.integer(unclass(x))[1L]
    len <- first(a0[[5]])
    put <- function(d, s) {
      if (len > 0L && ncol(d) > 0L)
        d[first(a0[[2]]) + seq_len(len), ] <- s[first(a0[[4]]) + seq_len(len), ]
      d
    }
    want <- a0[[1]]
    if (is.list(want)) {  # element by element: the list keeps its attributes
      for (q in seq_along(want)) want[[q]] <- put(want[[q]], a0[[3]][[q]])
    } else want <- put(want, a0[[3]])
    if (!same(args[[1]], want))
      return(sprintf("%s: rows copied differ from the reference", cl$what))
  }
  list(ok = res$ok)
}

mv_options <- function() Corvenkit::ckoptions()

check_option <- function(cl) {
  before <- mv_options()
  old <- options(warn = cl$warn)
  args <- stats::setNames(lapply(cl$values, copy), cl$spelt)
  if (cl$splice) args <- list(args)  # a list without a name stands for its elements
  run <- function() tryCatch({ do.call(Corvenkit::ckoptions, args); list(ok = TRUE) },
                             error = function(e) list(ok = FALSE, error = conditionMessage(e)))
  # with warn = 2 a warning must end the call as an error: no muffling then
  res <- if (cl$warn == 2) run() else
    withCallingHandlers(run(), warning = function(w) invokeRestart("muffleWarning"))
  options(old)
  after <- mv_options()
  # a refused setting of one option leaves all as they were; of two, the
  # first may have been set before the second was refused
  if (!res$ok && length(cl$name) == 1L) {
    if (!identical(before, after))
      return(sprintf("%s: refused (%s) but changed the options", cl$what, res$error))
    return(list(ok = FALSE))
  }
  shape <- function(o) lapply(o, function(x) list(typeof(x), length(x)))
  if (!identical(shape(before$morvelan), shape(after$morvelan)))
    return(sprintf("%s: changed the type or length of an option", cl$what))
  others <- function(o) {
    for (nm in cl$name) {
      o$morvelan[[nm]] <- NULL
      o[[nm]] <- NULL
    }
    o
  }
  if (!identical(others(before), others(after)))
    return(sprintf("%s: changed another option", cl$what))
  list(ok = res$ok)
}

check_call <- function(cl) if (cl$kind == "option") check_option(cl) else check_routine(cl)

# ---- the child ------------------------------------------------------------------

SYMBOLS <- NULL

load_library <- function() {
  suppressPackageStartupMessages(library(morvelan))
  # the namespace's own symbols carry the registration, so R checks the
  # number of arguments (a bare address from getNativeSymbolInfo() would not)
  calls <- names(Filter(function(r) !isTRUE(r$dotC), ROUTINES))
  SYMBOLS <<- stats::setNames(mget(paste0("C_", calls), envir = asNamespace("morvelan")),
                              calls)
}

# A write past a small vector lands in R's own pages, where the sanitizers do
# not see it; the collector trips over it later. So a full collection runs
# every GC_EVERY calls, and after a crash the calls before it are made again
# with a collection after each (`gc_each`), which names the culprit.
GC_EVERY <- 500

fuzz_child <- function(seed, count, seconds, journal, result, from = 1, gc_each = FALSE) {
  load_library()
  con <- file(journal, "w")
  on.exit(close(con))
  start <- proc.time()[["elapsed"]]
  tally <- list()
  faults <- character(0)
  i <- from - 1
  while (i - from + 1 < count && proc.time()[["elapsed"]] - start < seconds) {
    i <- i + 1
    cl <- make_call(seed, i)
    writeLines(sprintf("%.0f %s", i, cl$what), con)
    flush(con)
    got <- check_call(cl)
    key <- if (cl$kind == "option") "ckoptions" else cl$name
    if (is.character(got)) {
      faults <- c(faults, sprintf("call %.0f: %s", i, got))
      got <- list(ok = NA)
    }
    t <- tally[[key]]
    if (is.null(t)) t <- c(ok = 0, refused = 0, fault = 0)
    slot <- if (is.na(got$ok)) "fault" else if (got$ok) "ok" else "refused"
    t[[slot]] <- t[[slot]] + 1
    tally[[key]] <- t
    # keep the options reachable: a detach is followed by an attach soon
    if (key == "detachmorvelan" && chance(0.7)) .C("attachmorvelan", PACKAGE = "morvelan")
    if (gc_each || i %% GC_EVERY == 0) invisible(gc())
  }
  saveRDS(list(calls = i - from + 1, seconds = proc.time()[["elapsed"]] - start,
               tally = tally, faults = faults), result)
}

# ---- the parent -----------------------------------------------------------------

# Runs the fuzzer in a child R that finds the packages of this one. `cmd` and
# `pre` allow a wrapped R (valgrind). Returns the child's summary, or a list
# with crashed = TRUE, the child's output and the last call it began.
fuzz_in_child <- function(seed = 1, count = 1e9, seconds = 10,
                          script = system.file("fuzz", "fuzz.R", package = "morvelan"),
                          r_cmd = NULL, libs = .libPaths(), from = 1, gc_each = FALSE,
                          locate = TRUE) {
  journal <- tempfile("fuzz-journal")
  result <- tempfile("fuzz-result", fileext = ".rds")
  child <- c("--child", sprintf("--seed=%.0f", seed), sprintf("--count=%.0f", count),
             sprintf("--time=%g", seconds), paste0("--journal=", journal),
             paste0("--result=", result), sprintf("--from=%.0f", from),
             if (gc_each) "--gc-each")
  env <- paste0("R_LIBS=", shQuote(paste(libs, collapse = .Platform$path.sep)))
  out <- if (is.null(r_cmd)) {
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script), child),
            env = env, stdout = TRUE, stderr = TRUE)
  } else {
    system2(r_cmd[1], c(r_cmd[-1], "--vanilla", "-f", shQuote(script), "--args", child),
            env = env, stdout = TRUE, stderr = TRUE)
  }
  status <- attr(out, "status")
  if (!file.exists(result)) {
    last <- if (file.exists(journal)) utils::tail(readLines(journal), 1) else character(0)
    res <- list(crashed = TRUE, status = status, last = last, output = out, seed = seed,
                calls = if (length(last)) as.numeric(sub(" .*", "", last)) else 0)
    if (locate && length(last)) {
      # the same calls again, with a collection after each
      n <- res$calls
      again <- fuzz_in_child(seed, count = min(n, GC_EVERY + 1), seconds = 600,
                             script = script, r_cmd = r_cmd, libs = libs,
                             from = max(1, n - GC_EVERY), gc_each = TRUE, locate = FALSE)
      if (again$crashed) res$culprit <- again$last
    }
    return(res)
  }
  res <- readRDS(result)
  res$crashed <- FALSE
  res$status <- if (is.null(status)) 0L else status
  res$output <- out
  res
}

fuzz_report <- function(res) {
  if (res$crashed) {
    cat(sprintf("The child R ended without a result (exit status %s) in call: %s\n",
                format(res$status), res$last))
    # the sanitizer's or R's own account first, then the end of the output
    at <- grep("ERROR: AddressSanitizer|runtime error|SUMMARY|caught segfault|^Error", res$output)
    if (length(at)) cat(res$output[unique(pmin(rep(at[1:min(3, length(at))], each = 8) + 0:7,
                                            length(res$output)))], sep = "\n")
    cat("...", utils::tail(res$output, 25), sep = "\n")
    if (!is.null(res$culprit))
      cat("With a collection after each call, R fails after call:", res$culprit, "\n")
    cl <- if (is.null(res$culprit)) res$last else res$culprit
    cat("Make it again with: Rscript fuzz.R --replay=", sub(" .*", "", cl),
        " --seed=", res$seed, "\n", sep = "")
    return(invisible(FALSE))
  }
  cat(sprintf("%.0f calls in %.1f s\n", res$calls, res$seconds))
  for (k in names(res$tally))
    cat(sprintf("  %-20s %8.0f ok %8.0f refused %4.0f faults\n", k,
                res$tally[[k]][["ok"]], res$tally[[k]][["refused"]], res$tally[[k]][["fault"]]))
  if (length(res$faults)) cat("FAULTS:", utils::head(res$faults, 20), sep = "\n  ")
  if (res$status != 0) cat(utils::tail(res$output, 40), sep = "\n")
  invisible(length(res$faults) == 0L && res$status == 0)
}

# ---- command line -----------------------------------------------------------------

fuzz_main <- function(argv = commandArgs(TRUE)) {
  opt <- function(name, env, default) {
    a <- grep(paste0("^--", name, "="), argv, value = TRUE)
    v <- if (length(a)) sub("^[^=]*=", "", a[1]) else Sys.getenv(env, "")
    if (nzchar(v)) v else default
  }
  seed <- as.numeric(opt("seed", "MORVELAN_FUZZ_SEED", "1"))
  count <- as.numeric(opt("count", "MORVELAN_FUZZ_COUNT", "1e9"))
  seconds <- as.numeric(opt("time", "MORVELAN_FUZZ_TIME", "10"))
  if ("--child" %in% argv) {
    fuzz_child(seed, count, seconds, opt("journal", "", ""), opt("result", "", ""),
               from = as.numeric(opt("from", "", "1")), gc_each = "--gc-each" %in% argv)
    return(invisible())
  }
  replay <- opt("replay", "", "")
  if (nzchar(replay)) {
    load_library()
    cl <- make_call(seed, as.numeric(replay))
    cat(cl$what, "\n")
    utils::str(if (cl$kind == "option") cl$values else cl$args)
    print(check_call(cl))
    invisible(gc())
    return(invisible())
  }
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))[1]
  ok <- fuzz_report(fuzz_in_child(seed, count, seconds, normalizePath(script)))
  quit(status = if (isTRUE(ok)) 0 else 1)
}

if (sys.nframe() == 0L) fuzz_main()
