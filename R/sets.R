# Tables of parameter sets for simulate_sweep(): which columns a table may
# have, the table read into one list of values per set, and the swept
# parameters of every set as plain numbers for the sweep's result.

# The columns a table of sets may have, and what each one sets.
.sweep_scalars <- c("threshold", "G")
.sweep_rates <- c("Ra", "Rb", "Rc")
.sweep_columns <- c(.sweep_scalars, .sweep_rates, paste0(rep(.sweep_rates, each = 2L), 1:2), "S0")

.sets_bad <- function(...) .bad("sets", ...)

# A list column, as data.frame() keeps it when wrapped in I().
.is_list_col <- function(x) is.list(x) && (!is.object(x) || identical(class(x), "AsIs"))

.col_type <- function(x) if (is.object(x)) class(x)[1L] else typeof(x)

# A column of single numbers: numeric (or, for S0, logical), without NA
# (and, where `finite`, without Inf: G and the rates; a threshold may be).
.sets_numbers <- function(x, col, logical_ok = FALSE, finite = FALSE) {
  if (identical(class(x), "AsIs")) x <- unclass(x)
  # a column of nothing but NA is logical, as data.frame() makes it
  if (is.logical(x) && !logical_ok && length(x) && all(is.na(x)))
    .sets_bad("column \"%s\" is NA in row 1", col)
  ok <- (is.numeric(x) || (logical_ok && is.logical(x))) && !is.object(x)
  if (!ok) .sets_bad("column \"%s\" must be numeric; it is %s", col, .col_type(x))
  na <- .first_na(x)
  if (!is.null(na)) .sets_bad("column \"%s\" is %s in row %d", col, na$what, na$pos)
  if (finite && !all(is.finite(x))) {
    p <- which(!is.finite(x))[1L]
    .sets_bad("column \"%s\" is %s in row %d; it must be finite", col, format(x[p]), p)
  }
  x
}

# One element of a list column, checked by `check`; a refusal names the
# column and the row.
.sets_cell <- function(col, row, check) {
  tryCatch(check(), error = function(e)
    .sets_bad("column \"%s\", row %d: %s", col, row, conditionMessage(e)))
}

# The table of sets as one list of values per set: threshold, G, Ra, Rb, Rc
# and S0, each NULL where the set takes the argument's value.
.sweep_sets <- function(sets) {
  if (!is.data.frame(sets)) .sets_bad("must be a data frame, one row a parameter set")
  n <- nrow(sets)
  cols <- names(sets)
  if (n == 0L) .sets_bad("has no rows: give one row per parameter set")
  if (!length(cols)) .sets_bad("has no columns: name at least one of %s", paste(.sweep_columns, collapse = ", "))
  unknown <- setdiff(cols, .sweep_columns)
  if (length(unknown))
    .sets_bad("has an unknown column \"%s\"; its columns may be %s", unknown[1L],
              paste(.sweep_columns, collapse = ", "))
  dup <- cols[duplicated(cols)]
  if (length(dup)) .sets_bad("has the column \"%s\" twice", dup[1L])
  out <- rep(list(list()), n)
  for (col in intersect(.sweep_scalars, cols)) {
    x <- .sets_numbers(sets[[col]], col, finite = col == "G")
    for (i in seq_len(n)) out[[i]][[col]] <- as.double(x[i])
  }
  for (r in .sweep_rates) {
    pair <- paste0(r, 1:2)
    if (r %in% cols && any(pair %in% cols))
      .sets_bad("has both column \"%s\" and column \"%s\": give a rate pair one way",
                r, pair[pair %in% cols][1L])
    if (r %in% cols) {
      x <- sets[[r]]
      if (.is_list_col(x)) {
        for (i in seq_len(n))
          out[[i]][[r]] <- .sets_cell(r, i, function() .rate_pair(x[[i]], r))
      } else {
        x <- .sets_numbers(x, r, finite = TRUE)
        for (i in seq_len(n)) out[[i]][[r]] <- rep(as.double(x[i]), 2L)
      }
    }
    for (h in which(pair %in% cols)) {
      x <- .sets_numbers(sets[[pair[h]]], pair[h], finite = TRUE)
      for (i in seq_len(n)) {
        if (is.null(out[[i]][[r]])) out[[i]][[r]] <- c(NA_real_, NA_real_)
        out[[i]][[r]][h] <- as.double(x[i])
      }
    }
  }
  if ("S0" %in% cols) {
    x <- sets$S0
    if (!.is_list_col(x)) x <- as.list(.sets_numbers(x, "S0", logical_ok = TRUE))
    for (i in seq_len(n)) out[[i]]$S0 <- x[[i]]
  }
  out
}

# The swept parameters of every set as plain numbers, one column each: a
# rate pair as its two rates, a starting status as its share of active
# individuals (a single status as itself).
.sweep_table <- function(sets, vals, m, k) {
  cols <- names(sets)
  tab <- list()
  for (p in .sweep_scalars) if (p %in% cols) tab[[p]] <- vapply(vals, function(v) v$run[[p]], 0)
  for (r in .sweep_rates) if (any(c(r, paste0(r, 1:2)) %in% cols)) {
    tab[[paste0(r, "1")]] <- vapply(vals, function(v) v$run[[r]][1L], 0)
    tab[[paste0(r, "2")]] <- vapply(vals, function(v) v$run[[r]][2L], 0)
  }
  if ("S0" %in% cols) {
    if (.is_list_col(sets$S0))
      tab$S0_active <- vapply(vals, function(v) mean(.start_status(v$run$S0, m, k) != 0L), 0)
    else tab$S0 <- as.double(sets$S0)
  }
  as.data.frame(tab, optional = TRUE)
}

.start_status <- function(S0, m, k) {
  S <- matrix(0L, m, k)
  if (m > 0L) S[] <- as.integer(S0)
  S
}
