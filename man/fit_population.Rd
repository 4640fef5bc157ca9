\name{fit_population}
\alias{fit_population}
\alias{morvelan_fit}
\alias{coef.morvelan_fit}
\alias{print.morvelan_fit}
\alias{summary.morvelan_fit}
\alias{print.summary.morvelan_fit}
\alias{plot.morvelan_fit}
\title{Fit Parameters to an Observed Switching Curve}
\description{
  Finds the parameters of \code{\link{simulate_population}} under which the
  mean simulated curve of switches comes closest to an observed curve: the
  threshold, the factor \code{G} and single rates, within bounds, with
  everything else held fixed. Every evaluation runs the same population on
  the same starting levels, anchors and statuses (common random inputs), so
  the loss is a fixed function of the parameters and a call gives the same
  estimates, bit for bit, at any thread count, on any cluster and on any
  future plan. For each parameter, a profile gives the range over which the
  loss stays close to its optimum; a flat one, or two that trade off along
  a ridge of the loss, are flagged with the reason. Intervals that hold
  the truth at their stated rate come from \code{\link{confint}} (see
  \code{\link{confint.morvelan_fit}}), which fits new histories simulated
  at the estimate; the methods of R's fitted models (\code{fitted},
  \code{residuals}, \code{predict}, \code{simulate}, \code{update},
  \code{profile} and others) work on the result.
}
\usage{
fit_population(observed, start, lower, upper, ..., loss = NULL,
               method = c("Nelder-Mead", "L-BFGS-B"), coarse = 0L,
               tolerance = NULL, xtol = 1e-4, maxeval = 500L,
               profile = 15L, cumfit = NULL,
               threads = default_threads(), cl = NULL, checkpoint = NULL,
               progress = interactive())

\method{coef}{morvelan_fit}(object, ...)
\method{print}{morvelan_fit}(x, digits = 5L, ...)
\method{summary}{morvelan_fit}(object, intervals = FALSE, level = 0.95, nsim = 40L, ...)
\method{plot}{morvelan_fit}(x, which = c("curve", "profiles"), col = "steelblue", ...)
}
\arguments{
  \item{observed}{the observed curve, one value per step (its length is
    the number of steps; a time series \code{ts} is taken as its values);
    \code{NA} marks a step not observed. A matrix
    gives several observed curves, one a column (several populations
    observed, as markets or regions): see \emph{Several observed curves}
    below. With
    \code{cumfit} (the default) the share of the population switched after
    each step, individuals switched from the start included; otherwise the
    number switched in each step, per repetition. A share far outside [0, 1]
    (below -0.5 or above 1.5, beyond any noise of a measured share) is
    refused: it is a curve of another kind. So is a cumulative curve that
    falls (by more than half its range and more than 0.1: more than the
    noise of a measurement), and, with \code{cumfit = FALSE}, values that
    are shares (all within [0, 1], not whole numbers) adding up to more
    than 1, which is a cumulative curve given as per-step counts. An
    \code{observed} longer or shorter than the anchors given as a matrix
    or array is refused naming \code{observed}.}
  \item{start, lower, upper}{named numeric vectors of the parameters to
    fit, with the same names: any of \code{threshold}, \code{G} and the
    single rates \code{Ra1}, \code{Ra2}, \code{Rb1}, \code{Rb2},
    \code{Rc1}, \code{Rc2} (the first rate of a pair for a positive
    difference, as the columns of \code{\link{simulate_sweep}}). The other
    rate of a pair comes from the fixed argument (\code{Ra} and so on).
    \code{start} lies within \code{lower} and \code{upper}, which are
    finite.}
  \item{...}{the arguments of \code{simulate_population()} held fixed:
    \code{U0}, \code{Ic}, \code{W}, \code{G}, \code{Anc}, \code{threshold},
    \code{Ra}, \code{Rb}, \code{Rc}, \code{S0}, \code{k}, \code{record},
    \code{check_na}, \code{sparse} (\code{steps} is the length of
    \code{observed}). A fitted parameter may not be among them.
    \code{U0}, \code{Ic} and \code{S0} may also be functions
    \code{function(m, k, steps)} that draw the input: each is called once,
    before the first evaluation, with the numbers of individuals,
    repetitions and steps, and every evaluation runs on what it drew (set
    the seed before the call to repeat a fit). \code{Anc} is what
    \code{simulate_population()} takes, a function of the step included;
    see \emph{Anchors from a function} below. A function of another form is
    refused: \code{Anc = function(m, k, steps)} says how to give anchors
    drawn once.}
  \item{loss}{\code{NULL}, the sum of squared differences between the
    observed curve and the mean simulated curve over the observed steps,
    or a \code{function(observed, fitted)} of the two curves (with the
    \code{NA} steps of \code{observed}) giving one number (\code{Inf}
    rules a parameter set out; \code{NA}, \code{NaN} and \code{-Inf}
    stop the fit, as does an error of the function, naming \code{loss});
    a function that cannot take two arguments is refused. With several observed
    curves, the loss is the sum of the loss of each curve against its own
    fitted curve.}
  \item{method}{the optimiser; see Details.}
  \item{coarse}{0, or a number of points per parameter: the fit first runs
    a sweep of the grid of so many points per parameter (the centres of
    equal cells between the bounds) and starts from its best point if that
    is better than \code{start}.}
  \item{tolerance}{how far above the optimum the loss may go within a
    range. By default, for the sum of squared differences, the larger of
    the increase of an approximate 95 \% profile interval,
    \code{value * qf(0.95, 1, n - p) / (n - p)} (\code{n} observed steps,
    \code{p} parameters), and the loss of a curve one individual off at
    every observed step (\code{n / m^2} for shares, \code{n} for numbers
    per step), so that curves that differ by less than one individual
    count as equal; for a loss of one's own, 5 \% of the optimum.}
  \item{xtol}{Nelder-Mead ends when its simplex is within \code{xtol} in
    every parameter, in units of the parameter's range
    \code{upper - lower}.}
  \item{maxeval}{the cap of the search: the most evaluations of the
    start, the coarse sweep and the optimiser together, its new starts
    from a profile point included. A round that would pass it is not run;
    the optimiser then ends at the best point evaluated (message
    \dQuote{evaluation limit reached}). The profiles and the check for
    ridges come on top (\code{profile} sets their size); a cap below what
    the search needs before it can stop (the start, the coarse sweep and
    a first simplex, or a point and its gradient) is refused.}
  \item{profile}{the points per parameter of each profile (0: no
    profiles and no ranges).}
  \item{cumfit}{fit the cumulative share switched (\code{TRUE}) or the
    number switched per step (\code{FALSE}); \code{NULL} takes the option
    \code{cumfit}.}
  \item{threads}{threads of each evaluation's run. On workers, unless
    given, each worker runs on its share of its machine's processors.}
  \item{cl}{a cluster of the \pkg{parallel} package for the evaluations of
    a round; without one, the user's \code{future::plan()} when it has
    more than one worker.}
  \item{checkpoint}{\code{NULL}, or a folder (made if it does not exist)
    where each round of evaluations is written as it finishes: the same
    call again takes every evaluation the folder holds (by its
    parameters' values) and runs only the others, so that it takes the
    same path to the same result as a fit never interrupted. The folder
    is keyed by an MD5 hash of the fixed inputs, the fitted parameters'
    names and \code{cumfit}; a folder made for other inputs is refused. A
    worker that dies in mid-round stops the fit with an error of class
    \code{"morvelan_worker_lost"} (see \code{\link{simulate_sweep}}).}
  \item{progress}{show one progress bar over the fit's evaluations, moved
    as they come back (from the workers as each of their sets does),
    against the fit's budget: \code{maxeval}, then the profiles' points;
    a search that stops before \code{maxeval} moves it on to the
    profiles. Through \pkg{progressr} when it is installed (the bar its
    \code{handlers()} choose, shown where progressr shows progress: by
    default in an interactive session), else a text bar. Nothing is shown
    with \code{progress = FALSE}.}
  \item{object, x}{a \code{"morvelan_fit"} object.}
  \item{intervals, level, nsim}{\code{summary()}: with \code{intervals =
    TRUE}, the standard errors and the intervals at \code{level} from
    \code{nsim} new histories (\code{\link{confint.morvelan_fit}}); a
    resampling kept with the fit is shown without asking.}
  \item{digits}{significant digits printed.}
  \item{which}{\code{"curve"}: the observed against the fitted curve;
    \code{"profiles"}: the loss along each parameter's profile with its
    range.}
  \item{col}{colour of the fitted curve and the profiles.}
}
\details{
  \emph{The loss is piecewise constant.} Counts are whole numbers, so a
  small change of a parameter often changes no switch and leaves the loss
  as it was; a parameter can also be flat over a wide range. The default
  optimiser is therefore derivative-free: Nelder-Mead, in the box of the
  bounds scaled to [0, 1] (a point beyond a bound is moved onto it), from
  a simplex of steps of a tenth of each range, until the simplex is
  within \code{xtol}. Measured on a population of 1500 individuals, 40
  repetitions and 50 steps, fitting the threshold and \code{G} from four
  starts 20 \% off (losses 0.75 to 8.4): Nelder-Mead took 61 to 83
  evaluations and ended within 0.05 \% of both true values every time,
  at losses of 0 to 1.3e-6. L-BFGS-B with the options' tolerances
  stopped after 21 to 31 evaluations, twice far off (threshold 1.13 and
  0.91, losses 0.17 and 0.03), twice within 0.5 \% (losses 2e-4 and
  5e-4); with R's default tolerances it took 225 to 395 evaluations,
  each ending in an abnormal end of its line search, once at the truth.
  A compass search took 81 to 137 evaluations and stuck at losses of
  0.017 to 0.03. The threshold and \code{G} lie along a ridge (a higher
  \code{G} with a higher threshold gives nearly the same curve), where a
  gradient is of little use.

  \code{method = "L-BFGS-B"} runs \code{stats::optim()} in the scaled box
  with a gradient of central differences over 1 \% of each range (wide
  enough to see across the steps of the loss), with the tolerances
  \code{factr} and \code{pgtol} and the trace level \code{tracefit} of
  the options.

  \emph{Options.} The fit reads five of the package's options
  (\link{morvelan-options}) when it is called: \code{cumfit} (the default
  of \code{cumfit}), \code{fit_repetitions} (the number of repetitions
  when the inputs do not fix it: no \code{k}, no matrix \code{U0},
  \code{Ic} or \code{S0} and no \code{m x k x steps} anchors; default
  100), \code{tracefit} (0: silent; 1 or more: a line per round of
  Nelder-Mead, the coarse sweep and the profiles, and the trace of
  \code{optim()} at that level for L-BFGS-B), and \code{pgtol} and
  \code{factr} (L-BFGS-B's tolerances, defaults 0.1 and 1e14). Change
  them with \code{Corvenkit::ckoptions()}, for instance
  \code{Corvenkit::ckoptions(tracefit = 1, fit_repetitions = 20)}.

  \emph{Rounds.} The evaluations that do not depend on each other run as
  one sweep of parameter sets (\code{\link{simulate_sweep}}): the first
  simplex, a shrink of it, one gradient's differences, the coarse grid,
  all profiles at once, and each round of narrowing the ranges' edges. The
  fixed inputs are checked and the weights converted once for the whole
  fit. A round runs over the threads, or with several sets over the
  workers of \code{cl} or of the future plan (each worker takes whole
  sets and hands back only each run's curve). The fixed inputs reach
  each worker once for the whole fit: a cluster's workers keep them until
  the fit ends, a future plan's background sessions keep the last fit's
  (a Slurm job, a process of its own, takes them with it). A round too
  small to pay for the trip runs in this process: a round of one set
  always, a larger one when the workers would take longer, as measured
  on the fit's rounds so far (the cost of a set here, and of a round on
  the workers; before a round has gone there, its trip, measured on a
  cluster and taken as 50 ms for background sessions and 1 s for a
  scheduler's jobs, plus its sets at their cost here on a worker's share
  of the threads). The result says how many rounds went to the workers
  (\code{rounds_on_workers}), and its print says so. The result does not
  depend on where a set ran.

  \emph{Anchors from a function.} \code{Anc} as a function of the step
  is called as a run calls it (\code{\link{simulate_population}}): once
  per step, in step order, on R's thread, in every evaluation. Every
  evaluation calls it from the same random number state, the state after
  \code{U0}, \code{Ic} and \code{S0} are drawn, in this process and on
  every worker alike: random numbers drawn inside it are the same in every
  evaluation of every round, so that the anchors are drawn once in effect,
  and the loss stays a fixed function of the parameters. The fit leaves
  that state as it found it: after \code{set.seed(s)} and a fit, the
  generator is where \code{set.seed(s)} and the draws of \code{U0},
  \code{Ic} and \code{S0} leave it. Such a function holds a step's
  anchors at a time, and every evaluation pays for its calls. Anchors
  drawn beforehand and given as the \code{m x steps} matrix or the
  \code{m x k x steps} array cost no calls but the memory of the array;
  drawn from the same state, they are the same anchors and give the same
  fit. Measured on 1500 individuals, 40 repetitions and 50 steps on two
  threads: an evaluation took 19 ms with noise per individual and step in
  a matrix, 24 ms with a function drawing it (1500 values a step); with
  noise per repetition too, 18 ms with the array (24 MB) against 220 ms
  with a function drawing 1500 x 40 values a step. For many evaluations
  of noise per repetition, give the array.

  \emph{Ranges.} After the fit, each parameter is run over
  \code{profile} points from its lower to its upper bound with the others
  at their estimates; its range is the stretch around the estimate over
  which the loss stays within \code{tolerance} of the optimum, its edges
  narrowed by seven halvings. A parameter whose range reaches a bound or
  covers more than a tenth of \code{upper - lower} is reported as poorly
  identified. Should a profile point have a lower loss than the estimate,
  the optimiser found a local minimum: it starts again from that point
  and the profiles are taken anew, twice at most; if a profile point is
  still lower, print says so (try \code{coarse}).

  \emph{Ranges are not intervals.} A range is conditional: it holds the
  others at their estimates, and its cut is a fixed rise of the loss,
  while the residuals of a cumulative curve against the mean curve are
  strongly autocorrelated. Measured over many observed histories (see
  \code{\link{confint.morvelan_fit}}), the ranges held the true
  threshold and \code{G} in 30 \% of 40 fits, at 0.15 of the width their
  spread calls for. Use \code{confint()} for intervals.

  A range is conditional: it holds the others at their estimates. Where
  two parameters trade off (a higher \code{G} with a higher threshold
  gives nearly the same curve), the loss stays low along a ridge that is
  longer than either range, and on a noisy curve the truth can lie on
  that ridge outside both ranges; \code{plot()} shows the profiles, and
  a sweep over both parameters (\code{\link{simulate_sweep}}) maps the
  ridge. On that ridge the simplex can also stop short of the optimum, at
  a loss above the best one, where no profile of one parameter finds a
  lower point: the example below, from its start alone, ends at a loss of
  0.009 against 0 at the truth. A \code{coarse} sweep first (a few
  points per parameter) guards against that.

  \emph{Identifiability.} After the profiles, each pair of fitted
  parameters is run at the four corners of their ranges, (+, +), (-, -),
  (+, -) and (-, +) around the estimate (4 evaluations a pair, counted with
  the profiles). Where the loss rises far more slowly along one diagonal
  than along the other, the two trade off along a ridge: the quadratic
  through those points gives the correlation of the estimates,
  \code{(D2 - D1) / (D1 + D2)} from the rises \code{D1} along (+, +)
  and \code{D2} along (+, -); at 0.9 or more (in size) both are flagged.
  Print and summary list each flag with its reason: a range that reaches
  a bound, a range wider than a tenth of the bounds (the loss is flat),
  a ridge with another parameter, and, once \code{confint()} has made a
  resampling (kept with the fit), estimates of its fits again that are
  correlated 0.9 or more (in size) and an interval that reaches a bound
  (one that runs from bound to bound is said to be a parameter the data
  do not identify). What to do about it: fix one of the
  two parameters of a ridge at a value known from elsewhere (leave it out
  of \code{start} and give it among the fixed arguments); or give the
  curve more steps (a longer history separates the threshold, which
  shifts the curve, from \code{G}, which shapes it); or give more
  observed curves (a matrix \code{observed}). A flat parameter may have
  no effect on the curve at all (a rate that the run never takes).

  \emph{Several observed curves.} With \code{observed} a matrix, each
  column is an observed history of its own population, fitted on inputs
  of its own: inputs given as functions (\code{U0}, \code{Ic},
  \code{S0}, and anchors from a function of the step) are drawn for each
  curve, each curve from a seed of its own drawn from the random number
  state at the call (which is left where those draws leave it), and every
  evaluation runs each curve's sweep; the loss is the sum over the
  curves. Inputs given as values are shared by the curves. Intervals then
  shrink about as the square root of the number of curves.
}
\value{
  \code{fit_population()}: an object of class \code{"morvelan_fit"}, a
  list with
  \item{coefficients}{the named estimates (\code{coef()} gives them);}
  \item{value, start_value}{the loss at the estimates and at \code{start};}
  \item{curve}{a data frame of \code{step}, \code{observed} and
    \code{fitted} (the mean simulated curve at the estimates);}
  \item{evaluations, profile_evaluations, rounds, restarts}{the runs of
    the fit (coarse sweep and start included), of the profiles, the
    rounds (sweeps) of both, and the optimiser's new starts from a lower
    profile point;}
  \item{method, convergence, message}{the optimiser; 0 when it converged
    (1: the evaluation limit; for L-BFGS-B \code{optim()}'s code); its
    message;}
  \item{ranges}{a data frame of \code{parameter}, \code{lower} and
    \code{upper} (\code{NULL} with \code{profile = 0});}
  \item{tolerance, poorly_identified, profiles}{the tolerance of the
    ranges; the names of the poorly identified parameters; per parameter
    a data frame of the \code{value}s run and their \code{loss};}
  \item{start, lower, upper, cumfit, loss, m, k, steps, workers}{the
    settings of the fit (\code{workers}: 0 in this process);}
  \item{rounds_on_workers}{how many of the \code{rounds} ran on the
    workers (the others ran in this process);}
  \item{curves}{the number of observed curves (with several, \code{curve}
    holds \code{step}, \code{curve}, \code{observed} and \code{fitted},
    the curves one after the other);}
  \item{identifiability}{a data frame of \code{parameter} and
    \code{reason}, a row per flag (see \emph{Identifiability});}
  \item{model}{an environment holding the checked problem and the inputs
    every evaluation ran on, for the methods that evaluate again
    (\code{profile}, \code{confint}, \code{predict}, \code{simulate}),
    and the resampling of \code{confint} once made;}
  \item{call}{the call, as given: \code{update()} and \code{eval()} run
    it again, also when it was made through \code{do.call()} (the values
    that \code{do.call()} put into it are kept in it).}
  \code{summary()} adds the root mean square and the largest difference
  between the curves; \code{plot()} draws the curves and the profiles and
  returns \code{x} invisibly.
}
\seealso{\code{\link{confint.morvelan_fit}} for intervals, the model
  generics and \code{simulate}; \code{\link{profile.morvelan_fit}} for
  profiles and maps of the loss; \code{\link{simulate_sweep}}, \code{\link{simulate_population}},
  \link{morvelan-options}; the vignette \dQuote{Studies}
  (\code{vignette("studies", package = "morvelan")}) fits a noisy curve.}
\examples{
set.seed(1)
m <- 200; k <- 8; steps <- 25
xy <- matrix(runif(2 * m), m)
fixed <- list(U0 = matrix(rnorm(m * k, 0, 0.1), m, k), Ic = rnorm(m, 0.5, 0.3),
              W = neighbour_weights(xy, radius = 0.12, p = 0.1, scale = 12),
              Anc = matrix(rep(seq(0.3, 1.5, length.out = steps), each = m) +
                             rnorm(m * steps, 0, 0.3), m, steps),
              Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.8, threads = 2)
run <- do.call(simulate_population, c(fixed, list(threshold = 1, G = 0.9, steps = steps,
                                                  progress = FALSE)))
observed <- rowMeans(apply(run$counts, 2, cumsum)) / m
fixed$threads <- NULL
# from a start 20 % off, first a coarse sweep of 5 x 5 sets: from the start
# itself the simplex ends on the ridge of threshold and G, at (1.096, 1.154)
# with loss 0.009 (try coarse = 0)
fit <- do.call(fit_population, c(list(observed, start = c(threshold = 1.2, G = 1.08),
                                       lower = c(threshold = 0.5, G = 0.5),
                                       upper = c(threshold = 1.5, G = 1.5),
                                       coarse = 5, profile = 6, threads = 2), fixed))
fit                # threshold 1, G 0.9, loss 0
coef(fit)
plot(fit)
head(fitted(fit))
update(fit, profile = 0)   # the call again, one argument changed
\dontrun{
# the rounds on two background R sessions
future::plan(future::multisession, workers = 2)
fit2 <- do.call(fit_population, c(list(observed, start = c(threshold = 1.2, G = 1.08),
                                        lower = c(threshold = 0.5, G = 0.5),
                                        upper = c(threshold = 1.5, G = 1.5),
                                        coarse = 5, profile = 6), fixed))
identical(coef(fit2), coef(fit))   # TRUE
future::plan(future::sequential)
}
}
\keyword{models}
\keyword{optimize}
