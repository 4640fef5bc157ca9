# The explorer, on its server (shiny::testServer, no browser): from a
# slider change to the five new plots, for 2,000 individuals x 40
# repetitions x 60 steps, against what an R user would otherwise do for one
# look (simulate_population() with the new value, then plot() of the run
# into a PNG). Then how quickly the page answers (the player's frame
# scrubbed to another step: its label and the five plots drawn anew) while
# a run of 10^6 individuals goes on in the background, and while a fit
# goes on, against the same answer on an idle page. Skipped without shiny
# and callr.
if (requireNamespace("shiny", quietly = TRUE) && requireNamespace("callr", quietly = TRUE)) local({
  inputs <- list(threshold = 1, G = 1, Ra1 = 0.3, Ra2 = 0.1, Rb1 = 0.5, Rb2 = 0.2,
                 Rc1 = 0.1, Rc2 = 0.05, steps = 60, k = 40, seed = 1, wait = 5000)
  plots <- c("plot_levels", "plot_step", "plot_cum", "plot_dist", "plot_map")
  old <- Corvenkit::ckoptions()$morvelan
  on.exit(Corvenkit::ckoptions(old[c("simuOnTheFly", "fit_repetitions")]))
  Corvenkit::ckoptions(simuOnTheFly = 0)  # a run by the Run button only
  app <- explore_population(m = 2000, steps = 60, k = 40)
  shiny::testServer(app, {
    do.call(session$setInputs, inputs)
    th <- c(0.9, 1.1)
    i <- 0L
    look <- function() {
      i <<- i + 1L
      session$setInputs(threshold = th[i %% 2L + 1L], run = i)
      for (p in plots) output[[p]]
    }
    # the user's look: the same run, and plot() of it in a PNG
    pop <- morvelan:::.xp_population(morvelan:::.xp_recipe(list(), list(), 2000, NULL), 1, 40, 60)
    call <- morvelan:::.xp_call(c(inputs[1:8], list(steps = 60, k = 40)), pop, list(given = list()))
    png_file <- tempfile(fileext = ".png")
    user <- function() {
      call$threshold <- th[i %% 2L + 1L]
      i <<- i + 1L
      run <- eval(call, pop$env)
      grDevices::png(png_file, width = 1200, height = 780)
      plot(run)
      grDevices::dev.off()
    }
    look()
    call$threshold <- state$run$threshold
    agree <- identical(state$run, eval(call, pop$env))
    t <- paired_time(look, user, rounds = 7L)
    add_row(sprintf("explorer: slider change to five new plots, m=2000 k=40 T=60 (server, %.0f ms)", 1000 * t[1]),
            t[1], "simulate_population() + plot() to PNG", t[2], agree)
  })

  # answers while a 10^6 run and a fit go on in the background
  answer <- function(session, output, n = 20L) {
    tt <- numeric(n)
    for (j in seq_len(n)) {
      t0 <- proc.time()[[3L]]
      session$setInputs(frame = if (j %% 2L) 5 else 25)
      output$frame_label
      for (p in plots) output[[p]]
      tt[j] <- proc.time()[[3L]] - t0
    }
    stats::median(tt)
  }
  big <- explore_population(m = 1e6, steps = 30, k = 8)
  shiny::testServer(big, {
    await <- function() for (r in 1:3000) if (!is.null(state$run_progress)) { session$elapse(200); Sys.sleep(0.1) }
    do.call(session$setInputs, c(inputs[1:8], list(steps = 30, k = 8, seed = 1, wait = 5000)))
    await()  # the first run; then a second, during which the page answers
    session$setInputs(threshold = 1.1, run = 1)
    going <- !is.null(state$run_progress)
    busy <- answer(session, output)
    going <- going && !is.null(state$run_progress)
    await()
    ok <- going && is.null(state$run_progress) && identical(state$summary$threshold, 1.1)
    idle <- answer(session, output)
    add_row("explorer: the page's answer (a frame scrubbed: five plots) during a background run of 10^6 x 8 x 30",
            busy, "the same answer, idle", idle, ok)
  })
  Corvenkit::ckoptions(fit_repetitions = 40)
  obs <- pmin(1, seq(0, 1.2, length.out = 40)^2)
  fitapp <- explore_population(m = 3000, steps = 40, k = 8, observed = obs)
  shiny::testServer(fitapp, {
    do.call(session$setInputs, c(inputs[1:8], list(steps = 40, k = 8, seed = 1, wait = 5000)))
    session$setInputs(fit_params = c("threshold", "G", "Ra1"), maxeval = 400, fit = 1)
    busy <- answer(session, output)
    going <- !is.null(state$fit_progress)
    session$setInputs(cancel_fit = 1)
    Sys.sleep(1)
    idle <- answer(session, output)
    add_row("explorer: the page's answer (a frame scrubbed: five plots) during a fit in the background", busy,
            "the same answer, idle", idle, going)
  })
})
