# Call compaction: the call a result keeps, small whatever the values that
# do.call() put into it.

# A short stand-in for a value in a call: "<double 40 x 6>".
.describe <- function(x) {
  cls <- if (is.object(x)) class(x)[1L] else typeof(x)
  shape <- if (!is.null(dim(x))) paste(dim(x), collapse = " x ") else
    sprintf("of %d", length(x))
  sprintf("<%s %s>", cls, shape)
}

# c(0.3, 0.1), 1:3 and the like: c() or `:` of at most five single numbers
# (each perhaps negated), which deparse to at most two lines of far fewer
# than 160 characters. Kept without deparsing them, which costs more than a
# small run.
.few_numbers <- function(a) {
  if (!is.call(a) || length(a) > 6L || !is.null(names(a)) ||
      !(identical(a[[1L]], quote(c)) || (identical(a[[1L]], quote(`:`)) && length(a) == 3L)))
    return(FALSE)
  for (j in seq_along(a)[-1L]) {
    p <- a[[j]]
    if (is.call(p) && length(p) == 2L && identical(p[[1L]], quote(`-`))) p <- p[[2L]]
    if (!(is.numeric(p) || is.logical(p)) || length(p) != 1L || !is.null(attributes(p)))
      return(FALSE)
  }
  TRUE
}

# The call as given, each value put into it by do.call() (and each long
# expression) replaced by a short description, so that a result stays small.
.compact_call <- function(call) {
  if (is.function(call[[1L]])) call[[1L]] <- as.symbol("simulate_population")
  for (i in seq_along(call)[-1L]) {
    a <- call[[i]]
    if (is.null(a) || is.symbol(a)) next
    if (is.language(a)) {
      if (.few_numbers(a)) next
      d <- deparse(a, width.cutoff = 100L, nlines = 3L)
      if (length(d) > 2L || sum(nchar(d)) > 160L) call[[i]] <- as.symbol("<expression>")
      next
    }
    if (is.atomic(a) && !is.object(a) && is.null(dim(a)) && length(a) <= 4L) next
    call[[i]] <- as.symbol(.describe(a))
  }
  call
}

# The call a fit or a sweep keeps, one that update() and eval() can run
# again: as given, the values that do.call() put into it kept, and a
# function object in its head (as do.call() puts it) named `name`.
.kept_call <- function(call, name) {
  if (is.function(call[[1L]])) call[[1L]] <- as.symbol(name)
  call
}
