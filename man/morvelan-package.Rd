\name{morvelan-package}
\alias{morvelan-package}
\alias{morvelan}
\alias{default_threads}
\docType{package}
\title{Fast Multi-Threaded Simulation of Switching Populations}
\description{
  A population of individuals, simulated in many independent repetitions
  at once: every time step moves each individual's level under the
  influence of its neighbours, its own level and an anchor level, and an
  active individual switches for good once its level reaches a threshold.
  The step is compiled and spread over the cores.

  The exported functions:
  \itemize{
    \item \code{\link{simulate_population}} runs a whole simulation (its
      help states the model exactly); its result has \code{print},
      \code{summary}, \code{plot} and \code{as.data.frame} methods
      (\code{\link{plot.morvelan_sim}}), and a run can be continued with
      \code{start =}.
    \item \code{\link{simulate_sweep}} runs one population under many
      parameter sets, one row of a data frame each, with methods of its
      own; \code{\link{fit_population}} finds the parameters that
      reproduce an observed curve of switches. Both run over threads, a
      cluster or a \code{future} plan.
    \item \code{\link{goldenberg_weights}} and \code{\link{decay_weights}}
      build dense weight matrices from distances;
      \code{\link{sparse_weights}} turns a dense matrix into the list
      sparse form.
    \item \code{\link{neighbour_weights}} and
      \code{\link{decay_neighbour_weights}} build the list sparse form
      straight from coordinates, for large populations.
    \item \code{default_threads()} (below) gives the number of threads a
      run takes by default.
  }
  The package's 25 options are set and read with
  \code{Corvenkit::ckoptions()}; \link{morvelan-options} says what they
  are for, lists them, and says how the option \code{cores} and the
  threads of a run relate.

  Four vignettes (\code{vignette(package = "morvelan")} lists them):
  \dQuote{Getting started}
  (\code{vignette("getting-started", package = "morvelan")}) walks
  through a first run; \dQuote{Studies: parameter sweeps, calibration and
  large populations} (\code{vignette("studies", package = "morvelan")})
  shows a sweep, a fit and a population placed from coordinates; \dQuote{On
  a cluster: from a laptop to Slurm} (\code{vignette("cluster", package =
  "morvelan")}) runs the same study on background sessions, a cluster and
  Slurm jobs; \dQuote{The explorer: the model in a browser}
  (\code{vignette("explorer", package = "morvelan")}) shows
  \code{\link{explore_population}}.
}
\usage{
default_threads()
}
\value{
  \code{default_threads()}: the number of threads, a positive integer,
  as the library decides it for its own parallel regions: half the
  processors the process may run on (at least 1), within
  \env{OMP_THREAD_LIMIT} and \env{OMP_NUM_THREADS}, 1 in a process
  forked after the package was loaded, and 1 in a build without OpenMP.
  Half, because a machine is rarely idle (a browser, a build, other
  users' jobs): a step waits for its slowest thread, and a thread that
  shares its core with another process is slow. Ask for more with
  \code{threads =} when the machine is yours alone.
}
\examples{
default_threads()
}
\keyword{package}
