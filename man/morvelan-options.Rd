\name{morvelan-options}
\alias{morvelan-options}
\title{The Package's Options}
\description{
  \pkg{morvelan} keeps 25 options for its interactive front end,
  \code{\link{explore_population}}: an app in the browser with sliders
  that set a model's parameters, plots of a run, screenshots and the
  fitting of a model to observed data. The options are where it keeps
  its settings (how many steps a run takes, how long a frame of the
  playback lasts, what its files are called, the tolerances of its fit),
  so that they live with the simulator and are checked when they are
  set. They are set and read through the options framework of
  \pkg{Corvenkit}, under the prefix \code{"morvelan"}:
  \preformatted{
Corvenkit::ckoptions(numberSteps = 10, morvelan.wait = 2000)
Corvenkit::ckoptions()$morvelan    # all 25, in the order below
  }
}
\section{Which of them the package reads}{
  \code{\link{explore_population}} reads all 25 when it is called: an
  app keeps the values it was made with, wherever it runs, and options
  set later count for the next app. \code{\link{fit_population}} reads
  \code{cumfit}, \code{fit_repetitions}, \code{tracefit}, \code{pgtol}
  and \code{factr} when it is called (its help says how);
  \code{Corvenkit::ckoptions(tracefit = 1)} makes the fits that follow
  print their trace. No other function reads any of them:
  \code{\link{simulate_population}}, \code{\link{simulate_sweep}}, the
  weight builders and the kit's products compute the same whatever the
  options hold. If you use \pkg{morvelan} from your own R code, do not
  fit and do not explore, you can leave them alone; every setting of a
  run is an argument of the call.

  The package checks each of the 25 values when it is set, as the last
  column of the table says, and gives the values back. The values live
  as long as the package is loaded; loading it again starts from the
  defaults. A value of the wrong type ends the call with an error and
  keeps the old value; so does a fractional value for a whole-number
  option. \code{NA} for a logical option that takes \code{NA} means
  \dQuote{not set}: the explorer then does what its default says below.

  The one other setting that the package's computations read is not one
  of the 25 but \pkg{Corvenkit}'s own \code{cores} (see the last
  section).
}
\section{The options}{
  \tabular{rlll}{
    \bold{No.} \tab \bold{Name} \tab \bold{Default} \tab \bold{Checked when set} \cr
    0 \tab \code{ymax} \tab \code{c(1.3, 3, 6.7, 0.02, 6)} \tab five numbers; a shorter value is recycled \cr
    1 \tab \code{buttons2right} \tab \code{NA} \tab \code{TRUE}, \code{FALSE} or \code{NA} \cr
    2 \tab \code{join_models} \tab \code{NA} \tab \code{TRUE}, \code{FALSE} or \code{NA} \cr
    3 \tab \code{wait} \tab 5000 \tab a whole number \cr
    4 \tab \code{fontsize} \tab \code{NA} \tab a whole number; \code{NULL} gives \code{NA} \cr
    5 \tab \code{Tstart} \tab 1 \tab a whole number \cr
    6 \tab \code{showNindiv} \tab 10 \tab a whole number; \code{NULL} gives \code{NA} \cr
    7 \tab \code{screenshot} \tab \code{"xfce4-screenshooter -w -s ."} \tab a string, cut to 254 characters \cr
    8 \tab \code{filename} \tab \code{"morvelan"} \tab a string, cut to 254 characters \cr
    9 \tab \code{startwith} \tab 1 \tab a whole number \cr
    10 \tab \code{numberSteps} \tab 20 \tab a whole number; a positive odd one is raised by 1, with a warning \cr
    11 \tab \code{extension} \tab \code{"rda"} \tab a string, cut to 254 characters \cr
    12 \tab \code{sliderColumn} \tab \code{NA} \tab \code{NA} or positive; 0 or less becomes \code{NA}, with a notice \cr
    13 \tab \code{cumfit} \tab \code{TRUE} \tab only \code{TRUE}: \code{FALSE} is an error \cr
    14 \tab \code{fit_repetitions} \tab 100 \tab at least 1 (less gives 1, with a warning) \cr
    15 \tab \code{fit_operators} \tab \code{FALSE} \tab \code{TRUE} or \code{FALSE} \cr
    16 \tab \code{ratio} \tab \code{NA} \tab \code{TRUE}, \code{FALSE} or \code{NA} \cr
    17 \tab \code{tracefit} \tab 0 \tab at least 0 (less gives 0, with a warning) \cr
    18 \tab \code{pgtol} \tab 0.1 \tab at least 0 (less gives 0, with a warning) \cr
    19 \tab \code{factr} \tab 1e14 \tab positive (else 1, with a warning) \cr
    20 \tab \code{fit_m} \tab \code{FALSE} \tab \code{TRUE} or \code{FALSE} \cr
    21 \tab \code{windows} \tab \code{NA} \tab \code{TRUE}, \code{FALSE} or \code{NA} \cr
    22 \tab \code{max_increasing} \tab 3 \tab at least 0 (less gives 0, with a warning) \cr
    23 \tab \code{simuOnTheFly} \tab 2 \tab at least 0 (less gives 0, with a warning) \cr
    24 \tab \code{gui} \tab \code{TRUE} \tab \code{TRUE} or \code{FALSE} \cr
  }
}
\section{What each option does}{
  In \code{\link{explore_population}} (the explorer) and in
  \code{\link{fit_population}} (a fit):
  \describe{
    \item{\code{ymax}}{the explorer: the upper ends of the y axes of its
      five plots, in order: the levels of individuals (level units), the
      share switched in each step (percent), the cumulative share
      switched (a share), the distribution of levels (the share of
      individuals in a bin) and the map (the y coordinate). \code{NA}
      for one of them: from the data.}
    \item{\code{buttons2right}}{the explorer: \code{TRUE} puts the Run,
      Stop, Screenshot, PNG and Bookmark buttons in a column to the right
      of the sliders; \code{FALSE} or \code{NA}, below them.}
    \item{\code{join_models}}{the explorer: \code{TRUE} draws the
      previous run's cumulative curve (grey) with the current one, to
      compare two settings; \code{FALSE} or \code{NA}, only the current.}
    \item{\code{wait}}{the explorer: milliseconds between two frames of
      the playback (the page's \dQuote{ms a frame} starts with it).}
    \item{\code{fontsize}}{the explorer: the page's font size in pixels,
      and the plots' text in proportion (12 is the plots' usual size);
      \code{NA}: the browser's.}
    \item{\code{Tstart}}{the explorer: the step the player shows after the
      first run (0 is the start, before the first step); a value beyond
      the run shows its last step.}
    \item{\code{showNindiv}}{the explorer: how many of the recorded
      individuals the plot of levels draws (\code{NA}: 10).}
    \item{\code{screenshot}}{the explorer: the command its Screenshot
      button runs. Its words, split at blanks, are the program and its
      arguments, each passed as one argument without a shell; nothing of
      the page enters it. Where the program is not on the machine (the
      default's \code{xfce4-screenshooter} often is not), the page says
      so and downloads the plots as a PNG instead.}
    \item{\code{filename}}{the explorer: the base name of the files it
      saves: the run (\code{filename.extension}) and the PNG
      (\code{filename.png}).}
    \item{\code{startwith}}{the explorer: what the page starts with: 0,
      nothing until Run is pressed; 1, a run of the starting values; 2
      (or more), that run played from step \code{Tstart}.}
    \item{\code{numberSteps}}{the explorer: the number of steps of its
      runs, where \code{explore_population()} is given no \code{steps}
      (nor an observed curve or inputs per step that fix them).}
    \item{\code{extension}}{the explorer: the extension of the file a run
      is saved in (an \code{.rda} file whatever it is called).}
    \item{\code{sliderColumn}}{the explorer: the number of columns in
      which its sliders stand (\code{NA}: 2; at most 8).}
    \item{\code{cumfit}}{a fit (and so the explorer's): fit the
      cumulative share switched; only \code{TRUE} can be set.}
    \item{\code{fit_repetitions}}{a fit: the repetitions of each
      simulation of a fit where no input fixes them; the explorer's fits
      of its demo population take this many.}
    \item{\code{fit_operators}}{no meaning here: the package's fits vary
      only the parameters named in their \code{start}.}
    \item{\code{ratio}}{the explorer: \code{TRUE} keeps the plots'
      aspect ratio (the height 0.7 of the width); \code{FALSE} or
      \code{NA}, plots of a fixed height.}
    \item{\code{tracefit}}{a fit: 1 or more prints its trace (the
      explorer reads it from its background fits, whatever this value,
      for the progress it shows).}
    \item{\code{pgtol}, \code{factr}}{a fit with \code{method =
      "L-BFGS-B"}: the tolerances of \code{optim()}; no meaning for the
      default Nelder-Mead, nor in the explorer, whose fits use it.}
    \item{\code{fit_m}}{no meaning here: the number of individuals is
      that of the population, never fitted.}
    \item{\code{windows}}{the explorer: \code{TRUE} puts each plot in a
      tab of its own; \code{FALSE} or \code{NA}, all five on the page.}
    \item{\code{max_increasing}}{no meaning here: the fits know no limit
      of that name (\code{maxeval} and \code{xtol} of
      \code{fit_population()} bound their work).}
    \item{\code{simuOnTheFly}}{the explorer: whether a moved slider runs
      by itself, once it has rested for 0.4 s: 0, never (only the Run
      button runs); 1, for runs small enough to run at once; 2 (or more),
      for every run, also those that go to the background.}
    \item{\code{gui}}{the explorer: \code{FALSE} makes
      \code{explore_population()} open nothing: it makes one run with its
      starting values and returns it.}
  }
}
\section{Threads: \code{threads} and \code{cores}}{
  Two numbers set threads, for two kinds of work:
  \itemize{
    \item The \code{threads} argument of \code{\link{simulate_population}}
      (by default \code{\link{default_threads}()}) is the number of
      threads of the simulation step, over which the repetitions are
      spread.
    \item The option \code{cores} of \pkg{Corvenkit}
      (\code{Corvenkit::ckoptions(cores = 4)}, default 1) is the number
      of threads of the utility kit's products (vector--matrix and matrix
      products). The library copies it from \pkg{Corvenkit} whenever
      options are set. In a simulation it counts only for a single
      repetition with dense weights, whose neighbour sums are such a
      product: \code{threads} then has only one repetition to give out.
  }
  Both are capped in the same way: never more than the processors the
  process may use, \env{OMP_THREAD_LIMIT} and \env{OMP_NUM_THREADS}, and
  one thread in a forked child. Neither changes a result.
}
\seealso{\code{Corvenkit::ckoptions}, \link{morvelan-package}, \code{\link{explore_population}}, \code{\link{fit_population}}}
\examples{
op <- Corvenkit::ckoptions()$morvelan
str(op[c("numberSteps", "wait", "filename", "ymax")])
Corvenkit::ckoptions(numberSteps = 7)     # raised to 8, with a warning
Corvenkit::ckoptions()$morvelan$numberSteps
Corvenkit::ckoptions(numberSteps = op$numberSteps)
}
\keyword{misc}
