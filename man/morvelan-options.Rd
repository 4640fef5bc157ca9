\name{morvelan-options}
\alias{morvelan-options}
\title{The Package's Options}
\description{
  \pkg{morvelan} keeps 25 options for an \emph{interactive front end}: a
  graphical program built on this package, with sliders that set a
  model's parameters, plots of a run, screenshots and the fitting of a
  model to observed data. Such a front end is not part of this package;
  the options are where it keeps its settings (how many steps a slider
  run takes, where its plots go, the tolerances of its fit), so that they
  live with the simulator and are checked when they are set. They are set
  and read through the options framework of \pkg{Corvenkit}, under the
  prefix \code{"morvelan"}:
  \preformatted{
Corvenkit::ckoptions(numberSteps = 10, morvelan.wait = 2000)
Corvenkit::ckoptions()$morvelan    # all 25, in the order below
  }
}
\section{Which of them the package reads}{
  \emph{Five of the 25, all in one function:}
  \code{\link{fit_population}} reads \code{cumfit},
  \code{fit_repetitions}, \code{tracefit}, \code{pgtol} and
  \code{factr} when it is called (its help says how);
  \code{Corvenkit::ckoptions(tracefit = 1)} makes the fits that follow
  print their trace. No other function reads any of them:
  \code{\link{simulate_population}}, \code{\link{simulate_sweep}}, the
  weight builders and the kit's products compute the same whatever the
  options hold. If you use \pkg{morvelan} from your own R code and do not
  fit, you can leave them alone; every setting of a run is an argument of
  the call.

  Beyond that, the package checks each of the 25 values when it is set,
  as the last column below says, and gives the values back. The
  meanings in the table are those the front end gives them. The values
  live as long as the package is loaded; loading it again starts from the
  defaults. A value of the wrong type ends the call with an error and
  keeps the old value; so does a fractional value for a whole-number
  option. \code{NA} for a logical option that takes \code{NA} means
  \dQuote{not set}: the front end decides.

  The one other setting that the package's computations read is not one
  of the 25 but \pkg{Corvenkit}'s own \code{cores} (see the last
  section).
}
\section{The options}{
  \tabular{rllll}{
    \bold{No.} \tab \bold{Name} \tab \bold{Default} \tab \bold{Meaning (front end)} \tab \bold{Checked when set} \cr
    0 \tab \code{ymax} \tab \code{c(1.3, 3, 6.7, 0.02, 6)} \tab upper limits of the y axes of its five plots \tab five numbers; a shorter value is recycled \cr
    1 \tab \code{buttons2right} \tab \code{NA} \tab buttons on the right \tab \code{TRUE}, \code{FALSE} or \code{NA} \cr
    2 \tab \code{join_models} \tab \code{NA} \tab models shown together \tab \code{TRUE}, \code{FALSE} or \code{NA} \cr
    3 \tab \code{wait} \tab 5000 \tab its waiting time \tab a whole number \cr
    4 \tab \code{fontsize} \tab \code{NA} \tab font size (\code{NA}: its default) \tab a whole number; \code{NULL} gives \code{NA} \cr
    5 \tab \code{Tstart} \tab 1 \tab first time step shown \tab a whole number \cr
    6 \tab \code{showNindiv} \tab 10 \tab number of individuals shown \tab a whole number; \code{NULL} gives \code{NA} \cr
    7 \tab \code{screenshot} \tab \code{"xfce4-screenshooter -w -s ."} \tab command line of the screenshot program \tab a string, cut to 254 characters \cr
    8 \tab \code{filename} \tab \code{"morvelan"} \tab base name of the files it saves \tab a string, cut to 254 characters \cr
    9 \tab \code{startwith} \tab 1 \tab what it starts with \tab a whole number \cr
    10 \tab \code{numberSteps} \tab 20 \tab number of time steps of its runs \tab a whole number; a positive odd one is raised by 1, with a warning \cr
    11 \tab \code{extension} \tab \code{"rda"} \tab file-name extension of its files \tab a string, cut to 254 characters \cr
    12 \tab \code{sliderColumn} \tab \code{NA} \tab column of the sliders \tab \code{NA} or positive; 0 or less becomes \code{NA}, with a notice \cr
    13 \tab \code{cumfit} \tab \code{TRUE} \tab fit to cumulative counts (\code{fit_population()}) \tab only \code{TRUE}: \code{FALSE} is an error \cr
    14 \tab \code{fit_repetitions} \tab 100 \tab repetitions per simulation in a fit (\code{fit_population()}) \tab at least 1 (less gives 1, with a warning) \cr
    15 \tab \code{fit_operators} \tab \code{FALSE} \tab fit the operators too \tab \code{TRUE} or \code{FALSE} \cr
    16 \tab \code{ratio} \tab \code{NA} \tab keep the plots' aspect ratio \tab \code{TRUE}, \code{FALSE} or \code{NA} \cr
    17 \tab \code{tracefit} \tab 0 \tab how much a fit reports (\code{fit_population()}) \tab at least 0 (less gives 0, with a warning) \cr
    18 \tab \code{pgtol} \tab 0.1 \tab gradient tolerance of the fit's optimiser (\code{fit_population()}, L-BFGS-B) \tab at least 0 (less gives 0, with a warning) \cr
    19 \tab \code{factr} \tab 1e14 \tab relative tolerance factor of the fit's optimiser (\code{fit_population()}, L-BFGS-B) \tab positive (else 1, with a warning) \cr
    20 \tab \code{fit_m} \tab \code{FALSE} \tab fit \code{m} too \tab \code{TRUE} or \code{FALSE} \cr
    21 \tab \code{windows} \tab \code{NA} \tab plots in windows of their own \tab \code{TRUE}, \code{FALSE} or \code{NA} \cr
    22 \tab \code{max_increasing} \tab 3 \tab a limit of the fit \tab at least 0 (less gives 0, with a warning) \cr
    23 \tab \code{simuOnTheFly} \tab 2 \tab how it simulates while sliders move \tab at least 0 (less gives 0, with a warning) \cr
    24 \tab \code{gui} \tab \code{TRUE} \tab use the graphical interface \tab \code{TRUE} or \code{FALSE} \cr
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
\seealso{\code{Corvenkit::ckoptions}, \link{morvelan-package}, \code{\link{fit_population}}}
\examples{
op <- Corvenkit::ckoptions()$morvelan
str(op[c("numberSteps", "wait", "filename", "ymax")])
Corvenkit::ckoptions(numberSteps = 7)     # raised to 8, with a warning
Corvenkit::ckoptions()$morvelan$numberSteps
Corvenkit::ckoptions(numberSteps = op$numberSteps)
}
\keyword{misc}
