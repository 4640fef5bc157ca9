\name{neighbour_weights}
\alias{neighbour_weights}
\alias{decay_neighbour_weights}
\title{Sparse Weights Straight from Coordinates}
\description{
  The list sparse form of the weights of \code{\link{goldenberg_weights}}
  and of \code{\link{decay_weights}} (with a cut-off distance), built from
  the points' coordinates without any \code{m x m} matrix: the points are
  sorted into a grid of cells about one radius wide and only points in
  adjacent cells are compared, so that time and memory grow with the
  number of ties rather than with \code{m^2}. This makes populations of
  hundreds of thousands of individuals practical.
}
\usage{
neighbour_weights(xy, radius, p = 0, scale = 1)
decay_neighbour_weights(xy, rate, cutoff)
}
\arguments{
  \item{xy}{the points: a numeric matrix with one row per point and one
    column per coordinate (any number of columns), a numeric vector (one
    coordinate) or a data frame of numeric columns. Coordinates must be
    finite.}
  \item{radius}{the neighbourhood radius, a single number of at least 0,
    as for \code{\link{goldenberg_weights}}. A pair at a distance equal to
    \code{radius} is a tie: 0 ties coincident points only, \code{Inf}
    every pair.}
  \item{p}{the probability that a tie is negative, between 0 and 1. With
    \code{p = 0} no random number is drawn.}
  \item{scale}{a single finite non-zero number; the weight magnitude is
    \code{1 / scale}.}
  \item{rate}{the decay rate, a single finite non-negative number.}
  \item{cutoff}{the cut-off distance, a single positive finite number: a
    pair farther apart than \code{cutoff} has weight 0, a pair at exactly
    \code{cutoff} keeps its weight.}
}
\details{
  The results are identical, to the last bit, to the dense path:
  \code{neighbour_weights(xy, radius, p, scale)} equals
  \code{sparse_weights(goldenberg_weights(dist(xy), radius, p, scale))},
  and \code{decay_neighbour_weights(xy, rate, cutoff)} equals
  \code{sparse_weights(W)} for \code{W <- decay_weights(D, rate)} after
  \code{W[D > cutoff] <- 0}, with \code{D <- as.matrix(dist(xy))}.
  Distances are those of \code{\link{dist}} (Euclidean: the squared
  differences summed over the columns in column order, then the square
  root). With \code{p > 0} one uniform random number is drawn per ordered
  tie, column by column and within a column by increasing row, exactly as
  \code{goldenberg_weights} draws them: after \code{set.seed()} both give
  the same signs and leave R's random stream in the same state. A decay
  weight that underflows to 0 is left out, as \code{sparse_weights} leaves
  out every zero cell.

  The routines run on one thread. A population of 100,000 points with
  about 30 ties each takes well under a second; the result then holds
  about 12 bytes per tie.
}
\value{
  A list of two, the form \code{\link{sparse_weights}} returns and
  \code{\link{simulate_population}} accepts as \code{W}: a list of
  \code{m} integer vectors, the 0-based numbers of the points tied to each
  point (its column of the weight matrix) in increasing order, and the
  double vector of their weights in the same order, column after column.
}
\seealso{\code{\link{goldenberg_weights}}, \code{\link{sparse_weights}},
  \code{\link{simulate_population}}}
\examples{
set.seed(1)
xy <- matrix(runif(2000), ncol = 2)          # 1000 points in the unit square
set.seed(2)
W <- neighbour_weights(xy, radius = 0.05, p = 0.2, scale = 10)
mean(lengths(W[[1]]))                        # ties per point
set.seed(2)
identical(W, sparse_weights(goldenberg_weights(dist(xy), 0.05, 0.2, 10)))

Wd <- decay_neighbour_weights(xy, rate = 20, cutoff = 0.1)
str(Wd[[2]])
}
\keyword{array}
\keyword{spatial}
