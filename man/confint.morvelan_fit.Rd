\name{confint.morvelan_fit}
\alias{confint.morvelan_fit}
\alias{vcov.morvelan_fit}
\alias{simulate.morvelan_fit}
\alias{fitted.morvelan_fit}
\alias{residuals.morvelan_fit}
\alias{nobs.morvelan_fit}
\alias{deviance.morvelan_fit}
\alias{predict.morvelan_fit}
\alias{as.data.frame.morvelan_fit}
\title{Intervals, New Histories and the Model Generics of a Fit}
\description{
  The methods of R's fitted models for a \code{\link{fit_population}}
  result. \code{confint()} gives intervals that hold the truth at about
  their stated rate when the observed curve is one history of the
  population: histories simulated at the estimate (\code{simulate()}) are
  fitted again on the fit's own inputs; how much those fits gained over
  the truth of their histories sets where each parameter's profile is cut
  (the intervals), and the spread of their estimates gives \code{vcov()}.
}
\usage{
\method{confint}{morvelan_fit}(object, parm, level = 0.95, nsim = 40L, seed = NULL,
        threads = NULL, cl = NULL, noise = TRUE, redraw = FALSE,
        method = c("profile", "normal"), ...)
\method{vcov}{morvelan_fit}(object, nsim = 40L, seed = NULL, threads = NULL, cl = NULL,
     noise = TRUE, redraw = FALSE, ...)
\method{simulate}{morvelan_fit}(object, nsim = 1L, seed = NULL, threads = NULL, noise = TRUE, ...)
\method{fitted}{morvelan_fit}(object, ...)
\method{residuals}{morvelan_fit}(object, ...)
\method{nobs}{morvelan_fit}(object, ...)
\method{deviance}{morvelan_fit}(object, ...)
\method{predict}{morvelan_fit}(object, newdata = NULL, steps = NULL, threads = NULL, ...)
\method{as.data.frame}{morvelan_fit}(x, row.names = NULL, optional = FALSE, ...)
}
\arguments{
  \item{object, x}{a \code{"morvelan_fit"} object.}
  \item{parm}{the parameters (names or positions); all by default.}
  \item{level}{the confidence level.}
  \item{nsim}{the number of histories (of each observed curve) simulated;
    for \code{confint()} and \code{vcov()}, the number of fits again.}
  \item{seed}{\code{NULL}, or a seed for \code{set.seed()}; with a seed
    the random number state is restored afterwards (as
    \code{stats::simulate} does).}
  \item{threads}{threads of each run; by default those of the fit.}
  \item{cl}{a cluster of the \pkg{parallel} package for the fits again,
    each worker taking whole fits; without one, the user's
    \code{future::plan()} when it has more than one worker; otherwise they
    run one after the other in this process, each round on the threads.}
  \item{noise}{add to the histories of a cumulative curve the noise of
    measurement that the fit's residuals show (see Details).}
  \item{redraw}{fit each set of histories again on the fit's repetitions
    drawn again with replacement (see Details).}
  \item{method}{\code{"profile"}: the profile of each parameter (the
    others fitted again) cut at the rise of the loss the fits again
    calibrate; \code{"normal"}: the estimate give or take the spread of
    the fits again (see Details).}
  \item{newdata}{a named list of the fit's fixed inputs to replace (as
    \code{Anc = } anchors for more steps), or \code{NULL}. The fitted
    parameters run at their estimates: a value for one of them (or for a
    rate pair with a fitted rate) is refused.}
  \item{steps}{the steps of the curve to predict; by default those of the
    fit.}
  \item{row.names, optional}{as for \code{as.data.frame}; \code{optional}
    is ignored.}
  \item{...}{unused.}
}
\details{
  \emph{Why not the residuals.} The observed curve is one history; the
  fitted curve is a mean over many. The residuals of a cumulative curve
  follow each other closely (a history that runs ahead stays ahead), so
  intervals from them, as \code{nls} gives, are far too narrow; so are the
  ranges of \code{fit_population()}, which hold the others at their
  estimates and cut at a fixed rise of the loss.

  \emph{The resampling.} \code{simulate()} runs the population at the
  estimate. Inputs the fit drew from functions (\code{U0}, \code{Ic},
  \code{S0}, anchors from a function of the step) are drawn anew, in runs
  of the fit's repetitions, and \code{nsim} of their repetitions are taken
  at random: each repetition is one new history. Where every input was
  given as a value, the histories are repetitions of the run at the
  estimate on the fit's own inputs, taken at random from its \code{k}
  repetitions (with replacement beyond \code{k}); give noise per
  repetition (\code{U0} a matrix, anchors an \code{m x k x steps} array)
  for histories that differ as observed ones do. Histories that are all
  alike (inputs the same in every repetition, or no switch in any) give
  fits again that all come back with the estimate: \code{confint()} then
  warns that such a parameter's interval has no width, and \code{print}
  and \code{summary} flag it. The steps not observed
  are \code{NA}. With \code{noise}, a cumulative curve's histories carry
  white noise of the standard deviation the residuals show: the residuals
  are a history's own drift (each step's switches adding up, increments
  that do not follow each other) plus the noise of measurement, whose
  differences follow each other with covariance \eqn{-\sigma^2} at lag 1,
  which estimates \eqn{\sigma}. (Per-step counts have no drift to tell
  the noise from; their histories carry the noise of the switches.)

  \code{confint()} fits each set of histories again (\code{nsim} of
  them) with the fit's own search: its start, coarse sweep, method,
  tolerance and cap, without profiles, so that the spread holds that of
  where the search stops along a flat loss too. They run on the fit's own
  inputs, which they hold fixed: the variance of their estimates is
  inflated by \code{1 + 1/k} for what the fit's \code{k} repetitions of
  random inputs add. With \code{redraw = TRUE}, each runs instead on the
  fit's repetitions drawn again with replacement (the columns of
  \code{U0}, \code{Ic} and \code{S0} given per repetition, the
  repetitions of an \code{m x k x steps} anchor array; a copy of those
  inputs per fit again), so that the spread holds what those inputs give
  the estimate, without the inflation (where no input varies over the
  repetitions, as without it). \code{vcov()} is the covariance of their
  estimates (so inflated).

  \emph{The intervals.} A parameter's profile is the least loss with it
  held at a value and the others fitted again; its interval
  (\code{method = "profile"}, the default) is where the profile stays
  within a cut of the fit's optimum, as for a likelihood ratio, with the
  cut calibrated by the fits again. For each set of histories, the rise of
  its loss at its own truth (the estimate) above its least loss is found,
  over all parameters and with each parameter held at its truth (the
  others where the estimates of the fits again put them, on their
  regression on that parameter; the least over all points of one round
  of evaluations on the fit's own inputs). A parameter's cut is the
  \code{level} quantile of its own rise, but at least that of the rise
  over all \code{p} parameters times \code{qchisq(level, 1) /
  qchisq(level, p)} (the two agree where the loss is close to a
  quadratic). Where a parameter is barely identified, the estimates of
  every history are drawn to the same place whatever the truth: its own
  rise is then small, its estimates gather tightly and their spread says
  nothing of where the truth may be, while the rise over all parameters
  holds; and where the loss is flat along a parameter (one the curve
  barely moves, a ridge with another), the interval runs along it, to a
  bound if need be. Each end is a walk outwards from the estimate, at
  growing multiples of the fits again's standard error up to the bound
  (the others fitted at each point by a compass search in the coordinates
  their conditional covariance whitens, all walks of a round one sweep),
  interpolated between the last point within the cut and the first
  beyond on the scale of the root of the rise. \code{method = "normal"}
  gives the estimate give or take \code{qnorm((1 + level) / 2)}
  standard deviations of the fits again, within the bounds: narrower,
  and right only where the estimates spread evenly about the truth. The
  resampling is kept with the fit (in
  \code{object$model}): \code{confint()}, \code{vcov()} and
  \code{summary()} of the same \code{nsim} use it again (with another
  \code{seed}, it is made anew).

  \emph{What it was measured to give.} \code{bench/coverage-fit.R} fits
  many observed curves, each one history (one repetition with its own
  starting levels and anchor noise, and 1 \% noise of measurement) of
  2000 individuals over 60 steps at threshold 1 and \code{G} 0.9, each on
  random inputs of its own (40 repetitions) from a start 25 \% off.
  Over 40 such fits on 4 threads, the intervals at level 0.95 held the
  true threshold in 95 \% and \code{G} in 97.5 \% of the fits, at a
  median width of 1.02 and 1.04 times the width the spread of the
  estimates calls for (\code{2 * qnorm(0.975)} standard deviations of the
  40 estimates); the normal intervals in 92.5 and 95 \% at 0.91 and 0.88
  of it; the ranges of \code{fit_population()} held either in 30 \% at
  0.15 of that width. \code{confint()} took 8 times the time of the fit
  (medians; 5.5 to 9.7 times; 19 s against 2.4 s on a busy machine).
  With \code{Rb1} fitted too, which one such curve barely identifies (its
  estimates spread over all of its bounds), over 30 fits the intervals
  held the truth in 96.7, 96.7 and 100 \% (\code{Rb1}'s reaching a bound
  in 25 of them), at 1.02, 1.00 and 0.77 of the width called for, in 8.3
  times the time of the fit; the normal intervals in only 80, 47 and 40
  \%, the estimates of every history being drawn to the same place
  whatever the truth. \code{bench/coverage-fit.md} has the tables. An
  interval that reaches a bound is flagged (see \code{?fit_population},
  \emph{Identifiability}): there the data say little of the parameter.

  \emph{The model generics.} \code{fitted()} is the mean simulated curve
  at the estimates (a matrix of a column per observed curve for several);
  \code{residuals()} observed minus fitted (\code{NA} where not
  observed); \code{nobs()} the number of observed values; \code{deviance()}
  the loss at the estimates (the residual sum of squares for the default
  loss); \code{predict()} the mean curve at the estimates on the fit's
  inputs or on \code{newdata}, at \code{steps} (running as many steps as
  the inputs' anchors hold, at least); \code{as.data.frame()} a row per
  parameter: \code{parameter}, \code{estimate}, \code{start},
  \code{lower}, \code{upper}, \code{range_lower}, \code{range_upper} and
  \code{poorly_identified}. \code{update()} (of \pkg{stats}) runs the
  fit's call again with the arguments changed.
}
\value{
  \code{confint()}: a matrix of a row per parameter, the lower and upper
  limits in its columns. \code{vcov()}: the covariance matrix.
  \code{simulate()}: a data frame of \code{nsim} columns \code{sim_1},
  \dots, a row per step (the curves one after the other for several), with
  the attribute \code{"seed"}. The others: as described above.
}
\seealso{\code{\link{fit_population}}, \code{\link{profile.morvelan_fit}}}
\examples{
set.seed(1)
m <- 200; k <- 8; steps <- 25
xy <- matrix(runif(2 * m), m)
trend <- seq(0.3, 1.5, length.out = steps)     # the anchors' level over the steps
level <- rep(trend, each = m * k)
fixed <- list(U0 = matrix(rnorm(m * k, 0, 0.1), m, k), Ic = rnorm(m, 0.5, 0.3),
              W = neighbour_weights(xy, radius = 0.12, p = 0.1, scale = 12),
              Anc = array(level + rnorm(m * k * steps, 0, 0.3), c(m, k, steps)),
              Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.8)
# one history: a population of its own (the same trend of anchors, noise
# of its own), observed once; the truth is threshold 1, G 0.9
one <- simulate_population(rnorm(m, 0, 0.1), fixed$Ic, W = fixed$W, G = 0.9,
                           Anc = matrix(rep(trend, each = m) + rnorm(m * steps, 0, 0.3), m),
                           threshold = 1, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.8,
                           steps = steps, threads = 2, progress = FALSE)
observed <- cumsum(one$counts[, 1]) / m
fit <- do.call(fit_population, c(list(observed, start = c(threshold = 1.2, G = 1.08),
                                       lower = c(threshold = 0.5, G = 0.5),
                                       upper = c(threshold = 1.5, G = 1.5),
                                       coarse = 4, profile = 5, threads = 2), fixed))
coef(fit)
confint(fit, nsim = 8, seed = 1)     # holds the truth
vcov(fit, nsim = 8)
head(residuals(fit))
nobs(fit)
predict(fit, steps = c(10, 20))
dim(simulate(fit, nsim = 3, seed = 2))
}
\keyword{models}
