# The argument checks of simulate_population() and simulate_sweep(). The
# rules live in compiled code, once (checkArgs in src/model/argcheck.cc):
# one pass over every argument, before any step runs, that derives what the
# run needs or names the first rule broken with its argument and place
# (individual, repetition, step, weight). Here each rule's message, in one
# table. The weight builders' own arguments are checked in weights.R.

.bad <- function(arg, ...) stop(sprintf("'%s' %s", arg, sprintf(...)), call. = FALSE)

.is_num <- function(x) (is.numeric(x) || is.logical(x)) && !is.object(x)

# One of the choices of the caller's argument `arg` (the vector of its
# default), taken as match.arg() takes it; a refusal names the argument.
.choice <- function(x, arg) {
  choices <- eval(formals(sys.function(sys.parent()))[[arg]])
  tryCatch(match.arg(x, choices), error = function(e)
    .bad(arg, "must be one of %s", paste0("\"", choices, "\"", collapse = ", ")))
}

# One or more of `choices` (as match.arg(several.ok = TRUE) takes them); a
# refusal names the argument.
.choices <- function(x, choices, arg)
  tryCatch(match.arg(x, choices, several.ok = TRUE), error = function(e)
    .bad(arg, "must name one or more of %s", paste0("\"", choices, "\"", collapse = ", ")))

.num_text <- function(x) format(x, digits = 15L)

# A count that is whole but beyond an int.
.count_limit_text <- function(x)
  sprintf("is %s, beyond the limit: a count is at most 2^31 - 1 = %d", .num_text(x),
          .Machine$integer.max)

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


# ---- the compiled check and its messages ------------------------------------------

# The arguments as checkArgs() takes them, by name, in the order a run
# checks them (W: the weights as the step takes them, a Matrix as its list
# form; Wdim: a Matrix's dimensions).
.arg_names <- c("U0", "Ic", "G", "threshold", "steps", "Anc", "record", "Ra", "Rb", "Rc",
                "S0", "k", "threads", "check_na", "sparse", "progress", "W", "Wdim")
.no_args <- stats::setNames(vector("list", length(.arg_names)), .arg_names)

# Where m and k came from (the refusal's m_source and k_source), as the
# refusal of a size that disagrees says; sizes given (by a run already
# checked) go without.
.m_source <- c(rows = "the rows of 'U0'", length = "the length of 'U0'")
.k_source <- c(columns = "the columns of 'U0'", k = "'k'", Ic = "the columns of 'Ic'",
               S0 = "the columns of 'S0'", Anc = "dimension 2 of 'Anc'",
               default = "no argument that gives repetitions")

# A continued run takes its levels and statuses from `start`: the sources
# are then its final levels and statuses (r$start TRUE).
.m_source_start <- c(rows = "the final levels of 'start'", length = "the final levels of 'start'")
.k_source_start <- replace(.k_source, c("columns", "S0"),
                           c("the final levels of 'start'", "the final statuses of 'start'"))

.sizes_text <- function(r) {
  if (r$m_source == "given") return("")
  ms <- if (isTRUE(r$start)) .m_source_start else .m_source
  ks <- if (isTRUE(r$start)) .k_source_start else .k_source
  sprintf(" (m = %d from %s; k = %d from %s)", r$v[["m"]], ms[[r$m_source]], r$v[["k"]],
          ks[[r$k_source]])
}

.m_text <- function(r) {
  if (r$m_source == "given") return("")
  sprintf(" (m from %s)", (if (isTRUE(r$start)) .m_source_start else .m_source)[[r$m_source]])
}

.rates_text <- "must be one or two rates (for a positive and for any other difference), without NA, NaN or Inf"

# The place of a refused value, by its kind (the numbers pv from the check).
.place_text <- list(
  indiv_every = "at individual %d (every repetition)",
  indiv_rep = "at individual %d, repetition %d",
  indiv_step_every = "at individual %d, step %d (every repetition)",
  step_every = "at step %d (every individual and repetition)",
  indiv_rep_step = "at individual %d, repetition %d, step %d",
  cell = function(pv) sprintf("at row %d, column %d (the weight of individual %d on individual %d)",
                              pv[1L], pv[2L], pv[1L], pv[2L]),
  weight = "at weight %d (the weight of individual %d on individual %d)",
  index_vector = "at position %d of index vector %d",
  index_cell = "in row %d, column %d of the index matrix",
  row_col = "in row %d, column %d",
  element = "at element %d",
  as_value = function(pv) "as its value")

.place <- function(r) {
  f <- .place_text[[r$place]]
  if (is.function(f)) f(r$pv) else do.call(sprintf, c(list(f), as.list(as.integer(r$pv))))
}

# Each rule's message (after the argument's name), from the refusal r:
# its numbers v (by name), its place, the kind of value found (what), a
# text (txt), where m and k came from (m_source, k_source).
.rule_text <- list(
  levels = function(r) "must be a numeric vector or matrix of starting levels",
  levels_dims = function(r)
    sprintf("must be a vector or a matrix (individuals x repetitions), not an array of %d dimensions (%s)",
            r$v[["dims"]], r$txt),
  no_individuals = function(r) "holds no individual: a run needs at least one",
  no_repetitions = function(r) "must have at least one repetition",
  too_many_levels = function(r)
    sprintf("gives m * k = %d * %d = %.0f levels, beyond the integer range: one run holds at most 2^31 - 1 = %d",
            r$v[["m"]], r$v[["k"]], r$v[["levels"]], .Machine$integer.max),
  k_columns = function(r) sprintf("is %d, but 'U0' has %d columns (repetitions)", r$v[["k"]],
                                  r$v[["columns"]]),
  count = function(r) sprintf("must be a whole number of at least %d", r$v[["min"]]),
  count_limit = function(r) .count_limit_text(r$v[["value"]]),
  steps_limit = function(r)
    sprintf("is %s, beyond the limit: a run takes at most 2^31 - 2 = %d steps", .num_text(r$v[["value"]]),
            r$v[["limit"]]),
  flag = function(r) "must be TRUE or FALSE",
  not_numeric = function(r) "must be numeric",
  per_indiv = function(r)
    sprintf("must have one value per individual (%d), one per individual and repetition (%d x %d)%s; it has %s%s",
            r$v[["m"]], r$v[["m"]], r$v[["k"]], if (r$v[["scalar_ok"]] == 1) " or a single value" else "", r$txt,
            .sizes_text(r)),
  na_value = function(r) sprintf("may not be NA or NaN; it is %s", r$what),
  na_at = function(r) sprintf("may not contain NA or NaN; it has %s %s", r$what, .place(r)),
  inf_value = function(r) sprintf("may not be Inf or -Inf; it is %s", r$what),
  inf_at = function(r) sprintf("may not contain Inf or -Inf; it has %s %s", r$what, .place(r)),
  own_level = function(r) "may not begin with -1 (the step refuses an own level of -1 for the first individual)",
  single = function(r) "must be a single number",
  single_na = function(r) sprintf("must be a single number, not %s", r$what),
  single_inf = function(r) sprintf("must be a single finite number, not %s", r$what),
  rates = function(r) .rates_text,
  rates_at = function(r) sprintf("%s; element %d is %s", .rates_text, r$v[["element"]], r$what),
  anchors = function(r)
    sprintf("must be a single value, one value per step (%d), an m x steps = %d x %d matrix, an m x k x steps = %d x %d x %d array or a function of the step%s",
            r$v[["steps"]], r$v[["m"]], r$v[["steps"]], r$v[["m"]], r$v[["k"]], r$v[["steps"]], .sizes_text(r)),
  anchors_ambiguous = function(r)
    sprintf("has %d values, as many as steps and as individuals: give one value per step as an m x steps matrix (matrix(Anc, m, steps, byrow = TRUE)) or a function of the step%s",
            r$v[["steps"]], .sizes_text(r)),
  status_type = function(r) "must be 1 (active) or 0 (switched) per individual",
  status_value = function(r)
    sprintf("must hold 1 (active) or 0 (switched), or TRUE and FALSE; it has %s %s", .num_text(r$v[["value"]]), .place(r)),
  record_columns = function(r) "as a matrix needs two columns: individual and repetition",
  record_range = function(r) {
    what <- sprintf("must name individuals in 1 ... %d (and repetitions in 1 ... %d)", r$v[["m"]], r$v[["k"]])
    n <- .num_text(r$pv[2L])
    if (!nzchar(r$place)) return(what)
    switch(r$place,
           record_element = sprintf("%s; element %d is %s", what, r$pv[1L], n),
           record_individual = sprintf("%s; row %d names individual %s", what, r$pv[1L], n),
           record_repetition = sprintf("%s; row %d names repetition %s", what, r$pv[1L], n))
  },
  W_form = function(r) "must be NULL, an m x m matrix, a sparse Matrix, or a list of an index part and a weight vector",
  W_matrix_type = function(r) "must be a numeric matrix",
  W_dims = function(r) sprintf("must be an m x m = %d x %d matrix, not %d x %d%s", r$v[["m"]], r$v[["m"]],
                               r$v[["rows"]], r$v[["cols"]], .m_text(r)),
  W_values_type = function(r) "has a weight vector (element 2) that is not numeric",
  W_index_type = function(r) "has an index matrix (element 1) that is not numeric",
  W_index_columns = function(r) sprintf("has an index matrix with %d columns; it needs m = %d%s",
                                        r$v[["cols"]], r$v[["m"]], .m_text(r)),
  W_fixed_count = function(r) sprintf("has %.0f weights; the index matrix asks for %.0f", r$v[["weights"]],
                                      r$v[["wanted"]]),
  W_list = function(r) sprintf("needs a list of m = %d index vectors as element 1%s", r$v[["m"]], .m_text(r)),
  W_index_vectors = function(r) "has index vectors that are not numeric",
  W_list_count = function(r) sprintf("has %.0f weights for %.0f row numbers", r$v[["weights"]],
                                     r$v[["wanted"]]),
  rows_whole = function(r) sprintf("has row numbers that are not whole; it has %s %s", .num_text(r$v[["value"]]),
                                   .place(r)),
  rows_range = function(r) sprintf("has row numbers outside 0 ... m - 1 = %d; it has %s %s", r$v[["last_row"]],
                                   .num_text(r$v[["value"]]), .place(r)))

# The message of a refusal; `arg` names the argument where the caller's
# name differs from the slot's (max_share for a single number, a set's cell).
# `start`: the run continues from `start`, whose final levels and statuses
# stand in the slots of U0 and S0.
.refusal <- function(r, arg = r$arg, start = FALSE) {
  if (start) {
    r$start <- TRUE
    arg <- switch(arg, U0 = "start$U", S0 = "start$S", arg)
  }
  sprintf("'%s' %s", arg, .rule_text[[r$rule]](r))
}

# checkArgs() on the list `a` (named by .arg_names); `which`: the names of
# the arguments to check (NULL: all); `sizes`: NULL, or m and k as given
# (.given_sizes()). Stops with the refusal's message,
# else returns what the arguments come to, named.
.check_args <- function(a, which = NULL, sizes = NULL, arg = NULL) {
  r <- .Call(C_checkArgs, a, which, sizes)
  if (!is.null(r[["rule"]])) stop(.refusal(r, if (is.null(arg)) r$arg else arg), call. = FALSE)
  r
}

# One argument checked by its slot's rules (and named `arg`).
.check_one <- function(slot, x, arg = slot, sizes = NULL) {
  a <- .no_args
  a[slot] <- list(x)
  .check_args(a, slot, sizes, arg)
}

.given_sizes <- function(m, k) as.integer(c(m, k))

.flag <- function(x, arg) .check_one("check_na", x, arg)$check_na

# A count: a whole number of at least `min` (0 or 1), at most 2^31 - 1,
# never TRUE or FALSE, as an int; the compiled rule of a run's counts
# (threads, k, steps) for any argument `arg`, with its messages.
.check_count <- function(x, arg, min = 1L) {
  if (min == 0L && is.numeric(x) && !is.object(x) && length(x) == 1L && !is.na(x) && x == 0)
    return(0L)
  a <- .no_args
  a["threads"] <- list(x)
  r <- .Call(C_checkArgs, a, "threads", NULL)
  if (!is.null(r[["rule"]])) {
    if (r$rule == "count") r$v[["min"]] <- min
    stop(.refusal(r, arg), call. = FALSE)
  }
  r$threads
}

# One number, not NA (nor Inf where `finite`), as a double.
.single <- function(x, arg, finite = arg == "G")
  .check_one(if (finite) "G" else "threshold", x, arg)[[if (finite) "G" else "threshold"]]

.rate_pair <- function(x, arg) .check_one(arg, x)[[arg]]

.check_status <- function(S0, m, k) {
  .check_one("S0", S0, sizes = .given_sizes(m, k))
  S0
}

.check_record <- function(record, m, k) {
  r <- .check_one("record", record, sizes = .given_sizes(m, k))
  list(ind = r$ind, rep = r$rep)
}

# The inputs a run shares with every parameter set of a sweep: sizes,
# levels, own levels, steps, anchors and records. Returns m, k, steps, the
# anchor form and the records.
.check_shared <- function(U0, Ic, S0, Anc, k, steps, record) {
  a <- .no_args
  a[c("U0", "Ic", "steps", "Anc", "record", "S0", "k")] <- list(U0, Ic, steps, Anc, record, S0, k)
  r <- .check_args(a, c("U0", "Ic", "steps", "Anc", "record"))
  list(m = r$m, k = r$k, steps = r$steps, anc_form = r$anc_form,
       rec = list(ind = r$ind, rep = r$rep), sources = r$sources)
}

# The controls a run and a sweep share: thread count, flags and cluster.
.check_controls <- function(threads, check_na, sparse, progress, cl) {
  a <- .no_args
  a[c("threads", "check_na", "sparse", "progress")] <- list(threads, check_na, sparse, progress)
  r <- .check_args(a, c("threads", "check_na", "sparse", "progress"))
  .check_cluster(cl)
  r[c("threads", "check_na", "sparse", "progress")]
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
