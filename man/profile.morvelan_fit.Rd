\name{profile.morvelan_fit}
\alias{profile.morvelan_fit}
\alias{morvelan_profile}
\alias{print.morvelan_profile}
\alias{plot.morvelan_profile}
\alias{as.data.frame.morvelan_profile}
\title{Profiles and Maps of a Fit's Loss}
\description{
  The loss of a \code{\link{fit_population}} result along each parameter
  with the others at their estimates, and the map of the loss over two
  parameters, where a ridge (the threshold against \code{G}) shows. All
  points run as one round of evaluations on the fit's own inputs.
}
\usage{
\method{profile}{morvelan_fit}(fitted, which = names(coef(fitted)), points = 21L,
        limits = NULL, map = FALSE, cl = NULL, ...)
\method{print}{morvelan_profile}(x, ...)
\method{plot}{morvelan_profile}(x, which = c("profiles", "map"), col = "steelblue", ...)
\method{as.data.frame}{morvelan_profile}(x, ...)
}
\arguments{
  \item{fitted}{a \code{"morvelan_fit"} object.}
  \item{which}{\code{profile()}: the parameters (names or positions);
    \code{plot()}: the panels, the profiles and the map.}
  \item{points}{points of each profile (the estimate is added) and of
    each side of the map.}
  \item{limits}{\code{NULL}, or a named list of the limits of the
    parameters' grids, \code{c(from, to)} each, within the bounds. By
    default around the estimate: twice the half-width of the interval of
    a resampling kept with the fit, else ten times the half-width of the
    range (at least a hundredth of the bounds), within the bounds.}
  \item{map}{also the map over the two parameters of \code{which}
    (\code{points^2} evaluations).}
  \item{cl}{a cluster of the \pkg{parallel} package, or \code{NULL} (the
    future plan if it has several workers, else here).}
  \item{x}{a \code{"morvelan_profile"} object.}
  \item{col}{colour of the profiles.}
  \item{...}{\code{plot()}: passed to \code{plot()} and \code{image()};
    otherwise unused.}
}
\value{
  \code{profile()}: an object of class \code{"morvelan_profile"}, a list
  of \code{profiles} (per parameter a data frame of \code{value} and
  \code{loss}), \code{map} (a data frame of the two parameters and
  \code{loss}, or \code{NULL}), \code{parameters}, \code{estimate},
  \code{value} and \code{tolerance} (of the fit), and \code{evaluations}.
  \code{plot()} draws each profile (the estimate and the rise of the
  ranges' tolerance marked) and the map as an image of \code{log10} of
  the loss with contours and the estimate; the map is the last panel, so
  that \code{points()} adds to it. \code{as.data.frame()}: the profiles
  as one data frame of \code{parameter}, \code{value} and \code{loss}.
}
\seealso{\code{\link{fit_population}}, \code{\link{confint.morvelan_fit}}}
\examples{
set.seed(1)
m <- 200; k <- 8; steps <- 25
xy <- matrix(runif(2 * m), m)
fixed <- list(U0 = matrix(rnorm(m * k, 0, 0.1), m, k), Ic = rnorm(m, 0.5, 0.3),
              W = neighbour_weights(xy, radius = 0.12, p = 0.1, scale = 12),
              Anc = matrix(rep(seq(0.3, 1.5, length.out = steps), each = m) +
                             rnorm(m * steps, 0, 0.3), m, steps),
              Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.8)
run <- do.call(simulate_population, c(fixed, list(threshold = 1, G = 0.9, steps = steps,
                                                  threads = 2, progress = FALSE)))
observed <- rowMeans(apply(run$counts, 2, cumsum)) / m
fit <- do.call(fit_population, c(list(observed, start = c(threshold = 1.2, G = 1.08),
                                       lower = c(threshold = 0.5, G = 0.5),
                                       upper = c(threshold = 1.5, G = 1.5),
                                       coarse = 5, profile = 6, threads = 2), fixed))
p <- profile(fit, points = 9, map = TRUE,
             limits = list(threshold = c(0.9, 1.1), G = c(0.7, 1.1)))
p
plot(p)
points(1, 0.9, pch = 4, cex = 2)   # the truth, on the map
}
\keyword{models}
