# The methods of a run's result (class morvelan_sim) and of a sweep's
# (class morvelan_sweep).

# Share of switched individuals per step (rows) and repetition (columns).
.switched_share <- function(x) {
  cum <- apply(x$counts, 2L, cumsum)
  if (!is.matrix(cum)) cum <- matrix(cum, nrow = x$steps)
  sweep(cum, 2L, x$switched0, `+`) / max(x$m, 1L)
}

# "1 step", "2 steps".
.count_of <- function(n, what) sprintf("%d %s%s", n, what, if (n == 1L) "" else "s")

print.morvelan_sim <- function(x, ...) {
  share <- .switched_share(x)[x$steps, ]
  cat(sprintf("morvelan simulation: %s, %s, %s\n", .count_of(x$m, "individual"),
              .count_of(x$k, "repetition"), .count_of(x$steps, "step")))
  cat(sprintf("weights: %s; threshold %s\n", x$weights, format(x$threshold)))
  if (!is.null(x$params)) .print_params(x$params)
  cat(sprintf("switched at the end: %.1f %% on average (%.1f %% to %.1f %% over repetitions)\n",
              100 * mean(share), 100 * min(share), 100 * max(share)))
  invisible(x)
}

# The run's parameters, as the result keeps them.
.print_params <- function(p) {
  pair <- function(r) if (r[1] == r[2]) format(r[1]) else sprintf("(%s, %s)", format(r[1]), format(r[2]))
  cat(sprintf("parameters: G = %s, Ra = %s, Rb = %s, Rc = %s; anchors %s\n", format(p$G),
              pair(p$Ra), pair(p$Rb), pair(p$Rc), p$anchors))
  # the count that ran, and the one asked for where the process allowed fewer
  capped <- if (!is.null(p$threads_asked) && any(p$threads < p$threads_asked))
    sprintf(" (capped from %s)", paste(unique(p$threads_asked), collapse = ", ")) else ""
  thr <- if (p$workers > 0L)
    sprintf("%d worker%s, threads per worker %s%s", p$workers, if (p$workers == 1L) "" else "s",
            paste(unique(p$threads), collapse = ", "), capped)
  else sprintf("threads %d%s", p$threads, capped)
  cat(sprintf("recorded individuals: %d; %s%s\n", p$recorded, thr,
              if (p$check_na) "; levels checked for NA after each step" else ""))
}

summary.morvelan_sim <- function(object, ...) {
  share <- .switched_share(object)
  # as a sweep's outcome has it: a repetition in which half never switched
  # counts as later than any step, so a quantile among those is NA
  half <- apply(share, 2L, function(s) {
    w <- which(s >= 0.5)
    if (length(w)) w[1L] else Inf
  })
  hq <- .quantile1(half, c(0.05, 0.5, 0.95))
  hq <- stats::setNames(as.integer(ifelse(is.finite(hq), hq, NA)), c("5%", "50%", "95%"))
  per_step <- rowMeans(object$counts)
  structure(list(m = object$m, k = object$k, steps = object$steps,
                 weights = object$weights,
                 switches_per_step = stats::setNames(per_step, seq_len(object$steps)),
                 final_share = stats::quantile(share[object$steps, ], c(0, 0.05, 0.5, 0.95, 1)),
                 mean_final_share = mean(share[object$steps, ]),
                 half_switched_step = hq,
                 never_half = sum(!is.finite(half))),
            class = "summary.morvelan_sim")
}

print.summary.morvelan_sim <- function(x, ...) {
  cat(sprintf("morvelan simulation: %s, %s, %s (weights: %s)\n\n", .count_of(x$m, "individual"),
              .count_of(x$k, "repetition"), .count_of(x$steps, "step"), x$weights))
  cat("Share switched at the end, over repetitions:\n")
  print(round(100 * x$final_share, 1))
  cat(sprintf("mean: %.1f %%\n\n", 100 * x$mean_final_share))
  if (x$never_half < x$k) {
    cat(sprintf("Step at which half of the population had switched (5 %%, 50 %%, 95 %% over repetitions%s):\n",
                if (x$never_half > 0L) "; NA among those that never got there" else ""))
    print(x$half_switched_step)
  }
  if (x$never_half > 0L)
    cat(sprintf("%d repetition%s never reached half.\n", x$never_half,
                if (x$never_half == 1L) "" else "s"))
  sps <- x$switches_per_step
  if (length(sps) > 40L) {
    # long runs: mean switches per step within 20 stretches of steps
    bins <- cut(seq_along(sps), 20L, labels = FALSE)
    lo <- tapply(seq_along(sps), bins, min)
    hi <- tapply(seq_along(sps), bins, max)
    sps <- stats::setNames(as.vector(tapply(sps, bins, mean)), paste0(lo, "-", hi))
    cat("\nMean switches per step, by stretches of steps:\n")
  } else cat("\nMean switches per step:\n")
  print(round(sps, 2))
  invisible(x)
}

plot.morvelan_sim <- function(x, what = c("share", "levels", "switch_steps"),
                              col = "steelblue", main = NULL, xlab = NULL,
                              ylab = NULL, ...) {
  what <- .choice(what, "what")
  lab <- function(v, d) if (is.null(v)) d else v
  switch(what,
         share = .plot_share(x, col, lab(main, "Switched individuals over time"),
                             lab(xlab, "step"), lab(ylab, "share switched"), ...),
         levels = .plot_levels(x, lab(main, "Levels of the recorded individuals"),
                               lab(xlab, "step"), lab(ylab, "level"), ...),
         switch_steps = .plot_switch_steps(x, col, lab(main, "Steps at which individuals switched"),
                                           lab(xlab, "step"), lab(ylab, "individuals"), ...))
  invisible(x)
}

.plot_share <- function(x, col, main, xlab, ylab, ...) {
  share <- .switched_share(x)
  steps <- seq_len(x$steps)
  faint <- grDevices::adjustcolor(col, alpha.f = max(0.12, min(0.5, 8 / x$k)))
  bandcol <- grDevices::adjustcolor(col, alpha.f = 0.2)
  graphics::plot(range(steps), c(0, 1), type = "n", main = main, xlab = xlab,
                 ylab = ylab, ...)
  band <- apply(share, 1L, stats::quantile, c(0.05, 0.95))
  graphics::polygon(c(steps, rev(steps)), c(band[1, ], rev(band[2, ])),
                    col = bandcol, border = NA)
  graphics::matlines(steps, share, lty = 1, col = faint)
  graphics::lines(steps, rowMeans(share), col = col, lwd = 3)
  graphics::legend("topleft", bty = "n", lwd = c(1, 10, 3),
                   col = c(grDevices::adjustcolor(col, alpha.f = 0.5), bandcol, col),
                   legend = c("repetitions", "5 to 95 % band", "mean"))
}

# The level after each step of every recorded individual, one line each.
.plot_levels <- function(x, main, xlab, ylab, ...) {
  r <- x$records
  if (!length(r$individual))
    stop("the run recorded no individuals: give 'record' to simulate_population()", call. = FALSE)
  steps <- seq_len(x$steps)
  cols <- grDevices::hcl.colors(max(2L, length(r$individual)), "Dark 3")[seq_along(r$individual)]
  graphics::matplot(steps, r$U, type = "l", lty = 1, col = cols, main = main,
                    xlab = xlab, ylab = ylab, ...)
  graphics::abline(h = x$threshold, lty = 2, col = "grey40")
  graphics::legend("topleft", bty = "n", lty = c(rep(1, length(cols)), 2),
                   col = c(cols, "grey40"), cex = 0.8,
                   legend = c(sprintf("individual %d, repetition %d", r$individual, r$repetition),
                              "threshold"))
}

# How many individuals switched at each step, over all repetitions.
.plot_switch_steps <- function(x, col, main, xlab, ylab, ...) {
  sw <- x$switch_step[!is.na(x$switch_step)]
  if (!length(sw))
    stop("no individual switched during the run", call. = FALSE)
  graphics::hist(sw, breaks = seq(0.5, x$steps + 0.5, length.out = min(x$steps, 50L) + 1L),
                 col = grDevices::adjustcolor(col, alpha.f = 0.6), border = col,
                 main = main, xlab = xlab, ylab = ylab, ...)
}

# The long forms share one column order: individual, repetition, step (those
# the form has), then the values. Each may be narrowed to some individuals,
# repetitions and steps (those the form has), in the order given; a form
# larger than the memory available is refused before it is built.
as.data.frame.morvelan_sim <- function(x, row.names = NULL, optional = FALSE,
                                       what = c("counts", "individuals", "records", "status"),
                                       individuals = NULL, repetitions = NULL, steps = NULL, ...) {
  what <- .choice(what, "what")
  m <- x$m; k <- x$k; nsteps <- x$steps
  has <- list(counts = c("repetitions", "steps"), individuals = c("individuals", "repetitions"),
              records = c("individuals", "repetitions", "steps"),
              status = c("individuals", "repetitions", "steps"))[[what]]
  given <- c(individuals = !is.null(individuals), repetitions = !is.null(repetitions),
             steps = !is.null(steps))
  extra <- setdiff(names(given)[given], has)
  if (length(extra))
    .bad(extra[1L], "does not apply to what = \"%s\", which selects by %s", what,
         paste0(has, " =", collapse = " and "))
  ii <- .selection(individuals, "individuals", m)
  rr <- .selection(repetitions, "repetitions", k)
  tt <- .selection(steps, "steps", nsteps)
  hint <- sprintf("select fewer with %s", paste0(has, " =", collapse = ", "))
  label <- sprintf("as.data.frame(what = \"%s\")", what)
  switch(what,
    counts = {
      n <- as.double(length(rr)) * length(tt)
      .fits_in_memory(label, .rows_text(n, 4L), n * 24, hint)
      cnt <- x$counts[, rr, drop = FALSE]
      cum <- apply(cnt, 2L, cumsum)
      if (!is.matrix(cum)) cum <- matrix(cum, nrow = nsteps)
      data.frame(repetition = rep(rr, each = length(tt)),
                 step = rep(tt, times = length(rr)),
                 switches = as.vector(cnt[tt, , drop = FALSE]),
                 cumulative = as.vector(cum[tt, , drop = FALSE]),
                 row.names = row.names)
    },
    individuals = {
      n <- as.double(length(ii)) * length(rr)
      .fits_in_memory(label, .rows_text(n, 3L), n * 16, hint)
      sw <- if (given[["individuals"]] || given[["repetitions"]])
        x$switch_step[ii, rr, drop = FALSE] else x$switch_step
      data.frame(individual = rep(ii, times = length(rr)),
                 repetition = rep(rr, each = length(ii)),
                 switch_step = as.vector(sw),
                 row.names = row.names)
    },
    records = {
      r <- x$records
      keep <- which(r$individual %in% ii & r$repetition %in% rr)
      L <- length(keep)
      n <- as.double(L) * length(tt)
      .fits_in_memory(label, .rows_text(n, 9L), n * 80, hint)
      data.frame(c(list(individual = rep(r$individual[keep], each = length(tt)),
                        repetition = rep(r$repetition[keep], each = length(tt)),
                        step = rep(tt, times = L)),
                   lapply(r[.record_fields], function(v) as.vector(v[tt, keep, drop = FALSE]))),
                 row.names = row.names)
    },
    status = {
      n <- as.double(length(ii)) * length(rr) * length(tt)
      # the statuses, their transpose and the index columns on the way
      .fits_in_memory(label, .rows_text(n, 4L), n * 28, hint)
      if (!any(given)) {
        st <- if (is.null(x$status)) .status_array(x$S, x$switch_step, nsteps) else x$status
      } else {
        at <- rep(ii, times = length(rr)) + rep(as.double(rr - 1L) * m, each = length(ii))
        st <- .Call(C_statusRows, as.integer(x$S[at]), as.integer(x$switch_step[at]),
                    as.integer(max(tt)), 0L)
        st <- t(st[tt, , drop = FALSE])
      }
      ni <- as.double(length(ii)); nr <- length(rr)
      data.frame(individual = rep(ii, times = nr * length(tt)),
                 repetition = rep(rep(rr, each = ni), times = length(tt)),
                 step = rep(tt, each = ni * nr),
                 status = as.vector(st), row.names = row.names)
    })
}

# The call a run keeps stays small: a value put into it (through
# do.call()) or a long expression stands there as a description, such as
# `<double 300 x 4>`, which cannot run again. update() refuses such a call,
# unless every description is replaced by an argument given to it.
update.morvelan_sim <- function(object, ..., evaluate = TRUE) {
  call <- object$call
  if (is.null(call))
    .bad("object", "keeps no call (a sweep's run keeps none): call simulate_population() again")
  given <- names(match.call(expand.dots = FALSE)$...)
  args <- as.list(call)[-1L]
  held <- names(args)[vapply(args, function(a) is.symbol(a) && grepl("^<.*>$", as.character(a)), NA)]
  held <- setdiff(held, given)
  if (length(held))
    .bad("object", "keeps its call with %s in place of %s (a run's call keeps no data), so update() cannot run it again; give %s to update(), or call simulate_population() with the inputs",
         paste(vapply(args[held], as.character, ""), collapse = ", "),
         paste0("'", held, "'", collapse = ", "), if (length(held) == 1L) "it" else "them")
  NextMethod()
}

# A sweep's methods: its table of sets and outcomes, printed, summarised
# and plotted.
as.data.frame.morvelan_sweep <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- cbind(data.frame(set = seq_len(nrow(x$outcome))), x$sets, x$outcome)
  out$never_half <- as.integer(out$never_half)
  if (!is.null(row.names)) row.names(out) <- row.names
  out
}

# The swept parameters whose value differs between sets (a rate pair given
# as one column varies in both of its rates, one of a pair in one).
.sweep_varying <- function(x, d = as.data.frame(x))
  x$swept[vapply(x$swept, function(p) length(unique(d[[p]])) > 1L, TRUE)]

# "p = value" for each of the parameters `ps` in row i of a sweep's table.
.param_values <- function(d, ps, i)
  paste(vapply(ps, function(p) sprintf("%s = %s", p, format(d[[p]][i], digits = 3L)), ""),
        collapse = ", ")

print.morvelan_sweep <- function(x, n = 10L, ...) {
  n <- .check_count(n, "n", min = 0L)
  d <- as.data.frame(x)
  vary <- .sweep_varying(x, d)
  same <- setdiff(x$swept, vary)
  cat(sprintf("morvelan sweep: %s of %s, %s, %s\n", .count_of(nrow(d), "parameter set"),
              .count_of(x$m, "individual"), .count_of(x$k, "repetition"), .count_of(x$steps, "step")))
  cat(sprintf("weights: %s; swept: %s%s\n", x$weights,
              if (length(vary)) paste(vary, collapse = ", ") else "nothing (the sets agree)",
              if (x$workers > 0L) sprintf("; on %d workers", x$workers) else ""))
  if (length(same)) cat(sprintf("the same in every set: %s\n", .param_values(d, same, 1L)))
  cat("final share switched (mean, 5 % and 95 %) and the step at which half had switched (median, 5 %, 95 %):\n")
  show <- d[seq_len(min(n, nrow(d))), setdiff(names(d), same), drop = FALSE]
  print(format(show, digits = 3), row.names = FALSE)
  if (nrow(d) > n) cat(sprintf("... and %d more sets (as.data.frame() gives all)\n", nrow(d) - n))
  invisible(x)
}

summary.morvelan_sweep <- function(object, ...) {
  d <- as.data.frame(object)
  structure(list(m = object$m, k = object$k, steps = object$steps, sets = nrow(d),
                 swept = object$swept, varying = .sweep_varying(object, d), table = d,
                 range = rbind(final_share = range(d$final_share),
                               half_step = suppressWarnings(range(d$half_step, na.rm = TRUE)))),
            class = "summary.morvelan_sweep")
}

print.summary.morvelan_sweep <- function(x, ...) {
  same <- setdiff(x$swept, x$varying)
  cat(sprintf("morvelan sweep: %s (%s swept); %s, %s, %s\n", .count_of(x$sets, "parameter set"),
              if (length(x$varying)) paste(x$varying, collapse = ", ") else "nothing",
              .count_of(x$m, "individual"), .count_of(x$k, "repetition"), .count_of(x$steps, "step")))
  if (length(same)) cat(sprintf("the same in every set: %s\n", .param_values(x$table, same, 1L)))
  cat("\n")
  print(format(x$table[setdiff(names(x$table), same)], digits = 3), row.names = FALSE)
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
  outcome <- .choice(outcome, "outcome")
  d <- as.data.frame(x)
  vary <- .sweep_varying(x, d)
  # only a parameter that varies between the sets is swept: against a
  # constant one every set would stand at one place
  if (!length(vary))
    .bad("x", "has no parameter that varies between its sets (they agree): there is nothing to plot against")
  if (is.null(by)) by <- vary[seq_len(if (length(vary) == 2L) 2L else 1L)]
  if (!is.character(by) || !(length(by) %in% 1:2) || anyNA(by) || !all(by %in% vary))
    .bad("by", "must name one or two of the swept parameters: %s", paste(vary, collapse = ", "))
  lab <- c(final_share = "final share switched", half_step = "step at which half had switched")
  lo <- d[[if (outcome == "final_share") "final_lo" else "half_lo"]]
  hi <- d[[if (outcome == "final_share") "final_hi" else "half_hi"]]
  y <- d[[outcome]]
  if (length(by) == 1L) {
    xv <- d[[by]]
    others <- setdiff(vary, by)
    grp <- if (length(others)) interaction(d[others], drop = TRUE, lex.order = TRUE) else factor(rep(1L, nrow(d)))
    # each line named by its values of the other parameters, "p = value"
    levels(grp) <- vapply(seq_len(nlevels(grp)), function(g)
      .param_values(d, others, match(g, as.integer(grp))), "")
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
      graphics::legend("topright", bty = "n", lwd = 2, col = cols, legend = levels(grp))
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
