\name{explore_population}
\alias{explore_population}
\title{The Model in a Browser: Sliders, Playback, Plots, Fitting and Saving}
\description{
  Makes a Shiny app in which the parameters of
  \code{\link{simulate_population}} are sliders: a run is drawn in five
  plots, played back step by step, fitted to an observed curve in the
  background, saved, loaded and reproduced by the R code the page shows.
  Printing the app at the console opens it in the browser, as
  \code{shiny::shinyApp()} objects do.
}
\usage{
explore_population(U0, Ic, W, G, Anc, threshold, Ra, Rb, Rc, steps, S0, k,
                   record, threads, check_na, sparse, observed = NULL,
                   xy = NULL, m = 500, seed = 1, ranges = NULL,
                   background = 5e7, max_upload = 5 * 2^20,
                   host = "127.0.0.1", port = NULL)
}
\arguments{
  \item{U0, Ic, W, Anc, S0, record, threads, check_na, sparse}{inputs of
    \code{\link{simulate_population}}, used as given. Each one left out
    comes from a demo population drawn from the seed: \code{m} points in
    the unit square (or \code{xy}), weights of about ten neighbours each
    from \code{\link{neighbour_weights}}, starting levels \code{N(0, 0.1)}
    per individual and repetition, own levels \code{N(0.5, 0.3)}, and
    anchors that rise from 0 to 1.1 over the run with an offset
    \code{N(0, 0.3)} per individual. \code{W = NULL} runs without
    neighbours. The recorded individuals are by default 1000 spread over
    the population (all of a smaller one).}
  \item{G, threshold, Ra, Rb, Rc}{the starting values of the sliders
    (\code{Ra} gives \code{Ra1} and \code{Ra2}, and so on); by default 1,
    1, \code{c(0.3, 0.1)}, \code{c(0.5, 0.2)} and \code{c(0.1, 0.05)}.}
  \item{steps, k}{the starting number of steps (by default the option
    \code{numberSteps}, or the length of \code{observed}) and of
    repetitions (by default 40, fewer for populations of more than
    400,000). Inputs given per repetition or per step fix them.}
  \item{observed}{an observed curve, the cumulative share switched after
    each step (as \code{\link{fit_population}} takes it), drawn over the
    simulated one and fitted by the Fit button. A CSV file can be
    uploaded on the page instead.}
  \item{xy}{coordinates of the individuals (a matrix, one row each), for
    the map; the demo draws its own.}
  \item{m}{the number of individuals of the demo population.}
  \item{seed}{the starting seed, from which the demo's inputs are drawn.}
  \item{ranges}{a named list of slider ranges, \code{c(min, max)} or
    \code{c(min, max, step)} by parameter name; the defaults are 0 to 3
    for \code{threshold}, 0 to 5 for \code{G} and 0 to 1 for the rates.
    A starting value outside widens its range.}
  \item{background}{runs of more than this many level updates
    (\code{m * k * steps}) go to a background R process, with a progress
    bar and a Stop button; smaller runs are made at once.}
  \item{max_upload}{the largest file the page takes, in bytes.}
  \item{host, port}{where the app listens when it is run; by default only
    on this machine.}
}
\details{
  \emph{Inputs.} The sliders' input ids are the names that sweeps and fits
  use: \code{threshold}, \code{G}, \code{Ra1}, \code{Ra2}, \code{Rb1},
  \code{Rb2}, \code{Rc1}, \code{Rc2}; beside them \code{steps},
  \code{k} (repetitions) and \code{seed}. The Run button runs; whether a
  moved slider runs by itself follows the option \code{simuOnTheFly}.
  A value from the page reaches a run only as a number within its range;
  no text from the page is ever evaluated.

  \emph{Plots}, each with its y axis up to one of the five values of the
  option \code{ymax} (\code{NA}: from the data): the levels of
  \code{showNindiv} recorded individuals over the steps, with the
  threshold; the share switched in each step (in percent, the mean and
  the 5--95 \% band over the repetitions); the cumulative share, over the
  observed and fitted curves; the distribution of the recorded levels at
  the current step (the share of individuals per bin); and the map of
  the first repetition coloured by status (the y axis up to
  \code{ymax[5]}), where coordinates are known. They are drawn from
  summaries of the run (per-step means and bands, the recorded
  individuals, a sample of at most 20,000 points of the map), never m
  points a step.

  \emph{Playback}: Play, Pause, Step and a slider that scrubs through the
  steps, a frame every \code{wait} ms. The first run shows step
  \code{Tstart}; a later run keeps the step shown.

  \emph{Fitting}: the Fit button runs \code{\link{fit_population}} on the
  observed curve in a background R process (package \pkg{callr}), with
  the parameters ticked, the slider ranges as bounds and the sliders'
  values as the start; the repetitions of the demo population follow the
  option \code{fit_repetitions}. The page keeps answering, shows the
  evaluations and the loss so far, and can cancel the fit. At its end it
  shows the estimates and their ranges, draws the fitted curve, and one
  click moves the sliders to the estimates.

  \emph{Saving}: "Save the run" downloads one \code{.rda} file, named
  from the options \code{filename} and \code{extension}, that holds
  \code{run} (the run exactly as \code{simulate_population()} returns
  it), \code{settings} (the sliders' and counts' values) and \code{fit}
  when there is one. Loading such a file moves the sliders; it takes
  only those settings, each a number within its range, and a file that
  is not one gets a message. The R code tab shows the code that makes
  the run shown; the URL keeps the sliders and counts, so a bookmark
  opens the page with them.

  \emph{Screenshots}: the PNG button downloads the five plots at their
  size on the screen. The Screenshot button runs the command of the
  option \code{screenshot}: its words, split at blanks, are the program
  and its arguments, each passed as it is (no shell reads them). Where
  the program is not on the machine, as the default's often is not, the
  page says so and downloads the PNG.

  \code{?"morvelan-options"} says what each of the 25 options does here.
  The app reads them when \code{explore_population()} is called, so an
  app object keeps them wherever it runs. With the option \code{gui}
  \code{FALSE}, \code{explore_population()} opens nothing, makes one run
  with the starting values and returns it.

  The app needs the packages \pkg{shiny} and \pkg{callr} (and uses
  \pkg{bslib} where installed); without them the function says what to
  install.
}
\value{A Shiny app object (class \code{"shiny.appobj"}); with the option
  \code{gui} \code{FALSE}, the run (class \code{"morvelan_sim"}).}
\seealso{\code{\link{simulate_population}}, \code{\link{fit_population}},
  \link{morvelan-options}, \code{vignette("explorer", package = "morvelan")}}
\examples{
op <- Corvenkit::ckoptions()$morvelan$gui
Corvenkit::ckoptions(gui = FALSE)       # no browser: one run, returned
run <- explore_population(m = 200, steps = 10, k = 4)
run
Corvenkit::ckoptions(gui = op)
\dontrun{
explore_population()                    # the demo, in the browser
explore_population(m = 1e6)             # a large one: runs in the background
}
}
\keyword{dynamic}
