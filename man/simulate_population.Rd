\name{simulate_population}
\alias{simulate_population}
\alias{morvelan_sim}
\title{Simulate a Switching Population over Many Steps}
\description{
  Runs a whole simulation: \code{steps} time steps of \code{k} independent
  repetitions of a population of \code{m} individuals, each step one call
  of the compiled, multi-threaded step. In every step each individual
  receives the weighted sum of the levels of its neighbours; a target is
  formed from that influence and the individual's own level, the level
  moves towards the target and is then drawn towards the anchor level of
  the step, each stage at one of two rates chosen by the sign of its
  difference; an active individual whose level is no longer below the
  threshold switches for good.
}
\usage{
simulate_population(U0, Ic, W = NULL, G = 1, Anc = 0, threshold, Ra, Rb, Rc,
                    steps, S0 = 1L, k = NULL, record = integer(0),
                    threads = default_threads(), check_na = FALSE,
                    sparse = TRUE, progress = interactive(), cl = NULL)
}
\arguments{
  \item{U0}{starting levels: an \code{m x k} matrix, or a vector of
    \code{m} values used for every repetition.}
  \item{Ic}{own levels: a vector of \code{m} values, \code{m * k} values
    (an \code{m x k} matrix), or a single value. The first may not be
    \code{-1}.}
  \item{W}{the weights, \code{W[r, i]} being the weight with which
    individual \code{r} bears on individual \code{i}: \code{NULL} (no
    neighbours), a numeric \code{m x m} matrix, a sparse matrix of the
    \pkg{Matrix} package, the list sparse form (a list of \code{m} vectors
    of 0-based row numbers and the vector of their weights, as
    \code{\link{sparse_weights}} returns) or the fixed-count form (a list
    of an integer \code{e x m} matrix of 0-based row numbers and the
    \code{e * m} weights).}
  \item{G}{the global factor applied to every target.}
  \item{Anc}{anchor levels: a single value, an \code{m x steps} matrix
    shared by all repetitions, or an \code{m x k x steps} array.}
  \item{threshold}{an active individual switches once its level is no
    longer below this value.}
  \item{Ra, Rb, Rc}{rate pairs of the three stages (own level against
    neighbour influence, level towards target, level towards anchor): the
    first rate is used for a positive difference, the second otherwise. A
    single number is used for both.}
  \item{steps}{the number of time steps.}
  \item{S0}{starting status, 1 active and 0 switched, per individual (and
    repetition).}
  \item{k}{the number of repetitions, when \code{U0} is a vector; taken
    from \code{Ic}, \code{S0} or \code{Anc} when they are given per
    repetition, else 1.}
  \item{record}{individuals whose levels are recorded at every step: their
    numbers in 1 \dots \code{m} (in the first repetition), or a two-column
    matrix of individual and repetition.}
  \item{threads}{threads of the step; by default all cores that
    \code{parallel::detectCores()} finds and the process may run on,
    within \env{OMP_THREAD_LIMIT} and \env{OMP_NUM_THREADS}, and one in
    a forked process (\code{parallel::mclapply}, FORK clusters). The step
    never takes more threads than these limits allow, whatever is asked.}
  \item{check_na}{scan the levels for \code{NA} before and after each
    step, and stop if one turns up.}
  \item{sparse}{convert a dense \code{W} with fewer than 10 \% non-zero
    cells to the list sparse form before the first step (it then runs at
    the cost of its non-zero cells instead of \code{m^2}). The neighbour
    sums are then added in another order, so levels can differ from a dense
    run in the last bits.}
  \item{progress}{show a text progress bar.}
  \item{cl}{a cluster of the \pkg{parallel} package (PSOCK, also across
    machines, or FORK). The repetitions are split into contiguous blocks,
    one per worker; the joined result is identical to a run in one
    process.}
}
\details{
  Every vector the steps write into is allocated by the function: no
  variable of the caller's is changed. The run can be interrupted with
  Ctrl-C between steps. Memory grows with \code{steps} only by the recorded
  rows (counts, records and the status of the first repetition).
}
\value{
  An object of class \code{"morvelan_sim"}, a list with
  \item{counts}{a \code{steps x k} integer matrix: switches per step and
    repetition;}
  \item{totals}{switches per repetition over the whole run;}
  \item{records}{the recorded individuals: \code{individual},
    \code{repetition}, and \code{steps x length(record)} matrices
    \code{U0} (level before the step), \code{U} (after), \code{Ic},
    \code{Nb} (neighbour influence), \code{Anc} and \code{AncSum} (running
    sum of the anchor levels);}
  \item{status1}{a \code{steps x m} matrix, the status of every individual
    of the first repetition after each step;}
  \item{U, S}{the final levels and status, \code{m x k};}
  \item{m, k, steps, threshold, weights, switched0, call}{the sizes, the
    weight form used, the individuals switched at the start per repetition
    and the call.}
  It has \code{print}, \code{summary}, \code{plot} and
  \code{as.data.frame} methods.
}
\seealso{\code{\link{plot.morvelan_sim}}, \code{\link{goldenberg_weights}},
  \code{\link{sparse_weights}}}
\examples{
set.seed(1)
m <- 100; k <- 8
xy <- matrix(runif(2 * m), m)
W <- goldenberg_weights(as.matrix(dist(xy)), radius = 0.15, scale = 20)
sim <- simulate_population(U0 = matrix(rnorm(m * k, 0, 0.1), m, k),
                           Ic = rnorm(m, 0.5, 0.3), W = W,
                           Anc = matrix(seq(0, 1.2, length.out = 25), m, 25,
                                        byrow = TRUE),
                           threshold = 1, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                           Rc = c(0.1, 0.05), steps = 25, threads = 2)
sim
summary(sim)
plot(sim)
head(as.data.frame(sim))
}
\keyword{models}
