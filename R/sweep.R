# Parameter sweeps: many runs of one population, one per row of a table of
# parameter sets. Everything but the swept parameters is checked once and
# shared; the weights are converted once. Each set is one ordinary
# simulate_population() run, so its result is that of a separate call.

# The columns a table of sets may have, and what each one sets.
.sweep_scalars <- c("threshold", "G")
.sweep_rates <- c("Ra", "Rb", "Rc")
.sweep_columns <- c(.sweep_scalars, .sweep_rates, paste0(rep(.sweep_rates, each = 2L), 1:2), "S0")

.sets_bad <- function(...) .bad("sets", ...)

# A list column, as data.frame() keeps it when wrapped in I().
.is_list_col <- function(x) is.list(x) && (!is.object(x) || identical(class(x), "AsIs"))

.col_type <- function(x) if (is.object(x)) class(x)[1L] else typeof(x)

# A column of single numbers: numeric (or, for S0, logical), without NA.
.sets_numbers <- function(x, col, logical_ok = FALSE) {
  if (identical(class(x), "AsIs")) x <- unclass(x)
  ok <- (is.numeric(x) || (logical_ok && is.logical(x))) && !is.object(x)
  if (!ok) .sets_bad("column \"%s\" must be numeric; it is %s", col, .col_type(x))
  na <- .first_na(x)
  if (!is.null(na)) .sets_bad("column \"%s\" is %s in row %d", col, na$what, na$pos)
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
    x <- .sets_numbers(sets[[col]], col)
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
        x <- .sets_numbers(x, r)
        for (i in seq_len(n)) out[[i]][[r]] <- rep(as.double(x[i]), 2L)
      }
    }
    for (h in which(pair %in% cols)) {
      x <- .sets_numbers(sets[[pair[h]]], pair[h])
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

# A set's outcome: the final share switched (mean and 5 - 95 % band over
# repetitions) and the step at which half had switched (median and band;
# a repetition that never got there counts as later than any step, so a
# quantile that falls among those is NA).
.set_outcome <- function(counts, S, m) {
  steps <- nrow(counts)
  cum <- apply(counts, 2L, cumsum)
  if (!is.matrix(cum)) cum <- matrix(cum, nrow = steps)
  share <- sweep(cum, 2L, colSums(S == 0L), `+`) / max(m, 1L)
  final <- share[steps, ]
  half <- apply(share >= 0.5, 2L, function(b) {
    w <- which(b)
    if (length(w)) w[1L] else Inf
  })
  fb <- stats::quantile(final, c(0.05, 0.95), names = FALSE)
  hq <- stats::quantile(half, c(0.5, 0.05, 0.95), names = FALSE, type = 1)
  hq[!is.finite(hq)] <- NA
  c(final_share = mean(final), final_lo = fb[1L], final_hi = fb[2L],
    half_step = hq[1L], half_lo = hq[2L], half_hi = hq[3L],
    never_half = sum(!is.finite(half)))
}

simulate_sweep <- function(sets, U0, Ic, W = NULL, G = 1, Anc = 0,
                           threshold, Ra, Rb, Rc, steps, S0 = 1L, k = NULL,
                           record = integer(0), threads = default_threads(),
                           check_na = FALSE, sparse = TRUE,
                           progress = interactive(), cl = NULL, keep = TRUE) {
  vals <- .sweep_sets(sets)
  n <- length(vals)
  cols <- names(sets)
  swept <- function(p) p %in% cols
  # a parameter that every set gives needs no argument
  given <- list(threshold = !missing(threshold), Ra = !missing(Ra), Rb = !missing(Rb), Rc = !missing(Rc))
  for (p in c("threshold", .sweep_rates)) {
    full <- swept(p) || all(paste0(p, 1:2) %in% cols)
    if (!full && !given[[p]])
      .bad(p, "is missing: give it as an argument or as a column of 'sets'")
  }
  base <- list(G = if (swept("G")) NULL else .single(G, "G"),
               threshold = if (swept("threshold") || !given$threshold) NULL else .single(threshold, "threshold"))
  for (r in .sweep_rates)
    base[[r]] <- if (given[[r]] && !(swept(r) || all(paste0(r, 1:2) %in% cols))) .rate_pair(get(r), r)
  # the inputs every set shares, checked here once
  sh <- .check_shared(U0, Ic, if (swept("S0")) 1L else S0, Anc, k, steps, record)
  m <- sh$m
  kk <- sh$k
  steps <- sh$steps
  default_thr <- missing(threads)
  ctl <- .check_controls(threads, check_na, sparse, progress, cl)
  threads <- ctl$threads
  check_na <- ctl$check_na
  sparse <- ctl$sparse
  progress <- ctl$progress
  keep <- .flag(keep, "keep")
  if (!swept("S0")) S0 <- .check_status(S0, m, kk)
  # each set's own values, complete and checked before any set runs
  for (i in seq_len(n)) {
    v <- vals[[i]]
    run <- list(G = if (is.null(v$G)) base$G else v$G,
                threshold = if (is.null(v$threshold)) base$threshold else v$threshold)
    for (r in .sweep_rates) {
      x <- v[[r]]
      if (is.null(x)) x <- base[[r]]
      else if (anyNA(x)) {  # one of the pair from the argument
        x[is.na(x)] <- base[[r]][is.na(x)]
      }
      run[[r]] <- x
    }
    run$S0 <- if (is.null(v$S0)) S0 else
      .sets_cell("S0", i, function() .check_status(v$S0, m, kk))
    vals[[i]] <- list(run = run)
  }
  w <- .weights(W, m, sparse, threads)
  shared <- list(U0 = U0, Ic = Ic, W = w$W, Anc = Anc, steps = steps, k = kk,
                 record = record, threads = threads, check_na = check_na,
                 form = w$form, user_sparse = sparse)
  runs <- if (is.null(cl)) .sweep_here(shared, vals, progress) else
    .sweep_cluster(shared, vals, cl, default_thr)
  outcome <- t(vapply(seq_len(n), function(i)
    .set_outcome(runs[[i]]$counts, .start_status(vals[[i]]$run$S0, m, kk), m), numeric(7)))
  table <- .sweep_table(sets, vals, m, kk)
  structure(list(sets = table, outcome = as.data.frame(outcome),
                 runs = if (keep) runs else NULL, swept = names(table),
                 m = m, k = kk, steps = steps, weights = w$form,
                 weight_entries = w$entries,
                 workers = if (is.null(cl)) 0L else length(cl),
                 call = .compact_call(match.call())),
            class = "morvelan_sweep")
}

# One set's run as a separate simulate_population() call would make it, on
# the weights converted once: the weight form and the `sparse` flag of the
# result are those the call would report.
.sweep_run <- function(shared, run, threads) {
  res <- simulate_population(U0 = shared$U0, Ic = shared$Ic, W = shared$W, G = run$G,
                             Anc = shared$Anc, threshold = run$threshold,
                             Ra = run$Ra, Rb = run$Rb, Rc = run$Rc,
                             steps = shared$steps, S0 = run$S0, k = shared$k,
                             record = shared$record, threads = threads,
                             check_na = shared$check_na, sparse = FALSE,
                             progress = FALSE)
  res$weights <- shared$form
  res$params$weights <- shared$form
  res$params$sparse <- shared$user_sparse
  res$call <- NULL
  res
}

# An error of a set's run, raised as the run would raise it, its message
# naming the set.
.set_error <- function(e, i) {
  e$message <- sprintf("set %d: %s", i, conditionMessage(e))
  e$call <- NULL
  e$set <- i
  e
}

.sweep_here <- function(shared, vals, progress) {
  n <- length(vals)
  pb <- if (progress) utils::txtProgressBar(min = 0, max = n, style = 3) else NULL
  if (!is.null(pb)) on.exit(close(pb))
  lapply(seq_len(n), function(i) {
    r <- tryCatch(.sweep_run(shared, vals[[i]]$run, shared$threads),
                  error = function(e) stop(.set_error(e, i)))
    if (!is.null(pb)) utils::setTxtProgressBar(pb, i)
    r
  })
}

# Over a cluster: the shared inputs go to each worker once, then whole sets
# as workers become free. A worker runs a set on its share of its host's
# processors (unless `threads` was given), as a cluster run does.
.sweep_cluster <- function(shared, vals, cl, default_thr) {
  # sent with the global environment, not the namespace: a worker can only
  # take functions of the namespace once it has found the package
  load <- .sweep_worker_load
  environment(load) <- globalenv()
  hosts <- unlist(parallel::clusterCall(cl, load, .libPaths()))
  per_host <- as.vector(table(hosts)[hosts])
  on.exit(parallel::clusterCall(cl, .sweep_worker_clear))
  parallel::clusterApply(cl, lapply(per_host, function(h)
    list(shared = shared, per_host = h, default_thr = default_thr)), .sweep_worker_store)
  res <- parallel::clusterApplyLB(cl, lapply(seq_along(vals), function(i)
    list(i = i, run = vals[[i]]$run)), .sweep_worker_run)
  bad <- which(vapply(res, inherits, TRUE, "error"))
  if (length(bad)) stop(res[[bad[1L]]])
  res
}

# What a worker keeps between the calls of one sweep.
.sweep_state <- new.env(parent = emptyenv())

.sweep_worker_load <- function(libs) {
  .libPaths(unique(c(libs, .libPaths())))
  loadNamespace("morvelan")
  Sys.info()[["nodename"]]
}

.sweep_worker_store <- function(x) {
  x$shared$threads <- if (x$default_thr) max(1L, default_threads() %/% x$per_host) else
    x$shared$threads
  .sweep_state$shared <- x$shared
  invisible(NULL)
}

.sweep_worker_clear <- function() {
  rm(list = ls(.sweep_state), envir = .sweep_state)
  invisible(NULL)
}

.sweep_worker_run <- function(job) {
  s <- .sweep_state$shared
  tryCatch(.sweep_run(s, job$run, s$threads), error = function(e) .set_error(e, job$i))
}

as.data.frame.morvelan_sweep <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- cbind(data.frame(set = seq_len(nrow(x$outcome))), x$sets, x$outcome)
  out$never_half <- as.integer(out$never_half)
  if (!is.null(row.names)) row.names(out) <- row.names
  out
}

print.morvelan_sweep <- function(x, n = 10L, ...) {
  d <- as.data.frame(x)
  cat(sprintf("morvelan sweep: %d parameter set%s of %d individuals, %d repetition%s, %d step%s\n",
              nrow(d), if (nrow(d) == 1L) "" else "s", x$m, x$k, if (x$k == 1L) "" else "s",
              x$steps, if (x$steps == 1L) "" else "s"))
  cat(sprintf("weights: %s; swept: %s%s\n", x$weights, paste(x$swept, collapse = ", "),
              if (x$workers > 0L) sprintf("; on %d workers", x$workers) else ""))
  cat("final share switched (mean, 5 % and 95 %) and the step at which half had switched (median, 5 %, 95 %):\n")
  show <- d[seq_len(min(n, nrow(d))), , drop = FALSE]
  print(format(show, digits = 3), row.names = FALSE)
  if (nrow(d) > n) cat(sprintf("... and %d more sets (as.data.frame() gives all)\n", nrow(d) - n))
  invisible(x)
}

summary.morvelan_sweep <- function(object, ...) {
  d <- as.data.frame(object)
  structure(list(m = object$m, k = object$k, steps = object$steps, sets = nrow(d),
                 swept = object$swept, table = d,
                 range = rbind(final_share = range(d$final_share),
                               half_step = suppressWarnings(range(d$half_step, na.rm = TRUE)))),
            class = "summary.morvelan_sweep")
}

print.summary.morvelan_sweep <- function(x, ...) {
  cat(sprintf("morvelan sweep: %d parameter sets (%s swept); %d individuals, %d repetitions, %d steps\n\n",
              x$sets, paste(x$swept, collapse = ", "), x$m, x$k, x$steps))
  print(format(x$table, digits = 3), row.names = FALSE)
  r <- x$range
  cat(sprintf("\nfinal share switched: %.1f %% to %.1f %% over the sets\n", 100 * r[1, 1], 100 * r[1, 2]))
  if (all(is.finite(r[2, ])))
    cat(sprintf("median step at which half had switched: %s to %s\n", format(r[2, 1]), format(r[2, 2])))
  invisible(x)
}

# An outcome against one swept parameter (centre and band, one line for
# each combination of the other swept parameters) or two (an image of the
# centre, one cell per set).
plot.morvelan_sweep <- function(x, by = NULL, outcome = c("final_share", "half_step"),
                                col = "steelblue", main = NULL, xlab = NULL, ylab = NULL, ...) {
  outcome <- match.arg(outcome)
  d <- as.data.frame(x)
  vary <- x$swept[vapply(x$swept, function(p) length(unique(d[[p]])) > 1L, TRUE)]
  if (is.null(by)) {
    by <- if (length(vary) >= 1L) vary[seq_len(min(2L, length(vary)))] else x$swept[1L]
    if (length(vary) > 2L) by <- by[1L]
  }
  if (!is.character(by) || !(length(by) %in% 1:2) || anyNA(by) || !all(by %in% x$swept))
    .bad("by", "must name one or two of the swept parameters: %s", paste(x$swept, collapse = ", "))
  lab <- c(final_share = "final share switched", half_step = "step at which half had switched")
  lo <- d[[if (outcome == "final_share") "final_lo" else "half_lo"]]
  hi <- d[[if (outcome == "final_share") "final_hi" else "half_hi"]]
  y <- d[[outcome]]
  if (length(by) == 1L) {
    xv <- d[[by]]
    others <- setdiff(vary, by)
    grp <- if (length(others)) interaction(d[others], drop = TRUE, lex.order = TRUE) else factor(rep(1L, nrow(d)))
    cols <- if (nlevels(grp) == 1L) col else grDevices::hcl.colors(nlevels(grp), "Dark 3")
    yr <- range(c(lo, hi, y), na.rm = TRUE, finite = TRUE)
    if (!all(is.finite(yr))) yr <- c(0, 1)
    yr[2L] <- yr[2L] + 0.3 * max(diff(yr), 1e-9)  # room for the legends
    graphics::plot(range(xv), yr, type = "n", xlab = if (is.null(xlab)) by else xlab,
                   ylab = if (is.null(ylab)) lab[[outcome]] else ylab,
                   main = if (is.null(main)) sprintf("%s against %s", lab[[outcome]], by) else main, ...)
    for (g in seq_len(nlevels(grp))) {
      s <- which(as.integer(grp) == g)
      s <- s[order(xv[s])]
      ok <- s[!is.na(lo[s]) & !is.na(hi[s])]
      if (length(ok) > 1L)
        graphics::polygon(c(xv[ok], rev(xv[ok])), c(lo[ok], rev(hi[ok])),
                          col = grDevices::adjustcolor(cols[g], alpha.f = 0.2), border = NA)
      graphics::lines(xv[s], y[s], col = cols[g], lwd = 2, type = "o", pch = 19)
    }
    leg <- c(if (outcome == "final_share") "mean" else "median", "5 to 95 % band")
    graphics::legend("topleft", bty = "n", lwd = c(2, 10), legend = leg,
                     col = c(cols[1L], grDevices::adjustcolor(cols[1L], alpha.f = 0.2)))
    if (nlevels(grp) > 1L)
      graphics::legend("topright", bty = "n", lwd = 2, col = cols, legend = levels(grp),
                       title = paste(others, collapse = "."))
  } else {
    xs <- sort(unique(d[[by[1L]]]))
    ys <- sort(unique(d[[by[2L]]]))
    cell <- cbind(match(d[[by[1L]]], xs), match(d[[by[2L]]], ys))
    if (anyDuplicated(cell))
      .bad("by", "names %s and %s, but several sets share a pair of their values; plot against one of them",
           by[1L], by[2L])
    z <- matrix(NA_real_, length(xs), length(ys))
    z[cell] <- y
    # cells centred on the values, whatever their spacing
    edge <- function(v) if (length(v) == 1L) v + c(-0.5, 0.5) else
      c(v[1L] - (v[2L] - v[1L]) / 2, (v[-1L] + v[-length(v)]) / 2,
        v[length(v)] + (v[length(v)] - v[length(v) - 1L]) / 2)
    pal <- grDevices::hcl.colors(32L, "Blues 3", rev = TRUE)
    graphics::image(edge(xs), edge(ys), z, col = pal,
                    xlab = if (is.null(xlab)) by[1L] else xlab, ylab = if (is.null(ylab)) by[2L] else ylab,
                    main = if (is.null(main)) lab[[outcome]] else main, ...)
    if (length(z) <= 144L) {
      # light text on the dark half of the colours
      zr <- range(z, na.rm = TRUE, finite = TRUE)
      dark <- !is.na(y) & diff(zr) > 0 & (y - zr[1L]) / max(diff(zr), 1e-300) > 0.5
      graphics::text(xs[cell[, 1L]], ys[cell[, 2L]], format(y, digits = 2L), cex = 0.8,
                     col = ifelse(dark, "white", "black"))
    }
  }
  invisible(x)
}
