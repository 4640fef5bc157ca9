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
  The step is compiled and spread over all cores.

  \code{\link{simulate_population}} runs a whole simulation;
  \code{\link{goldenberg_weights}}, \code{\link{decay_weights}} and
  \code{\link{sparse_weights}} prepare the weights.
  \code{default_threads()} gives the number of threads a run takes by
  default. The package's options are set and read with
  \code{Corvenkit::ckoptions()}.
}
\usage{
default_threads()
}
\keyword{package}
