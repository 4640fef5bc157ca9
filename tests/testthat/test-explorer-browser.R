# The explorer in a real browser (shinytest2 driving Chromium): the page
# as a person uses it. The app runs in a child R process, which finds the
# package through R_LIBS. With MORVELAN_SCREENSHOTS set to a folder, the
# tests also write the vignette's screenshots there.
skip_on_cran()
skip_if_not_installed("shiny")
skip_if_not_installed("callr")
skip_if_not_installed("shinytest2")
skip_if_not_installed("chromote")
skip_if_not_installed("png")

local({
  chrome <- Sys.getenv("CHROMOTE_CHROME")
  if (!nzchar(chrome)) chrome <- unname(Sys.which(c("chromium", "chromium-browser", "google-chrome")))
  chrome <- chrome[nzchar(chrome)][1L]
  skip_if(is.na(chrome), "no Chromium on this machine")
  Sys.setenv(CHROMOTE_CHROME = chrome)
  # the sandbox is off only where Chromium cannot have it, as root; the
  # machine's network is closed, so no background connections
  args <- setdiff(chromote::default_chrome_args(), "--no-sandbox")
  if (identical(Sys.info()[["effective_user"]], "root")) args <- c(args, "--no-sandbox")
  chromote::set_chrome_args(c(args, "--disable-background-networking", "--disable-component-update",
                              "--disable-sync", "--disable-quic", "--no-first-run"))
})

shots <- Sys.getenv("MORVELAN_SCREENSHOTS")
shot <- function(app, name, selector = "html") {
  if (!nzchar(shots)) return(invisible())
  unlink(file.path(shots, name))
  app$get_screenshot(file.path(shots, name), selector = selector)
}

# The value of an output once it matches `pattern` (bounded by a timeout;
# background tasks are not waited for by wait_for_idle()).
await_text <- function(app, output, pattern, timeout = 120) {
  app$wait_for_js(sprintf("(function() { var e = document.getElementById('%s');
    return e !== null && /%s/.test(e.innerText); })()", output, pattern), timeout = timeout * 1000)
  app$get_value(output = output)
}

xp_driver <- function(app, name, ...) {
  shinytest2::AppDriver$new(app, name = name, width = 1200, height = 1000, seed = 1,
                            load_timeout = 60 * 1000, timeout = 30 * 1000, ...)
}

# A run made by simulate_population() from the code the page shows.
code_run <- function(code) {
  e <- new.env()
  eval(parse(text = code), e)
  e$run
}

test_that("the page loads without errors; a run after a slider change is saved as simulate_population() gives it, and loads back", {
  op <- Corvenkit::ckoptions()$morvelan
  on.exit(Corvenkit::ckoptions(op[c("ymax", "wait", "Tstart")]))
  Corvenkit::ckoptions(ymax = c(1.5, 6, 1, 0.1, NA), wait = 5000, Tstart = 22)
  app <- xp_driver(explore_population(m = 1000, steps = 30, k = 10), "explorer")
  on.exit(app$stop(), add = TRUE)
  await_text(app, "run_status", "^Run 1")
  expect_identical(app$get_value(output = "frame_label"), "step 22 of 30")   # Tstart
  shot(app, "explorer-page.png")
  logs <- as.data.frame(app$get_logs())
  expect_identical(nrow(logs[logs$location == "chromote" & logs$level == "error", ]), 0L)
  expect_equal(app$get_value(input = "threshold"), 1)

  app$set_inputs(threshold = 1.15, Rb1 = 0.45)
  app$click("run")
  msg <- await_text(app, "run_status", "^Run [0-9]+: .* 30 steps")
  code <- app$get_value(output = "code")
  expect_match(code, "threshold = 1.15", fixed = TRUE)
  saved <- app$get_download("save")
  expect_identical(basename(saved), "morvelan.rda")
  e <- new.env()
  expect_setequal(load(saved, envir = e), c("run", "settings"))
  expect_identical(e$run, code_run(code))
  expect_identical(e$run$threshold, 1.15)
  expect_identical(e$run$params$Rb, c(0.45, 0.2))

  # the saved file loads back: the sliders move to its values
  app$set_inputs(threshold = 2, Rb1 = 0.9)
  app$upload_file(load = saved)
  await_text(app, "files_status", "^Loaded")
  app$wait_for_idle()
  expect_identical(app$get_value(input = "threshold"), 1.15)
  expect_identical(app$get_value(input = "Rb1"), 0.45)

  # a bad upload shows its message and moves nothing
  bad <- tempfile(fileext = ".rda")
  writeLines("not a saved file", bad)
  app$upload_file(load = bad)
  expect_identical(await_text(app, "files_status", "not one"),
                   "This file is not one the explorer saved (an .rda file with its settings).")
  expect_identical(app$get_value(input = "threshold"), 1.15)
  csv <- tempfile(fileext = ".csv")
  writeLines(c("observed", "a", "b"), csv)
  app$upload_file(observed_csv = csv)
  expect_match(await_text(app, "fit_status", "not numeric"), "not numeric")

  # the PNG of the plots is not blank
  png_file <- app$get_download("png")
  img <- png::readPNG(png_file)
  expect_gt(dim(img)[2L], 600)
  expect_gt(length(unique(as.vector(round(img[, , 1:3] * 255)))), 20)
  expect_gt(mean(img[, , 1:3] < 0.5), 0.005)   # lines and text, not a white page
  if (nzchar(shots)) file.copy(png_file, file.path(shots, "explorer-plots.png"), overwrite = TRUE)

  # the default screenshot program is missing here: the page says so
  if (!nzchar(Sys.which("xfce4-screenshooter"))) {
    app$click("screenshot")
    expect_match(await_text(app, "run_status", "not on this machine"),
                 "The screenshot program 'xfce4-screenshooter' is not on this machine")
  }

  # the code panel
  app$set_inputs(tabs = "R code", wait_ = FALSE)
  shot(app, "explorer-code.png", "#code")
  logs <- as.data.frame(app$get_logs())
  expect_identical(nrow(logs[logs$location == "chromote" & logs$level == "error", ]), 0L)
})

test_that("playback advances, and a bookmarked URL restores the sliders", {
  # an app folder: AppDriver makes an app object anew from its page and
  # server, without its bookmarking; a folder's app runs as it is
  dir <- tempfile("xp-app")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines(c("library(morvelan)", "Corvenkit::ckoptions(wait = 100)",
               "explore_population(m = 300, steps = 12, k = 4)"), file.path(dir, "app.R"))
  app <- xp_driver(dir, "playback")
  on.exit(app$stop(), add = TRUE)
  await_text(app, "run_status", "^Run 1")
  expect_identical(app$get_value(output = "frame_label"), "step 1 of 12")
  app$click("play")
  expect_identical(await_text(app, "frame_label", "^step 12 of 12$"), "step 12 of 12")
  app$set_inputs(frame = 4)
  app$click("stepfwd")
  expect_identical(await_text(app, "frame_label", "^step 5 of 12$"), "step 5 of 12")

  app$set_inputs(threshold = 0.85)
  ok <- tryCatch({
    app$wait_for_js("window.location.search.indexOf('threshold=0.85') >= 0", timeout = 30 * 1000)
    TRUE
  }, error = function(e) FALSE)
  if (!ok) print(as.data.frame(app$get_logs()))
  expect_true(ok)
  url <- app$get_js("window.location.href")
  # the bookmarked URL in a browser tab of its own (AppDriver would
  # rewrite its query)
  b <- chromote::ChromoteSession$new()
  on.exit(b$close(), add = TRUE)
  loaded <- b$Page$loadEventFired(wait_ = FALSE)
  b$Page$navigate(url, wait_ = FALSE)
  b$wait_for(loaded)
  from <- function(id) b$Runtime$evaluate(sprintf("document.getElementById('%s').getAttribute('data-from')", id))$result$value
  expect_identical(from("threshold"), "0.85")
  expect_identical(from("G"), "1")
})

test_that("a fit runs in the background while the page answers, shows its progress, and cancel stops it", {
  op <- Corvenkit::ckoptions()$morvelan
  on.exit(Corvenkit::ckoptions(op[c("fit_repetitions", "wait", "ymax")]))
  Corvenkit::ckoptions(fit_repetitions = 60, wait = 5000, ymax = c(1.5, 6, 1, 0.1, NA))
  set.seed(2)
  obs <- pmin(1, seq(0, 1.2, length.out = 25)^2)
  app <- xp_driver(explore_population(m = 4000, steps = 25, k = 8, observed = obs), "fit")
  on.exit(app$stop(), add = TRUE)
  await_text(app, "run_status", "^Run 1")
  app$set_inputs(tabs = "Fit", wait_ = FALSE)
  app$set_inputs(fit_params = c("threshold", "G", "Ra1", "Rb1"), maxeval = 100000)
  # the least cap the page takes follows the parameters ticked: the
  # start and a simplex of 5 points for 4 parameters
  min_of <- function() app$get_js("document.getElementById('maxeval').getAttribute('min')")
  for (i in 1:50) if (!identical(min_of(), "6")) Sys.sleep(0.1)
  expect_identical(min_of(), "6")
  app$click("fit")
  await_text(app, "fit_bar", "[1-9][0-9]* evaluations so far")
  # the page answers: a run while the fit goes on
  app$set_inputs(threshold = 1.3)
  app$click("run")
  await_text(app, "run_status", "^Run 2")
  expect_match(app$get_value(output = "fit_status"), "Fitting in the background")
  shot(app, "explorer-fit.png")
  app$click("cancel_fit")
  expect_identical(await_text(app, "fit_status", "cancelled"), "The fit was cancelled.")
  expect_null(app$get_value(output = "fit_table"))
})
