\name{simulate_population}
\alias{simulate_population}
\alias{morvelan_sim}
\title{Simulate a Switching Population over Many Steps}
\description{
  Runs a whole simulation: \code{steps} time steps of \code{k} independent
  repetitions of a population of \code{m} individuals, through the
  compiled, multi-threaded step, one call for each batch of steps. In every step each individual
  receives the weighted sum of the levels of its neighbours; a target is
  formed from that influence and the individual's own level, the level
  moves towards the target and is then drawn towards the anchor level of
  the step, each stage at one of two rates chosen by the sign of its
  difference; an active individual whose level is no longer below the
  threshold switches for good. The section \sQuote{The model} gives the
  step exactly.
}
\usage{
simulate_population(U0, Ic, W = NULL, G = 1, Anc = 0, threshold, Ra, Rb, Rc,
                    steps, S0 = 1L, k = NULL, record = integer(0),
                    threads = default_threads(), check_na = FALSE,
                    sparse = TRUE, progress = interactive(), cl = NULL,
                    start = NULL, keep_status = FALSE)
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
    \code{e * m} weights). Row numbers are whole numbers in
    \code{0 ... m - 1}.}
  \item{G}{the global factor \eqn{g} applied to every target.}
  \item{Anc}{anchor levels: a single value; one value per step (a vector
    of \code{steps} values, the anchor of every individual and repetition
    in that step); an \code{m x steps} matrix shared by all repetitions;
    an \code{m x k x steps} array; or a function of the step, see
    \sQuote{Anchors from a function}. A vector is never read as one value
    per individual: when \code{m == steps} (and both exceed 1) a vector of
    that length is refused as ambiguous; give an \code{m x steps} matrix
    or a function instead.}
  \item{threshold}{an active individual switches once its level is no
    longer below this value. \code{Inf} never switches anybody,
    \code{-Inf} switches every active individual in the first step.}
  \item{Ra, Rb, Rc}{rate pairs of the three stages (own level against
    neighbour influence, level towards target, level towards anchor): the
    first rate is used for a strictly positive difference, the second
    otherwise. A single number is used for both. See \sQuote{The model}
    for what each rate means.}
  \item{steps}{the number of time steps, a whole number. The result keeps
    a row a step (4 bytes a repetition and 48 a recorded individual); a
    count whose rows would take more than the machine's memory is refused
    before the first step.}
  \item{S0}{starting status per individual (and repetition): 1 (or
    \code{TRUE}) active, 0 (or \code{FALSE}) switched.}
  \item{k}{the number of repetitions, a whole number, when \code{U0} is a
    vector; taken from \code{Ic}, \code{S0} or \code{Anc} when they are
    given per repetition, else 1. \code{m * k} may not exceed
    \eqn{2^{31} - 1}{2^31 - 1}.}
  \item{record}{individuals whose levels are recorded at every step: their
    numbers in 1 \dots \code{m} (in the first repetition), or a two-column
    matrix of individual and repetition.}
  \item{threads}{threads of the step, over which the repetitions are
    spread (the individuals, for large sparse populations: see Details); by default \code{\link{default_threads}()}: half the
    processors the process may run on, within \env{OMP_THREAD_LIMIT} and
    \env{OMP_NUM_THREADS}, and one in a forked process
    (\code{parallel::mclapply}, FORK clusters). The step never takes more
    threads than these limits allow, whatever is asked. With a single
    repetition and dense weights the neighbour sums are spread instead
    over the threads of the utility kit, set by the option \code{cores}
    (see \link{morvelan-options}). The results do not depend on either
    number. The result keeps the count that ran; where fewer than asked
    could run, \code{print} says the count was capped.}
  \item{check_na}{scan the levels after each step; a level that has
    become \code{NA} or \code{NaN} (a level driven beyond the range of
    doubles, then \code{Inf - Inf}, say) ends the run
    with an error that names the step, the individual and the repetition.}
  \item{sparse}{convert a dense \code{W} with fewer than 10 \% non-zero
    cells (a count \eqn{c} of non-zero cells with \eqn{10 c < m^2}{10 c < m^2})
    to the list sparse form before the first step: it then runs at the
    cost of its non-zero cells instead of \code{m^2}. The neighbour sums
    are then added in another order, so levels can differ from a dense run
    in the last bits.}
  \item{progress}{show a text progress bar.}
  \item{cl}{a cluster of the \pkg{parallel} package (PSOCK, also across
    machines, or FORK). The repetitions are split into contiguous blocks,
    one per worker; the joined result is identical to a run in one
    process (for anchors from a function, see \sQuote{Anchors from a
    function}).}
  \item{start}{\code{NULL}, or a result of \code{simulate_population()}
    to continue: the run starts from its final levels \code{U} and
    statuses \code{S}, its totals, switch steps and running anchor sums,
    and numbers its steps on from \code{start$steps}; \code{steps} more
    steps are run, with the anchors \code{Anc} given for these new steps
    only (a function of the step is called with the steps' numbers in the
    whole run, \code{start$steps + 1} on). \code{U0} and \code{S0} are then left out (they are refused),
    \code{record} and \code{k} may be left out and must otherwise be those
    of \code{start}. The result holds the whole history (counts, records,
    \code{status1}) and equals, bit for bit, one run of
    \code{start$steps + steps} steps, provided that everything else is the
    same in both calls: \code{Ic}, \code{W}, \code{G}, \code{threshold},
    the three rate pairs and \code{sparse}. Only the sizes (\code{m}
    through \code{Ic} and \code{W}, and \code{k}) and the recorded
    individuals can be checked; a changed parameter runs as given (a change
    of policy half-way, say), and the result is then no longer that of one
    run.}
  \item{keep_status}{whether the result holds the statuses over time.
    They follow from the final statuses \code{S} and the switch steps
    \code{switch_step} (the switch is one way), which hold them in
    \code{m * k * 8} bytes, so by default (\code{FALSE}) the result keeps
    neither: \code{sim$status1} and \code{as.data.frame(sim, what =
    "status")} derive them when asked, with the same values. \code{"first"}
    keeps \code{status1} (\code{steps * m * 4} bytes: 400 MB for
    \code{m = 10^6} and 100 steps); \code{TRUE} keeps \code{status1} and
    \code{status}, the status of every individual and repetition after
    every step, an \code{m x k x steps} integer array of
    \code{m * k * steps * 4} bytes (400 MB for \code{m = 1000},
    \code{k = 100}, \code{steps = 1000}).}
}
\section{Anchors from a function}{
  \code{Anc} may be a function of one argument, the step \eqn{t}, that
  returns that step's anchors: one value (for every individual and
  repetition), \code{m} values (one per individual, the same in every
  repetition), or an \code{m x k} matrix (or \code{m * k} values). It is
  called once per step, in step order, on R's thread and never from the
  step's threads, just before the batch of steps that needs it; so noisy
  anchors of their own per repetition take \code{m * k} values a batch
  (within about \eqn{2^{20}}{2^20} values, and one step's at least)
  instead of an \code{m x k x steps} array. Steps are numbered over the
  whole run: a run continued with \code{start} calls it with
  \code{start$steps + 1}, \dots, and with the same function it equals one
  longer run, random numbers included. Every value is checked as it comes
  (shape, numbers, no \code{NA}, \code{NaN} or infinite value); a
  refusal, or an error of the function, ends the run naming \code{Anc}
  and the step.

  Random numbers drawn inside the function are drawn in step order from
  R's generator, whatever the thread count and however the steps are
  batched: after \code{set.seed()} the run is reproducible, and leaves the
  generator where the same calls in a loop would. With \code{cl}, every
  worker calls the function for every step, starting from this process's
  random number state, and keeps the columns of its own block of
  repetitions (the state of each worker is put back afterwards, and this
  process goes on from the state after the last step): the result is that
  of one process, provided that the function gives the same values in
  every process. It travels to the workers with its enclosing environment,
  not with the global one: give it the data it uses (built by a function
  that \code{force()}s its arguments, or in \code{local()}), or send
  those to the workers (\code{parallel::clusterExport}), and keep side
  effects out of it. Every worker computes each step's whole
  \code{m x k} matrix, so a function is best kept cheap on a cluster.
}
\section{The model}{
  Each repetition is simulated on its own; the repetitions share only the
  weights \eqn{w}, the factor \eqn{g}, the threshold \eqn{\theta}{theta}
  and the rates. In step \eqn{t} of one repetition, with
  \eqn{u_i}{u[i]} the level of individual \eqn{i} before the step,
  \eqn{\iota_i}{Ic[i]} its own level, \eqn{a_i}{a[i]} its anchor level of
  step \eqn{t} and \eqn{s_i}{s[i]} its status, the step computes, in
  this order:

  \enumerate{
    \item the neighbour influence, from the levels before the step (so
      the update is synchronous: the order of the individuals does not
      matter)
      \deqn{\nu_i = \sum_r w_{ri} \, u_r}{nu[i] = sum over r of W[r, i] * u[r]}
    \item stage 1, the own level against the influence (rates \code{Ra}):
      \deqn{d_1 = \iota_i - \nu_i, \quad c_1 = \rho_1 d_1, \quad z_i = (\nu_i + c_1)\, g}{d1 = Ic[i] - nu[i],  c1 = rho1 * d1,  z[i] = (nu[i] + c1) * g}
      \eqn{z_i}{z[i]} is the target; \eqn{\rho_1 = 0}{rho1 = 0} makes
      it the influence, \eqn{\rho_1 = 1}{rho1 = 1} the own level (times
      \eqn{g});
    \item stage 2, the level towards the target (rates \code{Rb}):
      \deqn{d_2 = z_i - u_i, \quad c_2 = \rho_2 d_2, \quad u'_i = u_i + c_2}{d2 = z[i] - u[i],  c2 = rho2 * d2,  u1[i] = u[i] + c2}
      \eqn{\rho_2}{rho2} is the share of the way to the target that the
      level goes;
    \item stage 3, the level towards the anchor (rates \code{Rc}):
      \deqn{d_3 = u'_i - a_i, \quad c_3 = \rho_3 d_3, \quad u''_i = a_i + c_3}{d3 = u1[i] - a[i],  c3 = rho3 * d3,  u2[i] = a[i] + c3}
      \eqn{u''_i}{u2[i]} is the new level. \eqn{\rho_3}{rho3} is the
      share of the distance to the anchor that is \emph{kept}:
      \code{Rc = 0.1} keeps 10 \%, that is, moves the level 90 \% of the
      way to the anchor; \code{Rc = 1} leaves it where stage 2 put it (up to
      rounding), and
      \code{Rc = 0} sets it to the anchor;
    \item the status: an active individual (\eqn{s_i = 1}{s[i] = 1})
      stays active when \eqn{\theta > u''_i}{threshold > u2[i]}, and
      otherwise (\eqn{u''_i \ge \theta}{u2[i] >= threshold}, or
      \eqn{u''_i}{u2[i]} \code{NaN}) switches to 0 for good; a switched
      individual stays switched, whatever its level does later (levels
      keep changing);
    \item the counts: the number of individuals that switched in this
      step (\code{counts[t, ]}) is added to the repetition's total
      (\code{totals}).
  }

  Each stage takes its rate from its pair by the sign of its difference:
  \deqn{\rho = \left\{\begin{array}{ll} R[1] & \textrm{if } d > 0 \\ R[2] & \textrm{otherwise (} d \le 0 \textrm{ or NaN)} \end{array}\right.}{rho = R[1] if d > 0, and R[2] otherwise (d <= 0 or NaN)}
  and a rate of exactly 0 gives \eqn{c = 0} whatever the difference (even
  an infinite or \code{NaN} one). The operations are done in double
  precision in the order written, each result rounded before the next.

  The step draws no random numbers: a run is a function of its inputs
  alone, and its result does not depend on the number of threads or
  workers. Repetitions differ only through the inputs given per
  repetition: \code{U0}, \code{Ic} and \code{S0} as \code{m x k}
  matrices, and \code{Anc} as an \code{m x k x steps} array. Given the
  same values, all \code{k} repetitions are the same.
}
\section{A worked example}{
  One individual, no neighbours (so \eqn{\nu = 0}{nu = 0}), own level
  0.8, starting level 0, \code{G = 1}, \code{Ra = 0.5},
  \code{Rb = c(0.5, 0.2)}, \code{Rc = c(0.5, 0.25)}, threshold 0.6,
  anchors 0 in step 1 and 1 in step 2:
  \itemize{
    \item step 1: \eqn{d_1 = 0.8 > 0}{d1 = 0.8 > 0}, so
      \eqn{z = 0.5 \cdot 0.8 = 0.4}{z = 0.5 * 0.8 = 0.4};
      \eqn{d_2 = 0.4 > 0}{d2 = 0.4 > 0}, so
      \eqn{u' = 0 + 0.5 \cdot 0.4 = 0.2}{u1 = 0 + 0.5 * 0.4 = 0.2};
      \eqn{d_3 = 0.2 - 0 > 0}{d3 = 0.2 - 0 > 0}, so
      \eqn{u'' = 0 + 0.5 \cdot 0.2 = 0.1}{u2 = 0 + 0.5 * 0.2 = 0.1}:
      below 0.6, still active;
    \item step 2: again \eqn{z = 0.4}{z = 0.4};
      \eqn{d_2 = 0.3}{d2 = 0.3}, so \eqn{u' = 0.1 + 0.15 = 0.25}{u1 = 0.1 + 0.15 = 0.25};
      \eqn{d_3 = 0.25 - 1 = -0.75 \le 0}{d3 = 0.25 - 1 = -0.75 <= 0}, so the
      second rate 0.25 applies:
      \eqn{u'' = 1 - 0.1875 = 0.8125}{u2 = 1 - 0.1875 = 0.8125}, not below
      0.6: the individual switches in step 2.
  }
  The first example below runs exactly this:
  \code{sim$records$U} holds 0.1 and 0.8125, \code{sim$counts} 0 and 1.
}
\details{
  Every input is checked before the first step: values that cannot be
  meant (\code{NA}, \code{NaN}, \code{Inf} or \code{-Inf} in any level,
  rate, anchor or weight, or in \code{G}; a status other than 0 or 1; a
  count that is not a whole number; row numbers that are not whole) are
  refused with an error that names the argument and the first offending
  position. So are a \code{U0} without individuals or of more than two
  dimensions, more than \eqn{2^{31} - 2}{2^31 - 2} steps, and a stopped
  cluster; an argument whose size disagrees with the population is named
  with the sizes and where they came from (\code{U0}'s rows, \code{k}, the
  columns of \code{Ic}, ...).

  Every vector the steps write into is allocated by the function: no
  variable of the caller's is changed. The steps run in batches, each one
  compiled call that checks its arguments once and keeps one team of
  threads; a batch is at most a fraction of a second of work. Anchors
  given per repetition, or shared by the repetitions, are read where they
  are (a run of several batches gives each batch its columns of shared
  anchors, at most about \eqn{2^{20}}{2^20} values; one value per step,
  or a function's values, are laid out batch by batch within the same
  bound). Batches are timed: where steps run slower than expected (a
  busy machine, a slow processor) they shrink to about half a second each,
  and grow back when steps are quick again. So the progress bar moves as
  the run does and Ctrl-C stops the run between batches, leaving the
  session intact. The results are
  those of one call of the step per time step, bit for bit. Memory grows
  with \code{steps} only by the recorded rows (counts and records), and
  by \code{status1} and \code{status} when kept (\code{keep_status}).

  Large sparse populations: with sparse weights and more individuals than
  a thread can hold side by side in its caches (\code{m * min(k, 16)}
  levels over 4 MB), the threads share out the individuals instead of the
  repetitions, and each step reads every tie once for all repetitions;
  an individual's update follows its influence at once, and the statuses
  are kept as bits (2 bytes an individual and 16 repetitions).
  Where the ties lead all over the population (individuals in an order
  that scatters neighbours, such as points at random), a batch of six
  steps or more on several threads, with \code{Ic} and the anchors shared
  by the repetitions, numbers the individuals in an order of its own: a
  breadth-first search over the ties, made once for a set of weights
  (about the time of a step or two; kept for further runs on the same
  weights, as in a sweep or a fit) and a copy of the ties in that order,
  their row numbers renumbered and their weights (12 bytes a tie). A run
  keeps that copy in one of its own work vectors where it fits (up to
  \code{2/3 * k} ties an individual) from one batch to the next, and
  otherwise holds it for the length of a batch. Every result comes back
  in the caller's order, every value the same to the last bit.
}
\value{
  An object of class \code{"morvelan_sim"}, a list with
  \item{counts}{a \code{steps x k} integer matrix: switches per step and
    repetition, its dimensions named \code{step} and \code{repetition};}
  \item{totals}{switches per repetition over the whole run;}
  \item{records}{the recorded individuals: \code{individual},
    \code{repetition}, and \code{steps x length(record)} matrices
    \code{U0} (level before the step), \code{U} (after), \code{Ic},
    \code{Nb} (neighbour influence), \code{Anc} and \code{AncSum} (running
    sum of the anchor levels);}
  \item{status1}{a \code{steps x m} integer matrix, the status of every
    individual of the first repetition after each step (1 active, 0
    switched). \code{sim$status1} and \code{sim[["status1"]]} give it
    always; it is stored in the list only with \code{keep_status = "first"}
    or \code{TRUE}, and derived from \code{S} and \code{switch_step}
    otherwise (so \code{names(sim)} lists it only when stored);}
  \item{U, S}{the final levels and status, \code{m x k};}
  \item{switch_step}{an \code{m x k} integer matrix: the step at which
    each individual switched in each repetition, \code{NA} where it never
    did. An individual switched at the start (\code{S0 = 0}) is \code{NA}
    too, as it switched in no step; \code{switched0} counts them. Steps
    are numbered over the whole run, also over a continued one;}
  \item{status}{only with \code{keep_status = TRUE}: the \code{m x k x steps}
    integer array of statuses after each step (1 active, 0 switched);}
  \item{m, k, steps, threshold, weights, switched0}{the sizes, the
    weight form used, and the individuals switched at the start per
    repetition;}
  \item{params}{the run's parameters, small whatever the data: sizes,
    \code{G}, \code{threshold}, the three rate pairs, the weight form and
    its number of stored weights, the form of the anchors, the number of
    recorded individuals, the threads that ran (per worker on a cluster;
    \code{threads_asked}: the count asked for), the
    number of workers (0 without a cluster), \code{check_na} and
    \code{sparse}; \code{print} shows them;}
  \item{call}{the call, in which data given as values (through
    \code{do.call}, say) stand as a short description such as
    \code{`<double 300 x 4>`}.}
  It has \code{print}, \code{summary}, \code{plot} and
  \code{as.data.frame} methods. A level gone \code{NA} under
  \code{check_na} ends the run (the step reports the first such level) with an error of class
  \code{"morvelan_na_level"}, whose fields \code{step}, \code{individual}
  and \code{repetition} name the place.
}
\seealso{\code{\link{plot.morvelan_sim}}, \code{\link{goldenberg_weights}},
  \code{\link{sparse_weights}}, \link{morvelan-options}}
\examples{
## the worked example: one individual over two steps
sim <- simulate_population(U0 = 0, Ic = 0.8, Anc = matrix(c(0, 1), 1, 2),
                           threshold = 0.6, Ra = 0.5, Rb = c(0.5, 0.2),
                           Rc = c(0.5, 0.25), steps = 2, record = 1,
                           threads = 1, progress = FALSE)
sim$records$U     # 0.1, 0.8125
sim$counts        # 0, 1

## a spatial population; repetitions differ by their random starting
## levels and by noisy anchors of their own
set.seed(1)
m <- 100; k <- 8; steps <- 25
xy <- matrix(runif(2 * m), m)
W <- goldenberg_weights(dist(xy), radius = 0.15, scale = 20)
U0 <- matrix(rnorm(m * k, 0, 0.1), m, k)
Ic <- rnorm(m, 0.5, 0.3)
Anc <- array(rep(seq(0, 1.2, length.out = steps), each = m * k) +
               rnorm(m * k * steps, 0, 0.2), c(m, k, steps))
sim <- simulate_population(U0 = U0, Ic = Ic, W = W, Anc = Anc,
                           threshold = 1, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                           Rc = c(0.1, 0.05), steps = steps, threads = 2,
                           progress = FALSE)
sim
summary(sim)
plot(sim)
head(as.data.frame(sim))
head(as.data.frame(sim, what = "individuals"))

## the same kind of noisy anchors from a function of the step: m x k
## values at a time instead of the m x k x steps array
set.seed(2)
noisy <- function(t) matrix(rnorm(m * k, 1.2 * (t - 1) / (steps - 1), 0.2), m, k)
sim_f <- simulate_population(U0 = U0, Ic = Ic, W = W, Anc = noisy,
                             threshold = 1, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                             Rc = c(0.1, 0.05), steps = steps, threads = 2,
                             progress = FALSE)
sim_f$params$anchors

## the same run, ten steps more with the anchors held at 1.2: the levels
## and statuses come from `start`, everything else is given as before
more <- simulate_population(Ic = Ic, W = W, Anc = 1.2,
                            threshold = 1, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                            Rc = c(0.1, 0.05), steps = 10, threads = 2,
                            progress = FALSE, start = sim)
more$steps        # 35
## as if the run had been 35 steps long from the start
whole <- simulate_population(U0 = U0, Ic = Ic, W = W,
                             Anc = array(c(Anc, rep(1.2, m * k * 10)), c(m, k, 35)),
                             threshold = 1, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                             Rc = c(0.1, 0.05), steps = 35, threads = 2,
                             progress = FALSE)
identical(more$counts, whole$counts) && identical(more$U, whole$U)   # TRUE
}
\keyword{models}
