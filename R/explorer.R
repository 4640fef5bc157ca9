# The explorer: the model in a browser (a Shiny app). It calls
# simulate_population() and fit_population() as a user would; the page's
# values reach a run only as numbers checked against their ranges, and no
# text from the page is ever evaluated.

# The parameters with sliders, by the names that sweeps and fits use.
.xp_params <- c("threshold", "G", "Ra1", "Ra2", "Rb1", "Rb2", "Rc1", "Rc2")

# Slider ranges: min, max and step; a given value outside widens its range.
.xp_ranges <- list(threshold = c(0, 3, 0.01), G = c(0, 5, 0.05),
                   Ra1 = c(0, 1, 0.01), Ra2 = c(0, 1, 0.01),
                   Rb1 = c(0, 1, 0.01), Rb2 = c(0, 1, 0.01),
                   Rc1 = c(0, 1, 0.01), Rc2 = c(0, 1, 0.01))

# Counts the page takes: steps, repetitions and the seed.
.xp_counts <- list(steps = c(1, 5000), k = c(1, 1000), seed = c(0, .Machine$integer.max))

# Individuals recorded for the level plots (a stride over the population)
# and points drawn on the map (a sample; a larger population is sampled).
.xp_recorded <- 1000L
.xp_map_points <- 20000L

# The packages the explorer needs beyond this one.
.xp_need <- function(gui = TRUE) {
  pk <- c("shiny", "callr")
  have <- vapply(pk, requireNamespace, NA, quietly = TRUE)
  if (gui && !all(have))
    stop(sprintf("explore_population() needs the R package%s %s: install.packages(c(%s)) (and \"bslib\" for its look)",
                 if (sum(!have) > 1L) "s" else "", paste(pk[!have], collapse = " and "),
                 paste(sprintf("\"%s\"", pk[!have]), collapse = ", ")), call. = FALSE)
  invisible(TRUE)
}

# All 25 settings, as they are when the explorer is made.
.xp_settings <- function() Corvenkit::ckoptions()$morvelan

# A number written so that R reads back the same double.
.xp_num <- function(x) {
  x <- as.double(x)
  s <- vapply(x, function(v) {
    for (d in c(15L, 17L)) {
      t <- formatC(v, digits = d, format = "g")
      if (as.double(t) == v) return(trimws(t))
    }
    trimws(formatC(v, digits = 17L, format = "g"))
  }, "")
  sub("e\\+?(-?)0*([0-9])", "e\\1\\2", s)
}

# The population's recipe: the inputs given to explore_population() and,
# for those left out, a demo population drawn from coordinates.
.xp_recipe <- function(given, exprs, m, xy) {
  if (!is.null(xy)) xy <- .coordinates(xy)
  sized <- given[intersect(names(given), c("U0", "Ic", "S0", "Anc", "W"))]
  sized <- sized[!vapply(sized, function(x) is.null(x) || is.function(x), NA)]
  if (!is.null(sized$U0) || length(sized$Ic) > 1L || length(sized$S0) > 1L ||
      length(dim(sized$Anc)) >= 2L || !is.null(sized$W))
    m <- .fit_m(sized)
  else if (!is.null(xy)) m <- nrow(xy)
  m <- .fit_count(m, "m")
  if (!is.null(xy) && nrow(xy) != m)
    .bad("xy", "has %d rows, but the population has %d individuals", nrow(xy), m)
  k_fixed <- NULL
  for (a in c("U0", "Ic", "S0")) if (is.matrix(given[[a]])) k_fixed <- ncol(given[[a]])
  if (length(dim(given$Anc)) == 3L) k_fixed <- dim(given$Anc)[2L]
  steps_fixed <- if (length(dim(given$Anc)) >= 2L) utils::tail(dim(given$Anc), 1L)
  # about ten neighbours each in the unit square
  radius <- signif(sqrt(10 / (pi * m)), 3L)
  list(given = given, exprs = exprs, m = m, xy = xy, radius = radius,
       k_fixed = k_fixed, steps_fixed = steps_fixed,
       demo_xy = is.null(xy) && !"W" %in% names(given))
}

# The inputs of a run for seed, k and steps, and the R code that makes
# them. The demo's draws come in the order the code shows.
.xp_population <- function(rc, seed, k, steps) {
  g <- rc$given
  m <- rc$m
  code <- c(sprintf("set.seed(%s)", .xp_num(seed)),
            sprintf("m <- %dL; k <- %s; steps <- %s", m, .xp_num(k), .xp_num(steps)))
  # the demo's own random numbers: the session's stream is put back after
  mine <- .swap_seed(NULL, read = TRUE)
  on.exit(.swap_seed(mine), add = TRUE)
  set.seed(seed)
  xy <- rc$xy
  if (rc$demo_xy) {
    xy <- matrix(stats::runif(2 * m), m)
    code <- c(code, "xy <- matrix(runif(2 * m), m)")
  }
  given_code <- function(a) {
    e <- rc$exprs[[a]]
    if (is.symbol(e) || (is.call(e) && length(deparse(e)) == 1L && nchar(deparse(e)) <= 60L))
      sprintf("%s <- %s  # as given to explore_population()", a, deparse(e))
    else sprintf("# %s: the value given to explore_population()", a)
  }
  env <- new.env(parent = asNamespace("morvelan"))
  if ("W" %in% names(g)) {
    env$W <- g$W
    code <- c(code, given_code("W"))
  } else if (!is.null(xy)) {
    env$W <- neighbour_weights(xy, radius = rc$radius, p = 0.1, scale = 2)
    code <- c(code, sprintf("W <- neighbour_weights(xy, radius = %s, p = 0.1, scale = 2)", .xp_num(rc$radius)))
  } else env$W <- NULL
  if (!is.null(g$U0)) {
    env$U0 <- g$U0
    code <- c(code, given_code("U0"))
  } else {
    env$U0 <- matrix(stats::rnorm(m * k, 0, 0.1), m, k)
    code <- c(code, "U0 <- matrix(rnorm(m * k, 0, 0.1), m, k)")
  }
  if (!is.null(g$Ic)) {
    env$Ic <- g$Ic
    code <- c(code, given_code("Ic"))
  } else {
    env$Ic <- stats::rnorm(m, 0.5, 0.3)
    code <- c(code, "Ic <- rnorm(m, 0.5, 0.3)")
  }
  if (!is.null(g$Anc)) {
    env$Anc <- g$Anc
    code <- c(code, given_code("Anc"))
  } else {
    # a ramp of the anchor over the run, and an offset per individual and
    # repetition (so that the repetitions differ and show a band)
    offset <- new.env(parent = baseenv())
    offset$a0 <- matrix(stats::rnorm(m * k, 0, 0.3), m, k)
    f <- function(t) NULL
    body(f) <- bquote(1.1 * t / .(as.double(steps)) + a0)
    environment(f) <- offset
    env$Anc <- f
    code <- c(code, "a0 <- matrix(rnorm(m * k, 0, 0.3), m, k)", sprintf("Anc <- function(t) 1.1 * t / %s + a0", .xp_num(steps)))
  }
  env$S0 <- if (!is.null(g$S0)) g$S0 else 1L
  if (!is.null(g$S0)) code <- c(code, given_code("S0"))
  env$record <- if (!is.null(g$record)) g$record else seq(1L, m, by = max(1L, m %/% .xp_recorded))
  code <- c(code, if (!is.null(g$record)) given_code("record") else
    sprintf("record <- seq(1L, m, by = %dL)", max(1L, m %/% .xp_recorded)))
  list(env = env, code = code, xy = xy, m = m, k = k, steps = steps)
}

# The call of a run with the page's values `v` on the population `pop`:
# every input a name in pop$env, every value a number.
.xp_call <- function(v, pop, rc, progress = FALSE) {
  g <- rc$given
  args <- list(quote(simulate_population), U0 = quote(U0), Ic = quote(Ic))
  if (!is.null(pop$env$W)) args$W <- quote(W)
  args$G <- as.double(v$G)
  args$Anc <- quote(Anc)
  args$threshold <- as.double(v$threshold)
  for (r in c("Ra", "Rb", "Rc"))
    args[[r]] <- call("c", as.double(v[[paste0(r, 1)]]), as.double(v[[paste0(r, 2)]]))
  args$steps <- as.double(pop$steps)
  if (!is.null(g$S0)) args$S0 <- quote(S0)
  if (!is.matrix(pop$env$U0) && is.null(rc$k_fixed)) args$k <- as.double(pop$k)
  args$record <- quote(record)
  for (a in c("threads", "check_na", "sparse")) if (!is.null(g[[a]])) args[[a]] <- g[[a]]
  args$progress <- progress
  as.call(args)
}

.xp_code <- function(call, pop) {
  txt <- paste(deparse(call, width.cutoff = 70L), collapse = "\n  ")
  txt <- gsub("\\s+", " ", txt)
  # one argument a line after the first few
  txt <- gsub(", (Anc|Ra|steps|record|progress) =", ",\n  \\1 =", txt)
  c("library(morvelan)", pop$code, paste("run <-", txt))
}

.xp_run <- function(call, pop) eval(call, pop$env)

# What the plots draw, from a run: per-step shares over the repetitions,
# the recorded individuals' levels, and the first repetition's statuses on
# a sample of the map. Never m values a step.
.xp_summary <- function(run, xy = NULL) {
  m <- max(run$m, 1L)
  q <- function(M, p) apply(M, 1L, stats::quantile, p, names = FALSE, type = 7)
  per <- 100 * run$counts / m
  cum <- .switched_share(run)
  if (!is.matrix(cum)) cum <- matrix(cum, nrow = run$steps)
  rec <- run$records
  lev <- if (length(rec$individual)) rbind(rec$U0[1L, ], rec$U) else NULL
  map <- NULL
  if (!is.null(xy)) {
    n <- nrow(xy)
    idx <- if (n > .xp_map_points) unique(round(seq(1, n, length.out = .xp_map_points))) else seq_len(n)
    map <- list(xy = xy[idx, , drop = FALSE], start_switched = run$S[idx, 1L] == 0L & is.na(run$switch_step[idx, 1L]),
                sw = run$switch_step[idx, 1L])
  }
  list(m = run$m, k = run$k, steps = run$steps, threshold = run$threshold,
       step_mean = rowMeans(per), step_lo = q(per, 0.05), step_hi = q(per, 0.95),
       cum_mean = rowMeans(cum), cum_lo = q(cum, 0.05), cum_hi = q(cum, 0.95),
       cum_start = mean(run$switched0) / m, levels = lev, map = map)
}

# A run or a fit in a background R process (callr); the child reads the
# package as the parent does.
.xp_child <- function(task) {
  if (!is.null(task$options)) do.call(Corvenkit::ckoptions, task$options)
  if (task$what == "run") {
    pop <- if (!is.null(task$pop_file)) readRDS(task$pop_file) else task$pop
    run <- eval(task$call, pop$env)
    saveRDS(run, task$run_file, compress = FALSE)
    return(.xp_summary(run, pop$xy))
  }
  pop <- .xp_population(task$recipe, task$seed, task$k, length(task$observed))
  fixed <- as.list(pop$env)[intersect(c("U0", "Ic", "W", "Anc", "S0"), ls(pop$env))]
  fixed <- fixed[!vapply(fixed, is.null, NA)]
  v <- task$values
  fit_p <- task$fit
  if (!"threshold" %in% fit_p) fixed$threshold <- v$threshold
  if (!"G" %in% fit_p) fixed$G <- v$G
  for (r in c("Ra", "Rb", "Rc")) if (!all(paste0(r, 1:2) %in% fit_p))
    fixed[[r]] <- c(v[[paste0(r, 1)]], v[[paste0(r, 2)]])
  do.call(fit_population, c(list(observed = task$observed, start = task$start, lower = task$lower,
                                 upper = task$upper, maxeval = task$maxeval), fixed))
}

.xp_background <- function(task) {
  callr::r_bg(function(task) {
    f <- utils::getFromNamespace(".xp_child", "morvelan")
    f(task)
  }, args = list(task = task), stdout = "|", stderr = "2>&1", supervise = TRUE)
}

# The progress a background task has printed: a fit's trace lines
# ("... N evaluations, loss L ...") or a run's progress bar ("NN%").
.xp_progress <- function(text, what) {
  if (!length(text) || !nzchar(paste(text, collapse = ""))) return(NULL)
  text <- paste(text, collapse = "\n")
  if (what == "run") {
    p <- regmatches(text, gregexpr("[0-9]+%", text))[[1L]]
    if (!length(p)) return(NULL)
    return(list(percent = as.double(sub("%", "", utils::tail(p, 1L)))))
  }
  lines <- strsplit(text, "\n", fixed = TRUE)[[1L]]
  hit <- regmatches(lines, regexec("([0-9]+) evaluations.*loss ([-+0-9.eEInfa]+)", lines))
  hit <- Filter(length, hit)
  if (!length(hit)) return(NULL)
  last <- utils::tail(hit, 1L)[[1L]]
  list(evaluations = as.integer(last[2L]), loss = suppressWarnings(as.double(last[3L])))
}

# A number from the page within its range (NULL: not a usable number).
.xp_clamp <- function(x, lo, hi) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x)) return(NULL)
  min(max(as.double(x), lo), hi)
}

# The page's values, each a number within its range; NULL where one is
# missing or not a number.
.xp_values <- function(input, ranges) {
  v <- list()
  for (p in .xp_params) {
    x <- .xp_clamp(input[[p]], ranges[[p]][1L], ranges[[p]][2L])
    if (is.null(x)) return(NULL)
    v[[p]] <- x
  }
  for (p in names(.xp_counts)) {
    x <- .xp_clamp(input[[p]], .xp_counts[[p]][1L], .xp_counts[[p]][2L])
    if (is.null(x)) return(NULL)
    v[[p]] <- round(x)
  }
  v
}

# The observed curve of an uploaded CSV: a column named "observed", else
# the only numeric column (or the last of several); a message on failure.
.xp_read_observed <- function(path) {
  d <- tryCatch(utils::read.csv(path, nrows = 1e5, stringsAsFactors = FALSE),
                error = function(e) conditionMessage(e), warning = function(w) conditionMessage(w))
  if (is.character(d)) return(paste("The CSV file could not be read:", d))
  if (!is.data.frame(d) || !nrow(d)) return("The CSV file holds no rows.")
  col <- if ("observed" %in% names(d)) "observed" else {
    num <- names(d)[vapply(d, is.numeric, NA)]
    if (!length(num)) return("The CSV file has no numeric column (name one \"observed\").")
    utils::tail(num, 1L)
  }
  x <- d[[col]]
  if (!is.numeric(x)) return(sprintf("The column \"%s\" of the CSV file is not numeric.", col))
  x <- as.double(x)
  if (all(is.na(x))) return("The observed curve has no value.")
  if (any(is.infinite(x) | is.nan(x))) return("The observed curve must be finite or NA.")
  if (any(x < -0.5 | x > 1.5, na.rm = TRUE))
    return("The observed curve is the cumulative share switched: values in [0, 1], one a step.")
  x
}

# The settings of a saved file: only the fields the explorer writes, each
# a number within its range; a message where the file is not one.
.xp_read_saved <- function(path, ranges) {
  env <- new.env(parent = emptyenv())
  got <- tryCatch(load(path, envir = env), error = function(e) NULL, warning = function(w) NULL)
  if (is.null(got) || !"settings" %in% got)
    return("This file is not one the explorer saved (an .rda file with its settings).")
  s <- env$settings
  if (!is.list(s) || is.object(s)) return("The file's settings are not a list of numbers.")
  out <- list()
  for (p in c(.xp_params, names(.xp_counts))) {
    x <- s[[p]]
    if (is.null(x)) next
    r <- if (p %in% .xp_params) ranges[[p]] else .xp_counts[[p]]
    x <- .xp_clamp(x, r[1L], r[2L])
    if (is.null(x)) return(sprintf("The file's setting \"%s\" is not a number.", p))
    out[[p]] <- x
  }
  if (!length(out)) return("The file holds none of the explorer's settings.")
  out
}

# The five plots. `s` a summary, `t` the current step, `ymax` the five
# y-axis maxima (NA: from the data), `extra` the observed and fitted
# curves and the previous run's.
.xp_plot <- function(which, s, t, ymax, extra = list(), showN = 10L, cex = 1) {
  op <- graphics::par(mar = c(4, 4, 2, 1), cex = cex)
  on.exit(graphics::par(op))
  lim <- function(i, data) {
    top <- ymax[i]
    if (!is.finite(top)) top <- max(c(data, 0), na.rm = TRUE) * 1.05
    if (!is.finite(top) || top <= 0) top <- 1
    c(0, top)
  }
  steps <- s$steps
  x <- seq_len(steps)
  band <- function(lo, hi, col) graphics::polygon(c(x, rev(x)), c(lo, rev(hi)), col = col, border = NA)
  now <- function() if (t >= 1L) graphics::abline(v = t, col = "grey40", lty = 3)
  switch(which,
    levels = {
      L <- s$levels
      n <- if (is.null(L)) 0L else min(ncol(L), if (is.na(showN)) 10L else max(0L, showN))
      yl <- if (is.finite(ymax[1L])) c(min(c(0, L[, seq_len(n)]), na.rm = TRUE), ymax[1L]) else
        range(c(0, s$threshold, L[, seq_len(n)]), finite = TRUE)
      graphics::plot(NA, xlim = c(0, steps), ylim = yl, xlab = "step", ylab = "level",
                     main = sprintf("levels of %d individuals", n))
      if (n) graphics::matlines(0:steps, L[, seq_len(n), drop = FALSE], lty = 1,
                                col = grDevices::hcl.colors(max(n, 2L), "Dark 3")[seq_len(n)])
      graphics::abline(h = s$threshold, col = "firebrick", lwd = 2)
      now()
    },
    step = {
      graphics::plot(NA, xlim = c(1, max(steps, 2L)), ylim = lim(2L, s$step_hi), xlab = "step",
                     ylab = "% switched in the step", main = "switched at each step")
      band(s$step_lo, s$step_hi, grDevices::adjustcolor("steelblue", 0.3))
      graphics::lines(x, s$step_mean, col = "steelblue", lwd = 2)
      now()
    },
    cum = {
      graphics::plot(NA, xlim = c(1, max(steps, 2L)),
                     ylim = lim(3L, c(s$cum_hi, extra$observed, extra$fitted)),
                     xlab = "step", ylab = "share switched", main = "cumulative share")
      band(s$cum_lo, s$cum_hi, grDevices::adjustcolor("steelblue", 0.3))
      if (!is.null(extra$previous)) graphics::lines(seq_along(extra$previous), extra$previous, col = "grey60", lwd = 2)
      graphics::lines(x, s$cum_mean, col = "steelblue", lwd = 2)
      if (!is.null(extra$observed)) graphics::points(seq_along(extra$observed), extra$observed, pch = 1)
      if (!is.null(extra$fitted)) graphics::lines(seq_along(extra$fitted), extra$fitted, col = "darkorange", lwd = 2, lty = 2)
      now()
    },
    dist = {
      L <- s$levels
      if (is.null(L)) {
        graphics::plot.new()
        graphics::title("no recorded individuals")
      } else {
        v <- L[min(t, steps) + 1L, ]
        v <- v[is.finite(v)]
        br <- pretty(range(c(v, s$threshold)), 40L)
        h <- graphics::hist(v, breaks = br, plot = FALSE)
        share <- h$counts / max(1L, length(v))
        graphics::plot(NA, xlim = range(br), ylim = lim(4L, share), xlab = "level",
                       ylab = "share of individuals", main = sprintf("levels at step %d", t))
        graphics::rect(h$breaks[-length(h$breaks)], 0, h$breaks[-1L], share, col = "grey75", border = "white")
        graphics::abline(v = s$threshold, col = "firebrick", lwd = 2)
      }
    },
    map = {
      mp <- s$map
      if (is.null(mp)) {
        graphics::plot.new()
        graphics::title("no coordinates: no map")
      } else {
        on <- mp$start_switched | (!is.na(mp$sw) & mp$sw <= t)
        yl <- if (is.finite(ymax[5L])) c(min(mp$xy[, 2L]), max(ymax[5L], min(mp$xy[, 2L]) + 1e-9))
              else range(mp$xy[, 2L])
        xs <- if (ncol(mp$xy) > 1L) mp$xy[, 1L] else seq_len(nrow(mp$xy))
        ys <- if (ncol(mp$xy) > 1L) mp$xy[, 2L] else mp$xy[, 1L]
        graphics::plot(xs, ys, pch = 16, cex = if (length(xs) > 2000L) 0.3 else 0.6,
                       col = ifelse(on, "firebrick", "grey70"), ylim = if (ncol(mp$xy) > 1L) yl,
                       xlab = "x", ylab = "y", asp = 1,
                       main = sprintf("switched at step %d (repetition 1)", t))
      }
    })
  invisible(NULL)
}

.xp_plot_ids <- c(levels = "plot_levels", step = "plot_step", cum = "plot_cum",
                  dist = "plot_dist", map = "plot_map")

# All five plots in one PNG, each at its size on the screen.
.xp_png <- function(file, s, t, ymax, extra, showN, sizes, cex = 1) {
  w <- vapply(sizes, `[[`, 0, 1L)
  h <- vapply(sizes, `[[`, 0, 2L)
  # two columns: levels | step, cum | dist, map
  colw <- c(max(w[c(1L, 3L, 5L)]), max(w[c(2L, 4L)]))
  rowh <- c(max(h[1:2]), max(h[3:4]), h[5L])
  grDevices::png(file, width = sum(colw), height = sum(rowh), bg = "white")
  on.exit(grDevices::dev.off())
  graphics::layout(matrix(c(1, 2, 3, 4, 5, 0), 3L, byrow = TRUE), widths = colw, heights = rowh)
  for (p in names(.xp_plot_ids)) .xp_plot(p, s, t, ymax, extra, showN, cex)
}

# The screenshot command of the settings as a program and its arguments
# (split at blanks; nothing of it comes from the page), or NULL when the
# program is not on this machine.
.xp_screenshot_command <- function(cmd) {
  words <- strsplit(trimws(cmd), "[[:space:]]+")[[1L]]
  if (!length(words) || !nzchar(words[1L])) return(NULL)
  path <- Sys.which(words[1L])
  list(program = words[1L], path = if (nzchar(path)) unname(path), args = words[-1L])
}

.xp_js <- "
Shiny.addCustomMessageHandler('morvelan-click', function(id) {
  var a = document.getElementById(id); if (a) a.click();
});
"

# The page is made for each request, so that a bookmarked URL's values
# are the inputs' first values.
.xp_ui <- function(ctx) function(request) .xp_page(ctx)

.xp_page <- function(ctx) {
  st <- ctx$settings
  v <- ctx$start
  slider <- function(p) {
    r <- ctx$ranges[[p]]
    shiny::sliderInput(p, p, min = r[1L], max = r[2L], value = v[[p]], step = r[3L], ticks = FALSE)
  }
  ncol <- if (is.na(st$sliderColumn)) 2L else min(st$sliderColumn, 8L)
  width <- max(1L, 12L %/% ncol)
  sliders <- lapply(split(.xp_params, ceiling(seq_along(.xp_params) / ncol)), function(row)
    shiny::fluidRow(lapply(row, function(p) shiny::column(width, slider(p)))))
  counts <- shiny::fluidRow(
    shiny::column(4L, shiny::numericInput("steps", if (is.null(ctx$recipe$steps_fixed)) "steps" else
      "steps (fixed by the anchors)", v$steps, min = 1, max = .xp_counts$steps[2L], step = 1)),
    shiny::column(4L, shiny::numericInput("k", if (is.null(ctx$recipe$k_fixed)) "repetitions" else
      "repetitions (fixed by the inputs)", v$k, min = 1, max = .xp_counts$k[2L], step = 1)),
    shiny::column(4L, shiny::numericInput("seed", "seed", v$seed, min = 0, step = 1)))
  buttons <- shiny::div(class = "mv-buttons",
    shiny::actionButton("run", "Run", class = "btn-primary"),
    shiny::actionButton("cancel_run", "Stop"),
    shiny::actionButton("screenshot", "Screenshot"),
    shiny::downloadButton("png", "PNG"),
    shiny::bookmarkButton(id = "bookmark", label = "Bookmark"))
  right <- isTRUE(st$buttons2right)
  controls <- if (right) shiny::fluidRow(shiny::column(9L, sliders, counts), shiny::column(3L, buttons)) else
    shiny::tagList(sliders, counts, buttons)
  plot_h <- if (isTRUE(st$ratio)) NULL else "260px"
  plots <- lapply(names(.xp_plot_ids), function(p)
    shiny::plotOutput(.xp_plot_ids[[p]], height = if (is.null(plot_h)) "auto" else plot_h))
  names(plots) <- names(.xp_plot_ids)
  plot_area <- if (isTRUE(st$windows)) {
    do.call(shiny::tabsetPanel, c(list(id = "plot_tabs"), unname(Map(function(p, n) shiny::tabPanel(n, p), plots,
      c("levels", "each step", "cumulative", "distribution", "map")))))
  } else shiny::tagList(shiny::fluidRow(shiny::column(6L, plots$levels), shiny::column(6L, plots$step)),
                    shiny::fluidRow(shiny::column(6L, plots$cum), shiny::column(6L, plots$dist)),
                    shiny::fluidRow(shiny::column(6L, plots$map)))
  player <- shiny::div(class = "mv-player",
    shiny::actionButton("play", "Play"), shiny::actionButton("pause", "Pause"),
    shiny::actionButton("stepfwd", "Step"),
    shiny::div(style = "display:inline-block; width: 50%; vertical-align: middle;",
           shiny::sliderInput("frame", NULL, min = 0, max = v$steps, value = 0, step = 1, width = "100%",
                          ticks = FALSE)),
    shiny::div(style = "display:inline-block; width: 7em; vertical-align: middle;",
           shiny::numericInput("wait", "ms a frame", st$wait, min = 10, step = 100)),
    shiny::textOutput("frame_label", inline = TRUE))
  fit_tab <- shiny::tabPanel("Fit",
    shiny::checkboxGroupInput("fit_params", "parameters to fit", .xp_params, selected = "threshold", inline = TRUE),
    shiny::fileInput("observed_csv", "observed curve (CSV, a column \"observed\")", accept = c(".csv", "text/csv")),
    shiny::numericInput("maxeval", "evaluations at most", 200, min = .fit_first_evals(1L), step = 10),
    shiny::actionButton("fit", "Fit"), shiny::actionButton("cancel_fit", "Cancel fit"),
    shiny::actionButton("apply_fit", "Sliders to the estimates"),
    shiny::div(class = "mv-progress", shiny::uiOutput("fit_bar")),
    shiny::textOutput("fit_status"), shiny::tableOutput("fit_table"))
  files_tab <- shiny::tabPanel("Save and load",
    shiny::downloadButton("save", "Save the run"),
    shiny::fileInput("load", "load a saved file (.rda)", accept = c(".rda", ".RData")),
    shiny::textOutput("files_status"))
  code_tab <- shiny::tabPanel("R code", shiny::verbatimTextOutput("code"))
  font <- if (!is.na(st$fontsize)) sprintf("body { font-size: %dpx; }", st$fontsize) else ""
  theme <- if (requireNamespace("bslib", quietly = TRUE)) bslib::bs_theme(version = 5L)
  shiny::fluidPage(
    theme = theme,
    shiny::tags$head(shiny::tags$link(rel = "icon", href = "data:,"), shiny::tags$script(shiny::HTML(.xp_js)),
                 shiny::tags$style(shiny::HTML(paste(font, ".mv-buttons .btn, .mv-buttons a { margin: 2px; }",
                                             ".mv-bar { height: 1em; background: steelblue; }")))),
    shiny::titlePanel("morvelan explorer"),
    shiny::sidebarLayout(
      shiny::sidebarPanel(width = 4L, controls, shiny::uiOutput("run_bar"), shiny::textOutput("run_status")),
      shiny::mainPanel(width = 8L, player, plot_area,
                   shiny::tabsetPanel(id = "tabs", fit_tab, files_tab, code_tab))))
}

# The server. Sliders and counts are inputs of the page; everything else
# is state of the session.
.xp_server <- function(ctx) {
  st <- ctx$settings
  function(input, output, session) {
    state <- shiny::reactiveValues(summary = NULL, run = NULL, run_file = NULL, values = NULL,
                               code = NULL, run_msg = "", files_msg = "", fit = NULL,
                               fit_msg = "", fit_progress = NULL, run_progress = NULL,
                               observed = ctx$observed, previous = NULL, frame = 0L,
                               playing = FALSE, runs = 0L)
    tasks <- new.env(parent = emptyenv())  # the background processes
    pops <- new.env(parent = emptyenv())   # populations by seed, k and steps
    session$onSessionEnded(function() {
      for (p in c("run", "fit")) if (!is.null(tasks[[p]])) try(tasks[[p]]$kill(), silent = TRUE)
    })
    shiny::setBookmarkExclude(c("run", "cancel_run", "screenshot", "play", "pause", "stepfwd", "frame",
                            "fit", "cancel_fit", "apply_fit", "observed_csv", "load", "bookmark",
                            "fit_params", "maxeval", "tabs", "plot_tabs", "wait"))
    shiny::onBookmarked(function(url) shiny::updateQueryString(url))

    population <- function(v) {
      k <- if (!is.null(ctx$recipe$k_fixed)) ctx$recipe$k_fixed else v$k
      steps <- if (!is.null(ctx$recipe$steps_fixed)) ctx$recipe$steps_fixed else v$steps
      key <- paste(v$seed, k, steps)
      if (is.null(pops[[key]])) {
        rm(list = ls(pops), envir = pops)  # one population kept at a time
        pops[[key]] <- .xp_population(ctx$recipe, v$seed, k, steps)
      }
      pops[[key]]
    }

    done_run <- function(s, run, file, v, code) {
      if (isTRUE(st$join_models) && !is.null(state$summary)) state$previous <- state$summary$cum_mean
      state$summary <- s
      state$run <- run
      state$run_file <- file
      state$values <- v
      state$code <- code
      state$runs <- state$runs + 1L
      state$run_msg <- sprintf("Run %d: %d individuals, %d repetitions, %d steps; %.1f %% switched at the end.",
                               state$runs, s$m, s$k, s$steps, 100 * s$cum_mean[s$steps])
      # the first run shows step Tstart (and plays with startwith 2); a
      # later one the step shown before, within its steps
      first <- min(max(0L, st$Tstart), s$steps)
      state$frame <- if (state$runs == 1L) first else min(state$frame, s$steps)
      if (state$runs == 1L && st$startwith >= 2L) state$playing <- TRUE
      shiny::updateSliderInput(session, "frame", max = s$steps, value = state$frame)
    }

    start_run <- function(v, background_ok = TRUE, auto = FALSE) {
      # a slider's run: only for values not run yet, and never over another
      if (auto && (is.null(v) || identical(v, state$values) || !is.null(tasks$run)))
        return(invisible(FALSE))
      if (is.null(v)) {
        state$run_msg <- "Every slider and count needs a number."
        return(invisible(FALSE))
      }
      if (!is.null(tasks$run)) {
        state$run_msg <- "A run is going on: stop it first."
        return(invisible(FALSE))
      }
      pop <- tryCatch(population(v), error = function(e) e)
      if (inherits(pop, "error")) {
        state$run_msg <- paste("The population could not be made:", conditionMessage(pop))
        return(invisible(FALSE))
      }
      big <- as.double(pop$m) * pop$k * pop$steps > ctx$background_from
      if (big && !background_ok) return(invisible(FALSE))
      call <- .xp_call(v, pop, ctx$recipe, progress = big)
      code <- .xp_code(call, pop)
      if (big) {
        if (is.null(pop$file)) {
          pop$file <- tempfile("morvelan-pop", fileext = ".rds")
          saveRDS(pop, pop$file, compress = FALSE)
          pops[[ls(pops)[1L]]] <- pop
        }
        run_file <- tempfile("morvelan-run", fileext = ".rds")
        tasks$run <- .xp_background(list(what = "run", call = call, pop_file = pop$file, run_file = run_file))
        tasks$run_meta <- list(values = v, code = code, file = run_file, xy = pop$xy)
        state$run_progress <- 0
        state$run_msg <- sprintf("Running %d individuals x %d repetitions x %d steps in the background ...",
                                 pop$m, pop$k, pop$steps)
        return(invisible(TRUE))
      }
      run <- tryCatch(.xp_run(call, pop), error = function(e) e)
      if (inherits(run, "error")) {
        state$run_msg <- paste("The run failed:", conditionMessage(run))
        return(invisible(FALSE))
      }
      done_run(.xp_summary(run, pop$xy), run, NULL, v, code)
      invisible(TRUE)
    }

    values <- shiny::reactive(.xp_values(input, ctx$ranges))

    # a Run button, and runs as the sliders move where simuOnTheFly says so
    shiny::observeEvent(input$run, start_run(values()), ignoreInit = TRUE)
    moved <- shiny::debounce(values, 400)
    shiny::observeEvent(moved(), {
      if (st$simuOnTheFly >= 1L && state$runs > 0L) start_run(moved(), background_ok = st$simuOnTheFly >= 2L, auto = TRUE)
    }, ignoreInit = TRUE)
    if (st$startwith >= 1L) shiny::observe(shiny::isolate(start_run(values())), priority = -10)  # once, at start
    # the URL bookmarks the sliders and counts as they move
    shiny::observeEvent(values(), {
      v <- values()
      shiny::updateQueryString(paste0("?_inputs_&", paste(sprintf("%s=%s", names(v), vapply(v, .xp_num, "")),
                                                          collapse = "&")), mode = "replace")
    }, ignoreInit = TRUE)

    shiny::observeEvent(input$cancel_run, {
      if (!is.null(tasks$run)) {
        tasks$run$kill()
        tasks$run <- NULL
        state$run_progress <- NULL
        state$run_msg <- "The run was stopped."
      }
    })

    # the background tasks: progress, results, failures
    shiny::observe({
      if (is.null(state$run_progress) && is.null(state$fit_progress)) return()
      shiny::invalidateLater(200)
      for (what in c("run", "fit")) {
        p <- tasks[[what]]
        if (is.null(p)) next
        out <- tryCatch(p$read_output(), error = function(e) "")
        tasks[[paste0(what, "_out")]] <- utils::tail(c(tasks[[paste0(what, "_out")]], out), 50L)
        prog <- .xp_progress(tasks[[paste0(what, "_out")]], what)
        alive <- p$is_alive()
        if (!alive) {
          res <- tryCatch(p$get_result(), error = function(e) e)
          tasks[[what]] <- NULL
          tasks[[paste0(what, "_out")]] <- NULL
          if (what == "run") {
            state$run_progress <- NULL
            meta <- tasks$run_meta
            if (inherits(res, "error")) state$run_msg <- paste("The run failed:", .xp_error(res))
            else done_run(res, NULL, meta$file, meta$values, meta$code)
          } else {
            state$fit_progress <- NULL
            if (inherits(res, "error")) state$fit_msg <- paste("The fit failed:", .xp_error(res))
            else {
              state$fit <- res
              state$fit_msg <- sprintf("Fitted in %d evaluations (%s): loss %s.", res$evaluations,
                                       res$message, format(res$value, digits = 4L))
            }
          }
        } else if (what == "run") {
          state$run_progress <- if (is.null(prog)) 0 else prog$percent
        } else {
          state$fit_progress <- if (is.null(prog)) list(evaluations = 0L, loss = NA) else prog
        }
      }
    })

    # playback
    shiny::observeEvent(input$frame, {
      f <- .xp_clamp(input$frame, 0, if (is.null(state$summary)) 0 else state$summary$steps)
      if (!is.null(f)) state$frame <- as.integer(round(f))
    }, ignoreInit = TRUE)
    set_frame <- function(f) {
      state$frame <- f
      shiny::updateSliderInput(session, "frame", value = f)
    }
    shiny::observeEvent(input$play, {
      if (!is.null(state$summary) && state$frame >= state$summary$steps) set_frame(0L)
      state$playing <- TRUE
    })
    shiny::observeEvent(input$pause, state$playing <- FALSE)
    shiny::observeEvent(input$stepfwd, {
      if (!is.null(state$summary)) set_frame(min(state$frame + 1L, state$summary$steps))
    })
    tick <- new.env(parent = emptyenv())
    tick$armed <- FALSE
    shiny::observe({
      if (!isTRUE(state$playing) || is.null(state$summary)) {
        tick$armed <- FALSE
        return()
      }
      w <- .xp_clamp(input$wait, 10, 6e5)
      shiny::invalidateLater(if (is.null(w)) st$wait else w)
      shiny::isolate({
        if (tick$armed) {
          if (state$frame >= state$summary$steps) state$playing <- FALSE
          else set_frame(state$frame + 1L)
        }
        tick$armed <- TRUE
      })
    })
    output$frame_label <- shiny::renderText({
      if (is.null(state$summary)) "no run yet" else
        sprintf("step %d of %d%s", state$frame, state$summary$steps, if (state$playing) " (playing)" else "")
    })

    extra <- shiny::reactive(list(observed = state$observed, previous = state$previous,
                              fitted = if (!is.null(state$fit)) state$fit$curve$fitted))
    ymax <- as.double(st$ymax)
    cex <- if (is.na(st$fontsize)) 1 else st$fontsize / 12
    for (p in names(.xp_plot_ids)) local({
      which <- p
      id <- .xp_plot_ids[[p]]
      output[[id]] <- shiny::renderPlot({
        s <- state$summary
        shiny::validate(shiny::need(!is.null(s), "no run yet"))
        .xp_plot(which, s, state$frame, ymax, extra(), st$showNindiv, cex)
      }, height = if (isTRUE(st$ratio)) function() {
        w <- session$clientData[[paste0("output_", id, "_width")]]
        if (is.null(w)) 300 else round(0.7 * w)
      } else "auto")
    })

    output$run_bar <- shiny::renderUI(if (!is.null(state$run_progress))
      shiny::div(class = "mv-bar", style = sprintf("width: %.0f%%;", max(2, state$run_progress))))
    output$run_status <- shiny::renderText(state$run_msg)
    output$code <- shiny::renderText(paste(if (is.null(state$code)) "# no run yet" else state$code, collapse = "\n"))

    # screenshots: the plots as a PNG, or the command of the settings
    sizes <- function() lapply(.xp_plot_ids, function(id) {
      w <- session$clientData[[paste0("output_", id, "_width")]]
      h <- session$clientData[[paste0("output_", id, "_height")]]
      c(if (is.null(w) || w < 50) 480 else w, if (is.null(h) || h < 50) 260 else h)
    })
    output$png <- shiny::downloadHandler(
      filename = function() paste0(basename(st$filename), ".png"),
      content = function(file) {
        s <- state$summary
        if (is.null(s)) stop("no run yet")
        .xp_png(file, s, state$frame, ymax, shiny::isolate(extra()), st$showNindiv, sizes(), cex)
      }, contentType = "image/png")
    shiny::observeEvent(input$screenshot, {
      cmd <- .xp_screenshot_command(st$screenshot)
      if (is.null(cmd) || is.null(cmd$path)) {
        state$run_msg <- sprintf("The screenshot program %s is not on this machine (the setting 'screenshot'); the plots are saved as a PNG instead.",
                                 if (is.null(cmd)) "" else sprintf("'%s'", cmd$program))
        session$sendCustomMessage("morvelan-click", "png")
        return()
      }
      # the program and words of the setting, each passed as one argument
      res <- tryCatch(system2(cmd$path, shQuote(cmd$args), wait = FALSE, stdout = FALSE, stderr = FALSE),
                      error = function(e) e)
      state$run_msg <- if (inherits(res, "error")) paste("The screenshot program failed:", conditionMessage(res))
        else sprintf("Ran the screenshot program '%s'.", cmd$program)
    })

    # save and load
    output$save <- shiny::downloadHandler(
      filename = function() paste0(basename(st$filename), ".", st$extension),
      content = function(file) {
        run <- state$run
        if (is.null(run) && !is.null(state$run_file)) run <- readRDS(state$run_file)
        if (is.null(run)) stop("no run yet")
        settings <- state$values
        fit <- state$fit
        save(list = c("run", "settings", if (!is.null(fit)) "fit"), file = file)
      })
    shiny::observeEvent(input$load, {
      f <- input$load
      got <- if (isTRUE(f$size > ctx$max_upload)) "The file is larger than the upload limit." else
        .xp_read_saved(f$datapath, ctx$ranges)
      if (is.character(got)) {
        state$files_msg <- got
        return()
      }
      for (p in names(got)) {
        if (p %in% .xp_params) shiny::updateSliderInput(session, p, value = got[[p]])
        else shiny::updateNumericInput(session, p, value = got[[p]])
      }
      state$files_msg <- sprintf("Loaded %s: %s.", f$name,
                                 paste(sprintf("%s = %s", names(got), vapply(got, .xp_num, "")), collapse = ", "))
    })
    output$files_status <- shiny::renderText(state$files_msg)

    # fitting in the background
    shiny::observeEvent(input$observed_csv, {
      f <- input$observed_csv
      got <- if (isTRUE(f$size > ctx$max_upload)) "The file is larger than the upload limit." else
        .xp_read_observed(f$datapath)
      if (is.character(got)) {
        state$fit_msg <- got
        return()
      }
      state$observed <- got
      state$fit_msg <- sprintf("Observed curve of %d steps from %s.", length(got), f$name)
    })
    shiny::observeEvent(input$fit, {
      v <- values()
      if (!is.null(tasks$fit)) return(state$fit_msg <- "A fit is going on.")
      if (is.null(state$observed)) return(state$fit_msg <- "A fit needs an observed curve: explore_population(observed = ...) or a CSV file.")
      if (is.null(v)) return(state$fit_msg <- "Every slider and count needs a number.")
      fp <- intersect(input$fit_params, .xp_params)
      if (!length(fp)) return(state$fit_msg <- "Tick at least one parameter to fit.")
      # the search's least cap for these parameters; a smaller one asked
      # for is raised to it, and said so
      least <- .fit_first_evals(length(fp))
      maxeval <- .xp_clamp(input$maxeval, 1, 1e5)
      if (is.null(maxeval)) maxeval <- 200
      raised <- maxeval < least
      if (raised) {
        maxeval <- least
        shiny::updateNumericInput(session, "maxeval", value = least)
      }
      lower <- vapply(fp, function(p) ctx$ranges[[p]][1L], 0)
      upper <- vapply(fp, function(p) ctx$ranges[[p]][2L], 0)
      start <- pmin(pmax(unlist(v[fp]), lower), upper)
      k <- if (!is.null(ctx$recipe$k_fixed)) ctx$recipe$k_fixed else st$fit_repetitions
      opts <- st[c("fit_repetitions", "pgtol", "factr")]
      opts$tracefit <- max(1L, st$tracefit)
      tasks$fit <- .xp_background(list(what = "fit", recipe = ctx$recipe, seed = v$seed, k = k,
                                       observed = state$observed, values = v, fit = fp,
                                       start = start, lower = lower, upper = upper,
                                       maxeval = round(maxeval), options = opts))
      state$fit_progress <- list(evaluations = 0L, loss = NA)
      state$fit_msg <- if (raised)
        sprintf("Fitting in the background (evaluations at most raised to %d: a fit of %d parameter%s takes that many before it can stop) ...",
                least, length(fp), if (length(fp) == 1L) "" else "s") else "Fitting in the background ..."
    })
    # the least cap of the evaluations follows the parameters ticked
    shiny::observeEvent(input$fit_params, ignoreNULL = FALSE, {
      fp <- intersect(input$fit_params, .xp_params)
      shiny::updateNumericInput(session, "maxeval", min = .fit_first_evals(max(1L, length(fp))))
    })
    shiny::observeEvent(input$cancel_fit, {
      if (!is.null(tasks$fit)) {
        tasks$fit$kill()
        tasks$fit <- NULL
        tasks$fit_out <- NULL
        state$fit_progress <- NULL
        state$fit_msg <- "The fit was cancelled."
      }
    })
    shiny::observeEvent(input$apply_fit, {
      f <- state$fit
      if (is.null(f)) return(state$fit_msg <- "No fit yet.")
      for (p in names(f$coefficients)) shiny::updateSliderInput(session, p, value = f$coefficients[[p]])
      state$fit_msg <- "The sliders are at the estimates."
    })
    output$fit_bar <- shiny::renderUI(if (!is.null(state$fit_progress))
      shiny::div(sprintf("%d evaluations so far, loss %s", state$fit_progress$evaluations,
                     if (is.na(state$fit_progress$loss)) "-" else format(state$fit_progress$loss, digits = 4L))))
    output$fit_status <- shiny::renderText(state$fit_msg)
    output$fit_table <- shiny::renderTable({
      f <- state$fit
      if (is.null(f)) return(NULL)
      d <- data.frame(parameter = names(f$coefficients), estimate = unname(f$coefficients))
      if (!is.null(f$ranges)) {
        d$range_lower <- f$ranges$lower
        d$range_upper <- f$ranges$upper
        d$poorly_identified <- d$parameter %in% f$poorly_identified
      }
      d
    }, digits = 4L)
    # outputs of the tabs not shown stay current (and readable)
    for (id in c("code", "fit_bar", "fit_status", "fit_table", "files_status", "save"))
      shiny::outputOptions(output, id, suspendWhenHidden = FALSE)
  }
}

.xp_error <- function(e) {
  p <- e$parent
  conditionMessage(if (inherits(p, "condition")) p else e)
}

explore_population <- function(U0, Ic, W, G, Anc, threshold, Ra, Rb, Rc, steps,
                               S0, k, record, threads, check_na, sparse,
                               observed = NULL, xy = NULL, m = 500, seed = 1,
                               ranges = NULL, background = 5e7, max_upload = 5 * 2^20,
                               host = "127.0.0.1", port = NULL) {
  settings <- .xp_settings()
  gui <- isTRUE(settings$gui)
  .xp_need(gui)
  given <- list()
  exprs <- list()
  for (a in c("U0", "Ic", "Anc", "S0", "record", "threads", "check_na", "sparse")) {
    if (!eval(call("missing", as.symbol(a)))) {
      given[[a]] <- get(a)
      exprs[[a]] <- eval(call("substitute", as.symbol(a)))
    }
  }
  if (!missing(W)) {
    given["W"] <- list(W)
    exprs$W <- substitute(W)
  }
  rc <- .xp_recipe(given, exprs, m, xy)
  # starting values: those given, else a demo's
  start <- list(threshold = 1, G = 1, Ra1 = 0.3, Ra2 = 0.1, Rb1 = 0.5, Rb2 = 0.2, Rc1 = 0.1, Rc2 = 0.05)
  pair <- function(x, arg) {
    if (!.is_num(x) || !length(x) || length(x) > 2L || !all(is.finite(x)))
      .bad(arg, "must be one or two finite numbers")
    rep_len(as.double(x), 2L)
  }
  if (!missing(threshold)) start$threshold <- .single_param(threshold, "threshold", function(x) TRUE, "finite number")
  if (!missing(G)) start$G <- .single_param(G, "G", function(x) TRUE, "finite number")
  for (r in c("Ra", "Rb", "Rc")) if (!eval(call("missing", as.symbol(r)))) {
    x <- pair(get(r), r)
    start[[paste0(r, 1)]] <- x[1L]
    start[[paste0(r, 2)]] <- x[2L]
  }
  start$steps <- if (!missing(steps)) .fit_count(steps, "steps") else
    if (!is.null(rc$steps_fixed)) rc$steps_fixed else
    if (!is.null(observed)) length(observed) else
    if (is.na(settings$numberSteps) || settings$numberSteps < 1L) 20L else settings$numberSteps
  start$k <- if (!missing(k)) .fit_count(k, "k") else if (!is.null(rc$k_fixed)) rc$k_fixed else
    as.integer(max(1, min(40, floor(1.6e7 / rc$m))))
  start$seed <- .fit_count(seed, "seed", min = 0L)
  rg <- .xp_ranges
  if (!is.null(ranges)) {
    if (!is.list(ranges) || is.null(names(ranges)) || length(setdiff(names(ranges), .xp_params)))
      .bad("ranges", "must be a named list of ranges of %s", paste(.xp_params, collapse = ", "))
    for (p in names(ranges)) {
      r <- ranges[[p]]
      if (!.is_num(r) || !length(r) %in% 2:3 || !all(is.finite(r)) || r[1L] >= r[2L])
        .bad("ranges", "must give each parameter c(min, max) or c(min, max, step); \"%s\" is not that", p)
      rg[[p]] <- c(as.double(r[1:2]), if (length(r) == 3L) r[3L] else signif((r[2L] - r[1L]) / 100, 2L))
    }
  }
  for (p in .xp_params) rg[[p]][1:2] <- c(min(rg[[p]][1L], start[[p]]), max(rg[[p]][2L], start[[p]]))
  if (!is.null(observed)) {
    observed <- .fit_observed(observed)
    .fit_observed_range(observed, TRUE)
  }
  ctx <- list(settings = settings, recipe = rc, start = start, ranges = rg, observed = observed,
              max_upload = max_upload,
              background_from = .single_param(background, "background", function(x) x >= 0, "number of at least 0"))
  if (!gui) {
    pop <- .xp_population(rc, start$seed, start$k, start$steps)
    return(.xp_run(.xp_call(start, pop, rc), pop))
  }
  old <- NULL
  shiny::shinyApp(.xp_ui(ctx), .xp_server(ctx), enableBookmarking = "url",
                  onStart = function() {
                    old <<- options(shiny.maxRequestSize = max_upload)
                    shiny::onStop(function() options(old))
                  },
                  options = c(list(host = host), if (!is.null(port)) list(port = port)))
}
