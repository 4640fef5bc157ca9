\name{goldenberg_weights}
\alias{goldenberg_weights}
\alias{decay_weights}
\alias{sparse_weights}
\title{Weight Matrices from Distances, and Their Sparse Form}
\description{
  \code{goldenberg_weights} gives every pair of individuals within
  \code{radius} of each other the weight \code{1 / scale}, each such tie
  negative with probability \code{p} (drawn with R's random numbers, one
  uniform number per tie in storage order). \code{decay_weights} gives
  weights \code{exp(-rate * D)}. Both leave the diagonal at 0.
  \code{sparse_weights} converts a weight matrix to the list sparse form
  that \code{\link{simulate_population}} runs at the cost of its non-zero
  cells.
}
\usage{
goldenberg_weights(D, radius, p = 0, scale = 1)
decay_weights(D, rate)
sparse_weights(W, max_share = 1)
}
\arguments{
  \item{D}{a square numeric matrix of distances, or a \code{"dist"}
    object: no \code{NA} or \code{NaN}, no negative value (\code{Inf}
    stands for \dQuote{out of reach}). A distance equal to \code{radius}
    lies inside.}
  \item{radius}{the neighbourhood radius, a number of at least 0
    (\code{Inf} ties every pair).}
  \item{p}{the probability that a tie is negative, in [0, 1]; 0 gives no
    negative ties and draws no random numbers.}
  \item{scale}{every tie within the radius gets the weight \code{1 / scale}
    (its sign flipped for a negative tie): a finite, non-zero number; a
    negative scale makes the ties inhibiting.}
  \item{rate}{the decay rate, a finite number of at least 0 (0 gives the
    weight 1 to every pair, one at an infinite distance too).}
  \item{W}{a square numeric weight matrix, or a sparse matrix of the
    \pkg{Matrix} package.}
  \item{max_share}{convert only when at most this share of the cells is
    non-zero; otherwise \code{W} is returned as it is.}
}
\details{
  What cannot be meant is refused with an error naming the argument (and,
  for \code{D}, the first offending cell) before anything is computed.

  A cell is non-zero when it is not 0; \code{NaN} and \code{NA} cells
  count as non-zero and are carried into the list. For a sparse
  \code{Matrix}, stored zeros are dropped, so that the list is the one the
  same matrix gives in dense form.

  \code{\link{simulate_population}} converts a dense weight matrix itself
  when fewer than 10 \% of its cells are non-zero (see its argument
  \code{sparse}); \code{sparse_weights} converts whatever the share, up to
  \code{max_share}.
}
\value{
  \code{goldenberg_weights} and \code{decay_weights} return a new
  \code{n x n} matrix. \code{sparse_weights} returns a list of two: a list
  of \code{n} integer vectors, the 0-based row numbers of the non-zero
  cells of each column, and the vector of their values in storage order,
  with the attribute \code{"order"}: the individuals (1-based) in an order
  of locality over the ties, which large runs lay their individuals out in
  (see \code{\link{neighbour_weights}}); or \code{W} itself when it has too
  many non-zero cells.
}
\examples{
set.seed(2)
xy <- matrix(runif(40), 20)
D <- dist(xy)
W <- goldenberg_weights(D, radius = 0.3, p = 0.2, scale = 5)
table(W)
round(decay_weights(D, rate = 2)[1:4, 1:4], 3)
str(sparse_weights(W)[[1]][1:3])
if (requireNamespace("Matrix", quietly = TRUE))
  identical(sparse_weights(Matrix::Matrix(W, sparse = TRUE)), sparse_weights(W))
}
\keyword{array}
