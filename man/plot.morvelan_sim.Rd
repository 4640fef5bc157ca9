\name{plot.morvelan_sim}
\alias{plot.morvelan_sim}
\alias{print.morvelan_sim}
\alias{summary.morvelan_sim}
\alias{print.summary.morvelan_sim}
\alias{as.data.frame.morvelan_sim}
\title{Look at a Simulation}
\description{
  \code{print} and \code{summary} report the share of switched individuals
  and when the switches came; \code{plot} draws the cumulative share of
  switched individuals over time, every repetition faintly, their mean and
  a 5 to 95 \% band; \code{as.data.frame} gives the switches per step in
  long form.
}
\usage{
\method{plot}{morvelan_sim}(x, col = "steelblue",
     main = "Switched individuals over time", xlab = "step",
     ylab = "share switched", ...)
\method{print}{morvelan_sim}(x, ...)
\method{summary}{morvelan_sim}(object, ...)
\method{print}{summary.morvelan_sim}(x, ...)
\method{as.data.frame}{morvelan_sim}(x, row.names = NULL, optional = FALSE, ...)
}
\arguments{
  \item{x, object}{a result of \code{\link{simulate_population}} (or its
    summary).}
  \item{col}{the colour of the lines and the band.}
  \item{main, xlab, ylab}{titles.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}.}
  \item{\dots}{passed to \code{\link{plot.default}} by \code{plot}; ignored
    otherwise.}
}
\value{
  \code{summary} returns an object of class \code{"summary.morvelan_sim"};
  \code{as.data.frame} a data frame with the columns \code{step},
  \code{repetition}, \code{switches} and \code{cumulative}; the others
  return their argument invisibly.
}
\examples{
## repetitions differ by their starting levels and their noisy anchors
set.seed(3)
m <- 50; k <- 10; steps <- 20
sim <- simulate_population(U0 = matrix(rnorm(m * k, 0, 0.1), m, k), Ic = 0.5,
                           Anc = array(rep(seq(0, 1.5, length.out = steps), each = m * k) +
                                         rnorm(m * k * steps, 0, 0.2), c(m, k, steps)),
                           threshold = 1, Ra = 0.3, Rb = 0.5, Rc = 0.1,
                           steps = steps, threads = 1, progress = FALSE)
summary(sim)
plot(sim)
str(as.data.frame(sim))
}
\keyword{hplot}
