# The explorer's server, through shiny::testServer: runs, the R code that
# reproduces them, playback, saving and loading, uploads, screenshots and
# fits in the background.
skip_if_not_installed("shiny")
skip_if_not_installed("callr")

xp_inputs <- list(threshold = 1, G = 1, Ra1 = 0.3, Ra2 = 0.1, Rb1 = 0.5, Rb2 = 0.2,
                  Rc1 = 0.1, Rc2 = 0.05, steps = 20, k = 6, seed = 3, wait = 50)

xp_tempdir <- function(env = parent.frame()) {
  d <- tempfile("xp")
  dir.create(d)
  do.call(on.exit, list(substitute(unlink(d, recursive = TRUE), list(d = d)), add = TRUE), envir = env)
  d
}

# The page of an app, as HTML.
xp_html <- function(app) as.character(environment(app$httpHandler)$ui(NULL))

# The run that the code panel's text makes, in a fresh environment.
xp_code_run <- function(code) {
  e <- new.env()
  utils::capture.output(eval(parse(text = code), e))
  e$run
}

# Waits (a bounded number of rounds) for a background task to end, the
# session's clock moved on with the real one.
xp_await <- function(session, done, rounds = 1200L) {
  for (i in seq_len(rounds)) {
    session$elapse(200)
    if (done()) return(TRUE)
    Sys.sleep(0.1)
  }
  FALSE
}

test_that("a run from the sliders is the run the R code panel reproduces", {
  app <- explore_population(m = 300)
  shiny::testServer(app, {
    do.call(session$setInputs, xp_inputs)
    session$setInputs(threshold = 1.25, Rb2 = 0.35, run = 1)
    expect_match(state$run_msg, "^Run [0-9]+: 300 individuals, 6 repetitions, 20 steps")
    run <- xp_code_run(output$code)
    expect_s3_class(run, "morvelan_sim")
    expect_identical(run, state$run)
    expect_identical(run$threshold, 1.25)
    expect_identical(run$params$Rb, c(0.5, 0.35))
    # a value from the page outside its slider's range is held within it
    session$setInputs(threshold = 1e9, run = 2)
    expect_identical(state$run$threshold, 3)
    session$setInputs(threshold = NA, run = 3)
    expect_match(state$run_msg, "needs a number")
    expect_identical(state$run$threshold, 3)
  })
})

test_that("given inputs are used as given; gui = FALSE runs once and returns the run", {
  set.seed(5)
  m <- 50
  U0 <- matrix(rnorm(m * 3, 0, 0.1), m, 3)
  Ic <- rnorm(m, 0.6, 0.2)
  direct <- simulate_population(U0 = U0, Ic = Ic, Anc = function(t) 1.1 * t / 12, threshold = 0.9,
                                G = 1, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05),
                                steps = 12, record = 1:50, progress = FALSE)
  old <- Corvenkit::ckoptions()$morvelan$gui
  Corvenkit::ckoptions(gui = FALSE)
  on.exit(Corvenkit::ckoptions(gui = old))
  set.seed(9)
  got <- explore_population(U0 = U0, Ic = Ic, W = NULL, Anc = function(t) 1.1 * t / 12, threshold = 0.9,
                            steps = 12, record = 1:50)
  after <- runif(1)
  set.seed(9)
  expect_identical(after, runif(1))   # the session's random numbers untouched
  # the demo population drawn from its seed, whatever the session's state
  demo1 <- explore_population(m = 40, steps = 5, k = 2, seed = 4)
  set.seed(123)
  demo2 <- explore_population(m = 40, steps = 5, k = 2, seed = 4)
  expect_identical(demo1$counts, demo2$counts)
  expect_identical(demo1$U, demo2$U)
  expect_s3_class(got, "morvelan_sim")
  for (f in c("counts", "U", "S", "switch_step", "records")) expect_identical(got[[f]], direct[[f]], info = f)
})

test_that("an app carries the settings it was made with", {
  op <- Corvenkit::ckoptions()$morvelan
  on.exit(Corvenkit::ckoptions(op[c("numberSteps", "wait", "sliderColumn", "buttons2right")]))
  Corvenkit::ckoptions(numberSteps = 8, wait = 123, sliderColumn = 4, buttons2right = TRUE)
  app <- explore_population(m = 100)
  Corvenkit::ckoptions(numberSteps = 30, wait = 999, sliderColumn = 1, buttons2right = FALSE)
  html <- xp_html(app)
  expect_match(html, 'id="steps" type="number" class="form-control" value="8"', fixed = TRUE)
  expect_match(html, 'id="wait" type="number" class="form-control" value="123"', fixed = TRUE)
  expect_match(html, "col-sm-3", fixed = TRUE)   # four sliders a row
  expect_match(html, "col-sm-9", fixed = TRUE)   # buttons to the right
  for (p in c("threshold", "G", "Ra1", "Ra2", "Rb1", "Rb2", "Rc1", "Rc2"))
    expect_match(html, sprintf('id="%s"', p), fixed = TRUE)
  # plots in tabs of their own, their aspect kept, a font size: a page
  # and plots drawn
  on.exit(Corvenkit::ckoptions(op[c("windows", "ratio", "fontsize")]), add = TRUE)
  Corvenkit::ckoptions(windows = TRUE, ratio = TRUE, fontsize = 15)
  app2 <- explore_population(m = 100)
  html2 <- xp_html(app2)
  expect_match(html2, 'data-value="distribution"', fixed = TRUE)
  expect_false(grepl('data-value="distribution"', html, fixed = TRUE))
  shiny::testServer(app2, {
    do.call(session$setInputs, xp_inputs)
    expect_match(output$plot_map$src, "^data:image/png;base64,")
    expect_identical(output$plot_map$height, round(0.7 * output$plot_map$width))
  })
})

test_that("playback advances a frame every 'wait' ms, steps and stops at the end", {
  op <- Corvenkit::ckoptions()$morvelan
  on.exit(Corvenkit::ckoptions(op[c("Tstart", "startwith")]))
  Corvenkit::ckoptions(Tstart = 2, startwith = 1)
  app <- explore_population(m = 100)
  shiny::testServer(app, {
    do.call(session$setInputs, xp_inputs)
    session$setInputs(steps = 5, run = 1)
    expect_identical(state$frame, 2L)    # Tstart
    session$setInputs(stepfwd = 1)
    expect_identical(state$frame, 3L)
    session$setInputs(play = 1)
    session$elapse(50)
    expect_identical(state$frame, 4L)
    session$elapse(50)
    expect_identical(state$frame, 5L)
    session$elapse(200)
    expect_false(state$playing)           # at the last step
    expect_identical(output$frame_label, "step 5 of 5")
    session$setInputs(frame = 1)
    expect_identical(state$frame, 1L)
    session$setInputs(play = 2, pause = 1)
    session$elapse(500)
    expect_identical(state$frame, 1L)
  })
})

test_that("a saved file holds the run as simulate_population() returns it, and loads back", {
  app <- explore_population(m = 200, observed = seq(0, 0.8, length.out = 20))
  shiny::testServer(app, {
    do.call(session$setInputs, xp_inputs)
    session$setInputs(threshold = 0.8, G = 2, run = 1)
    path <- output$save
    expect_match(basename(path), "\\.rda$")
    e <- new.env()
    expect_setequal(load(path, envir = e), c("run", "settings"))
    expect_identical(e$run, xp_code_run(output$code))
    expect_identical(e$settings$threshold, 0.8)
    expect_identical(e$settings$G, 2)
    # loading restores the sliders (here the session's inputs are not
    # moved by the page, so the message tells what was set)
    session$setInputs(load = list(name = "morvelan.rda", size = file.size(path), type = "",
                                  datapath = path))
    expect_match(state$files_msg, "^Loaded morvelan.rda: threshold = 0.8, G = 2, Ra1 = 0.3")
  })
})

test_that("malformed uploads get a message and change nothing else", {
  app <- explore_population(m = 100, observed = seq(0, 1, length.out = 20))
  d <- xp_tempdir()
  files <- list(
    text = c("hello", "world"),
    csv_words = c("observed", "a", "b"),
    csv_big = c("observed", "3", "5"),
    csv_inf = c("observed", "0.1", "Inf"))
  for (n in names(files)) writeLines(files[[n]], file.path(d, n))
  saveRDS(list(threshold = 1), file.path(d, "rds"))
  bad_settings <- list(threshold = "system('touch x')")
  save(bad_settings, file = file.path(d, "other.rda"))
  settings <- list(threshold = "2")
  save(settings, file = file.path(d, "chars.rda"))
  up <- function(f) list(name = basename(f), size = file.size(f), type = "", datapath = f)
  shiny::testServer(app, {
    do.call(session$setInputs, xp_inputs)
    session$setInputs(run = 1)
    before <- state$observed
    msgs <- character()
    for (f in c("text", "csv_words", "csv_big", "csv_inf")) {
      session$setInputs(observed_csv = up(file.path(d, f)))
      msgs[f] <- state$fit_msg
      expect_identical(state$observed, before, info = f)
    }
    expect_match(msgs[["text"]], "no numeric column")
    expect_match(msgs[["csv_words"]], "not numeric")
    expect_match(msgs[["csv_big"]], "cumulative share switched")
    expect_match(msgs[["csv_inf"]], "finite")
    for (f in c("text", "rds", "other.rda")) {
      session$setInputs(load = up(file.path(d, f)))
      expect_identical(state$files_msg,
                       "This file is not one the explorer saved (an .rda file with its settings).", info = f)
    }
    session$setInputs(load = up(file.path(d, "chars.rda")))
    expect_identical(state$files_msg, "The file's setting \"threshold\" is not a number.")
    expect_false(file.exists("x"))
    # a good CSV replaces the observed curve
    writeLines(c("step,observed", "1,0.1", "2,0.3", "3,NA"), file.path(d, "good.csv"))
    session$setInputs(observed_csv = up(file.path(d, "good.csv")))
    expect_identical(state$observed, c(0.1, 0.3, NA))
  })
})

test_that("the screenshot button runs only the configured program, each word one argument", {
  touch <- Sys.which("touch")
  skip_if(!nzchar(touch), "no touch program")
  d <- xp_tempdir()
  target <- file.path(d, "a;b $(echo c)")
  op <- Corvenkit::ckoptions()$morvelan$screenshot
  on.exit(Corvenkit::ckoptions(screenshot = op))
  Corvenkit::ckoptions(screenshot = paste("touch", gsub(" ", "_", target)))
  app <- explore_population(m = 50)
  Corvenkit::ckoptions(screenshot = "no-such-screenshooter -w")
  app_missing <- explore_population(m = 50)
  shiny::testServer(app, {
    do.call(session$setInputs, xp_inputs)
    session$setInputs(run = 1, screenshot = 1)
    expect_match(state$run_msg, "Ran the screenshot program 'touch'")
  })
  made <- file.path(d, "a;b_$(echo_c)")
  for (i in 1:200) if (!file.exists(made)) Sys.sleep(0.05)
  expect_true(file.exists(made))          # one argument, as written
  expect_identical(list.files(d), basename(made))
  shiny::testServer(app_missing, {
    do.call(session$setInputs, xp_inputs)
    session$setInputs(run = 1, screenshot = 1)
    expect_match(state$run_msg, "The screenshot program 'no-such-screenshooter' is not on this machine")
    png <- output$png
    expect_true(file.size(png) > 1000)
  })
})

test_that("a large run goes to the background and gives the same run", {
  app <- explore_population(m = 300, background = 0)
  shiny::testServer(app, {
    # the first run starts as the page opens; on a busy machine it may be
    # done before the inputs are all set
    do.call(session$setInputs, xp_inputs)
    expect_true(xp_await(session, function() is.null(state$run_progress)))
    expect_match(state$run_msg, "^Run 1: 300 individuals")
    session$setInputs(threshold = 1.1, run = 1)
    # the flush that starts it may take longer than the run itself on a
    # busy machine: then it is done already (its code says it went to the
    # background, below)
    if (is.null(state$run_progress)) expect_match(state$run_msg, "^Run 2: 300 individuals")
    else expect_match(state$run_msg, "in the background")
    expect_true(xp_await(session, function() is.null(state$run_progress)))
    expect_match(state$run_msg, "^Run 2: 300 individuals")
    expect_match(output$code, "progress = TRUE", fixed = TRUE)
    e <- new.env()
    load(output$save, envir = e)
    expect_identical(e$run, xp_code_run(output$code))
    # a run that is stopped leaves the last one in place
    session$setInputs(threshold = 1.3, run = 2)
    going <- !is.null(state$run_progress)
    session$setInputs(cancel_run = 1)
    if (going) {
      expect_identical(state$run_msg, "The run was stopped.")
      expect_identical(state$summary$threshold, 1.1)
    } else {
      # done before it could be stopped (a busy machine): nothing to stop
      expect_match(state$run_msg, "^Run 3: 300 individuals")
      expect_identical(state$summary$threshold, 1.3)
    }
  })
})

test_that("a fit runs in the background with the fit settings, shows progress, and can be cancelled", {
  op <- Corvenkit::ckoptions()$morvelan
  on.exit(Corvenkit::ckoptions(op["fit_repetitions"]))
  Corvenkit::ckoptions(fit_repetitions = 4)
  truth <- explore_population(m = 150, steps = 20, threshold = 1.2, k = 4)
  obs <- NULL
  shiny::testServer(truth, {
    do.call(session$setInputs, xp_inputs)
    session$setInputs(threshold = 1.2, k = 4, run = 1)
    obs <<- state$summary$cum_mean
  })
  app <- explore_population(m = 150, steps = 20, observed = obs)
  Corvenkit::ckoptions(fit_repetitions = 50)  # the app keeps its 4
  shiny::testServer(app, {
    do.call(session$setInputs, xp_inputs)
    session$setInputs(run = 1, fit_params = "threshold", maxeval = 60, fit = 1)
    expect_identical(state$fit_msg, "Fitting in the background ...")
    expect_true(xp_await(session, function() !is.null(state$fit)))
    f <- state$fit
    expect_s3_class(f, "morvelan_fit")
    expect_identical(f$k, 4L)
    expect_lt(abs(f$coefficients[["threshold"]] - 1.2), 0.1)
    expect_match(state$fit_msg, "^Fitted in [0-9]+ evaluations")
    expect_identical(output$fit_table == "", FALSE)
    session$setInputs(apply_fit = 1)
    expect_identical(state$fit_msg, "The sliders are at the estimates.")
    # a longer fit, cancelled
    session$setInputs(fit_params = c("threshold", "G", "Rb1"), maxeval = 5000, fit = 2)
    expect_false(is.null(state$fit_progress))
    session$setInputs(cancel_fit = 1)
    expect_identical(state$fit_msg, "The fit was cancelled.")
    expect_null(state$fit_progress)
    expect_identical(state$fit, f)
  })
})

test_that("the page's least cap of evaluations is the one the search keeps for the parameters ticked", {
  op <- Corvenkit::ckoptions()$morvelan
  on.exit(Corvenkit::ckoptions(op["fit_repetitions"]))
  Corvenkit::ckoptions(fit_repetitions = 4)
  expect_match(xp_html(explore_population(m = 150, steps = 20)),
               sprintf('id="maxeval"[^>]*min="%d"', morvelan:::.fit_first_evals(1L)))
  obs <- seq(0, 0.5, length.out = 20)
  app <- explore_population(m = 150, steps = 20, observed = obs)
  # 4 parameters need the start and a simplex of 5 points: a cap of 5 is
  # raised to 6, said so, and the fit keeps it
  shiny::testServer(app, {
    do.call(session$setInputs, xp_inputs)
    session$setInputs(run = 1, fit_params = c("threshold", "G", "Ra1", "Rb1"), maxeval = 5, fit = 1)
    expect_identical(state$fit_msg, paste("Fitting in the background (evaluations at most raised to 6:",
                                          "a fit of 4 parameters takes that many before it can stop) ..."))
    expect_true(xp_await(session, function() !is.null(state$fit)))
    expect_lte(state$fit$evaluations, 6L)
    expect_match(state$fit_msg, "^Fitted in [0-9]+ evaluations")
  })
})

test_that("the progress of a background task is read from what it prints", {
  expect_identical(morvelan:::.xp_progress(c("fit: round 3, 12 evaluations, loss 0.25 at threshold = 1"), "fit"),
                   list(evaluations = 12L, loss = 0.25))
  expect_null(morvelan:::.xp_progress("nothing yet", "fit"))
  expect_identical(morvelan:::.xp_progress("\r  |===    |  5%\r  |=====   | 42%", "run"), list(percent = 42))
})
