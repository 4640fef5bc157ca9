# The argument checks of simulate_population(). Every input is checked here,
# on R's thread, before any step runs; a refusal names the argument and,
# where it helps, the first offending position (individual, repetition,
# step). The weights are checked with their forms in weights.R.

.bad <- function(arg, ...) stop(sprintf("'%s' %s", arg, sprintf(...)), call. = FALSE)

.is_num <- function(x) (is.numeric(x) || is.logical(x)) && !is.object(x)

.flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    .bad(arg, "must be TRUE or FALSE")
  x
}

# A count is a number, never TRUE or FALSE (TRUE would run one step).
.count <- function(x, arg, min = 1L) {
  if (!is.numeric(x) || is.object(x) || length(x) != 1L || is.na(x) ||
      x != round(x) || x < min || x > .Machine$integer.max)
    .bad(arg, "must be a whole number of at least %d", min)
  as.integer(x)
}

.num_text <- function(x) format(x, digits = 15L)

# The first NA or NaN of x: its position and which of the two it is. A
# double vector of more than a few values is scanned in compiled code, in
# SIMD lanes (four times as fast as anyNA()), a long one (a weight matrix)
# also on several threads: as many as the run to come will use
# (`threads`; NULL for the default count), so that the scan leaves the
# runtime's team of threads as the run's steps want it.
.first_na <- function(x, threads = NULL) {
  if (is.double(x) && length(x) >= 1024L) {
    p <- .Call(C_firstNaN, x, threads)
    if (p == 0) return(NULL)
  } else {
    if (!anyNA(x)) return(NULL)
    p <- which(is.na(x))[1L]
  }
  list(pos = p, what = if (is.double(x) && is.nan(x[p])) "NaN" else "NA")
}

# Refuses an NA or NaN in x; where(p) tells the place of position p.
.refuse_na <- function(x, arg, where, threads = NULL) {
  na <- .first_na(x, threads)
  if (is.null(na)) return(invisible())
  if (length(x) == 1L) .bad(arg, "may not be NA or NaN; it is %s", na$what)
  .bad(arg, "may not contain NA or NaN; it has %s %s", na$what, where(na$pos))
}

# The place of position p in a value given per individual: m values (the
# same in every repetition) or m * k values, repetition after repetition.
.at_indiv <- function(x, m, k) function(p) {
  if (length(x) == m && !(is.matrix(x) && ncol(x) == k && k > 1L))
    sprintf("at individual %d%s", p, if (k > 1L) " (every repetition)" else ", repetition 1")
  else sprintf("at individual %d, repetition %d", (p - 1L) %% m + 1L, (p - 1L) %/% m + 1L)
}

# Levels per individual and repetition: a vector of m recycled over the
# repetitions, m * k values, an m x k matrix or (where allowed) one value.
.per_indiv <- function(x, arg, m, k, scalar_ok = TRUE, threads = NULL) {
  if (!.is_num(x)) .bad(arg, "must be numeric")
  n <- m * k
  ok <- if (is.matrix(x)) identical(dim(x), c(m, k)) else
    length(x) == m || length(x) == n || (scalar_ok && length(x) == 1L)
  if (!ok)
    .bad(arg, "must have one value per individual (%d), one per individual and repetition (%d x %d)%s; it has %s",
         m, m, k, if (scalar_ok) " or a single value" else "",
         if (is.matrix(x)) paste(dim(x), collapse = " x ") else paste(length(x), "values"))
  .refuse_na(x, arg, .at_indiv(x, m, k), threads)
  x
}

.single <- function(x, arg) {
  if (!.is_num(x) || length(x) != 1L) .bad(arg, "must be a single number")
  if (is.na(x)) .bad(arg, "must be a single number, not %s", .first_na(x)$what)
  as.double(x)
}

.rate_pair <- function(x, arg) {
  what <- "must be one or two rates (for a positive and for any other difference), without NA or NaN"
  if (!.is_num(x) || !(length(x) %in% 1:2)) .bad(arg, what)
  na <- .first_na(x)
  if (!is.null(na)) .bad(arg, "%s; element %d is %s", what, na$pos, na$what)
  rep_len(as.double(x), 2L)
}

# Starting status: 1 (TRUE) active, 0 (FALSE) switched; anything else would
# count wrongly (the step counts the exclusive or of old and new status).
.check_status <- function(S0, m, k) {
  if (!.is_num(S0)) .bad("S0", "must be 1 (active) or 0 (switched) per individual")
  .per_indiv(S0, "S0", m, k)
  bad <- which(S0 != 0 & S0 != 1)
  if (length(bad))
    .bad("S0", "must hold 1 (active) or 0 (switched), or TRUE and FALSE; it has %s %s",
         .num_text(S0[bad[1L]]), if (length(S0) == 1L) "as its value" else .at_indiv(S0, m, k)(bad[1L]))
  S0
}

# Anchors: one value, an m x steps matrix shared by the repetitions, or an
# m x k x steps array. Returns the form's name.
.check_anchors <- function(Anc, m, k, steps, threads = NULL) {
  if (!.is_num(Anc)) .bad("Anc", "must be numeric")
  d <- dim(Anc)
  form <- if (length(Anc) == 1L && is.null(d)) "scalar" else
    if (length(d) == 2L && identical(d, c(m, steps))) "shared" else
      if (length(d) == 3L && identical(d, c(m, k, steps))) "array" else
        .bad("Anc", "must be a single value, an m x steps = %d x %d matrix or an m x k x steps = %d x %d x %d array",
             m, steps, m, k, steps)
  .refuse_na(Anc, "Anc", function(p) {
    i <- (p - 1L) %% m + 1L
    if (form == "shared") sprintf("at individual %d, step %d (every repetition)", i, (p - 1L) %/% m + 1L)
    else sprintf("at individual %d, repetition %d, step %d", i, (p - 1L) %/% m %% k + 1L,
                 (p - 1L) %/% (m * k) + 1L)
  }, threads)
  form
}

# Recorded individuals: numbers in 1 ... m (first repetition), or a
# two-column matrix of individual and repetition; whole numbers only.
.check_record <- function(record, m, k) {
  what <- sprintf("must name individuals in 1 ... %d (and repetitions in 1 ... %d)", m, k)
  mat <- is.matrix(record)
  if (mat && ncol(record) != 2L)
    .bad("record", "as a matrix needs two columns: individual and repetition")
  if (!length(record)) return(list(ind = integer(0), rep = integer(0)))
  if (!.is_num(record)) .bad("record", what)
  .refuse_na(record, "record", function(p)
    if (mat) sprintf("in row %d, column %d", (p - 1L) %% nrow(record) + 1L, (p - 1L) %/% nrow(record) + 1L)
    else sprintf("at element %d", p))
  ind <- if (mat) record[, 1] else record
  rep_ <- if (mat) record[, 2] else rep(1, length(record))
  bad_i <- ind != round(ind) | ind < 1 | ind > m
  bad_r <- rep_ != round(rep_) | rep_ < 1 | rep_ > k
  if (any(bad_i | bad_r)) {
    e <- which(bad_i | bad_r)[1L]
    .bad("record", "%s; %s", what,
         if (!mat) sprintf("element %d is %s", e, .num_text(ind[e]))
         else if (bad_i[e]) sprintf("row %d names individual %s", e, .num_text(ind[e]))
         else sprintf("row %d names repetition %s", e, .num_text(rep_[e])))
  }
  list(ind = as.integer(ind), rep = as.integer(rep_))
}

# The sizes: m individuals from U0, k repetitions from U0's columns, from
# `k`, or from Ic, S0 or Anc when they are given per repetition.
.check_sizes <- function(U0, Ic, S0, Anc, k) {
  if (!.is_num(U0) || length(U0) == 0L)
    .bad("U0", "must be a numeric vector or matrix of starting levels")
  if (!is.null(k)) k <- .count(k, "k")
  if (is.matrix(U0)) {
    m <- nrow(U0)
    if (!is.null(k) && k != ncol(U0))
      .bad("k", "is %d, but 'U0' has %d columns (repetitions)", k, ncol(U0))
    k <- ncol(U0)
  } else {
    m <- length(U0)
    if (is.null(k))
      k <- if (is.matrix(Ic)) ncol(Ic) else if (is.matrix(S0)) ncol(S0) else
        if (length(dim(Anc)) == 3L) dim(Anc)[2] else 1L
  }
  k <- as.integer(k)
  if (k < 1L) .bad("U0", "must have at least one repetition")
  # the step indexes m * k levels with ints
  if (as.double(m) * k > .Machine$integer.max)
    .bad(if (is.matrix(U0)) "U0" else "k",
         "gives m * k = %d * %d = %.0f levels, beyond the integer range: one run holds at most 2^31 - 1 = %d",
         m, k, as.double(m) * k, .Machine$integer.max)
  list(m = as.integer(m), k = k)
}

# The controls a run and a sweep share: thread count, flags and cluster.
.check_controls <- function(threads, check_na, sparse, progress, cl) {
  ctl <- list(threads = .count(threads, "threads"), check_na = .flag(check_na, "check_na"),
              sparse = .flag(sparse, "sparse"), progress = .flag(progress, "progress"))
  .check_cluster(cl)
  ctl
}

# A cluster whose workers still listen: a stopped one (parallel::stopCluster)
# keeps its nodes, with their connections closed.
.check_cluster <- function(cl) {
  if (is.null(cl)) return(invisible())
  if (!inherits(cl, "cluster")) .bad("cl", "must be NULL or a cluster of the parallel package")
  for (i in seq_along(cl)) {
    con <- cl[[i]]$con
    if (!is.null(con) && !isTRUE(tryCatch(isOpen(con), error = function(e) FALSE)))
      .bad("cl", "is a stopped cluster (node %d has no open connection); start a new one with parallel::makeCluster()", i)
  }
}

# The inputs a run shares with every parameter set of a sweep: sizes,
# levels, own levels, steps, anchors and records, in the order a run checks
# them (`between` runs after the own levels: the run checks G and the
# threshold there). Returns m, k, steps, the anchor form and the records.
# `threads`: the run's thread count for the scans, or NULL.
.check_shared <- function(U0, Ic, S0, Anc, k, steps, record, between = function() NULL,
                          threads = NULL) {
  sz <- .check_sizes(U0, Ic, S0, Anc, k)
  m <- sz$m
  k <- sz$k
  .per_indiv(U0, "U0", m, k, scalar_ok = FALSE, threads = threads)
  .per_indiv(Ic, "Ic", m, k, threads = threads)
  if (m > 0L && isTRUE(as.double(Ic)[1] == -1))
    .bad("Ic", "may not begin with -1 (the step refuses an own level of -1 for the first individual)")
  between()
  steps <- .count(steps, "steps")
  anc_form <- .check_anchors(Anc, m, k, steps, threads)
  list(m = m, k = k, steps = steps, anc_form = anc_form,
       rec = .check_record(record, m, k))
}

# Checks every argument and gathers what a block of repetitions needs
# (`block`, the arguments of .run_block()) and what the result keeps of the
# run (`params`).
.check_run <- function(U0, Ic, W, G, Anc, threshold, Ra, Rb, Rc, steps, S0, k,
                       record, threads, check_na, sparse, progress, cl, compiled = TRUE) {
  # Plainly valid arguments (as most runs give them) pass in one compiled
  # call; anything else goes through the checks below, which name what is
  # wrong. Both derive the same values (the tests compare them, with
  # compiled = FALSE). A missing argument is left to them untouched: forced
  # here, its error would be raised twice.
  given <- !(missing(U0) || missing(Ic) || missing(threshold) || missing(Ra) ||
               missing(Rb) || missing(Rc) || missing(steps))
  fast <- if (compiled && given && (is.null(cl) || inherits(cl, "cluster")))
    .Call(C_plainRun, list(U0, Ic, G, Anc, threshold, Ra, Rb, Rc, steps, S0, k,
                           record, threads, check_na, sparse, progress))
  if (!is.null(fast)) {
    .check_cluster(cl)
    m <- fast[[1L]]
    k <- fast[[2L]]
    steps <- fast[[3L]]
    anc_form <- fast[[4L]]
    rec <- list(ind = fast[[5L]], rep = fast[[6L]])
    G <- fast[[7L]]
    threshold <- fast[[8L]]
    rates <- list(Ra = fast[[9L]], Rb = fast[[10L]], Rc = fast[[11L]])
    threads <- fast[[12L]]
    check_na <- fast[[13L]]
    sparse <- fast[[14L]]
    progress <- fast[[15L]]
  } else {
    # the scans of long inputs take the run's thread count where it is
    # valid (it is checked below, in its turn)
    scan_threads <- tryCatch(.count(threads, "threads"), error = function(e) NULL)
    sh <- .check_shared(U0, Ic, S0, Anc, k, steps, record, between = function() {
      G <<- .single(G, "G")
      threshold <<- .single(threshold, "threshold")
    }, threads = scan_threads)
    m <- sh$m
    k <- sh$k
    steps <- sh$steps
    anc_form <- sh$anc_form
    rec <- sh$rec
    rates <- list(Ra = .rate_pair(Ra, "Ra"), Rb = .rate_pair(Rb, "Rb"), Rc = .rate_pair(Rc, "Rc"))
    .check_status(S0, m, k)
    ctl <- .check_controls(threads, check_na, sparse, progress, cl)
    threads <- ctl$threads
    check_na <- ctl$check_na
    sparse <- ctl$sparse
    progress <- ctl$progress
  }
  w <- .weights(W, m, sparse, threads)
  params <- list(m = m, k = k, steps = steps, G = G, threshold = threshold,
                 Ra = rates$Ra, Rb = rates$Rb, Rc = rates$Rc, weights = w$form,
                 weight_entries = w$entries,
                 anchors = switch(anc_form, scalar = "a single value",
                                  shared = "m x steps, shared by the repetitions",
                                  array = "m x k x steps, per repetition"),
                 recorded = length(rec$ind), threads = threads,
                 check_na = check_na, sparse = sparse,
                 workers = if (is.null(cl)) 0L else length(cl))
  list(m = m, k = k, steps = steps, form = w$form, params = params,
       block = list(m = m, k = k, U = U0, Ic = Ic, W = w$W, G = G,
                    Anc = Anc, anc_form = anc_form, thr = threshold,
                    Ra = rates$Ra, Rb = rates$Rb, Rc = rates$Rc, steps = steps,
                    S = S0, ind = rec$ind, rep = rec$rep, threads = threads,
                    check_na = check_na, progress = progress, first_rep = 1L))
}
