\name{plot.morvelan_sim}
\alias{plot.morvelan_sim}
\alias{print.morvelan_sim}
\alias{summary.morvelan_sim}
\alias{print.summary.morvelan_sim}
\alias{as.data.frame.morvelan_sim}
\alias{$.morvelan_sim}
\alias{[[.morvelan_sim}
\alias{update.morvelan_sim}
\title{Look at a Simulation}
\description{
  \code{print} and \code{summary} report the share of switched individuals
  and when the switches came. \code{plot} draws by default
  (\code{what = "share"}) the cumulative share of switched individuals
  over time, every repetition faintly, their mean and a 5 to 95 \% band;
  \code{what = "levels"} the levels of the recorded individuals after each
  step, with the threshold; \code{what = "switch_steps"} a histogram of the
  steps at which individuals switched, over all repetitions.
  \code{as.data.frame} gives the results in long form: the switches per
  step (\code{what = "counts"}), each individual's switch step
  (\code{"individuals"}), the records (\code{"records"}) or the status of
  every individual after every step (\code{"status"}).
}
\usage{
\method{plot}{morvelan_sim}(x, what = c("share", "levels", "switch_steps"),
     col = "steelblue", main = NULL, xlab = NULL, ylab = NULL, ...)
\method{print}{morvelan_sim}(x, ...)
\method{summary}{morvelan_sim}(object, ...)
\method{print}{summary.morvelan_sim}(x, ...)
\method{as.data.frame}{morvelan_sim}(x, row.names = NULL, optional = FALSE,
     what = c("counts", "individuals", "records", "status"),
     individuals = NULL, repetitions = NULL, steps = NULL, ...)
\method{$}{morvelan_sim}(x, name)
\method{[[}{morvelan_sim}(x, i, ...)
\method{update}{morvelan_sim}(object, ..., evaluate = TRUE)
}
\arguments{
  \item{x, object}{a result of \code{\link{simulate_population}} (or its
    summary).}
  \item{what}{what to draw, or which long form to give.}
  \item{col}{the colour of the lines and the band (of the bars for
    \code{"switch_steps"}).}
  \item{main, xlab, ylab}{titles; \code{NULL} for the default of each
    plot.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}.}
  \item{individuals, repetitions, steps}{\code{NULL} (all), or the
    numbers of the individuals, repetitions or steps whose rows to give,
    in the order given: a part of the long form, with exactly the values
    of those rows of the whole. Each form takes those it has:
    \code{"counts"} repetitions and steps, \code{"individuals"}
    individuals and repetitions, \code{"records"} and \code{"status"}
    all three (for \code{"records"}, of the recorded individuals).}
  \item{name, i}{a component of the result: \code{"status1"} is derived
    from the final statuses and switch steps unless the run kept it (see
    \code{keep_status} in \code{\link{simulate_population}}); any other
    is taken from the list as usual.}
  \item{\dots}{passed to \code{\link{plot.default}} by \code{plot}; for
    \code{update}, the arguments of \code{\link{simulate_population}} to
    change; ignored otherwise.}
  \item{evaluate}{\code{update}: run the changed call (\code{TRUE}) or
    return it.}
}
\value{
  \code{summary} returns an object of class \code{"summary.morvelan_sim"}
  whose \code{half_switched_step} holds the 5, 50 and 95 \% quantiles
  (of type 1) over the repetitions of the first step after which at least
  half had switched, as a sweep's outcome does
  (\code{\link{simulate_sweep}}): a repetition in which half never
  switched counts as later than any step, so a quantile that falls among
  those is \code{NA} (\code{never_half} counts them);
  \code{as.data.frame} a data frame whose columns come in one order in
  every form: \code{individual}, \code{repetition}, \code{step} (those
  the form has), then the values: \code{repetition}, \code{step},
  \code{switches} and \code{cumulative} (\code{"counts"}, \code{steps * k}
  rows); \code{individual}, \code{repetition}, \code{switch_step}
  (\code{"individuals"}, \code{m * k} rows); \code{individual},
  \code{repetition}, \code{step} and the six recorded quantities
  \code{U0}, \code{U}, \code{Ic}, \code{Nb}, \code{Anc}, \code{AncSum}
  (\code{"records"}); \code{individual}, \code{repetition},
  \code{step}, \code{status} (\code{"status"}, \code{m * k * steps}
  rows, built from the switch steps when the run did not keep
  \code{status}). \code{$} and \code{[[} return the component.
  \code{update} runs the run's call again with the arguments changed
  (as \code{\link[stats]{update}} does). In the call a run keeps, a
  value put into it (through \code{do.call}, say) or a long expression
  stands as a short description such as \code{`<double 300 x 4>`}, which
  cannot run again: \code{update} refuses such a call unless it is given
  each of those arguments anew. The others return their argument invisibly.
}
\section{Memory}{
  Before it builds a long form (or derives \code{status1}),
  \code{as.data.frame} counts its rows, columns and bytes against the
  memory this process may still use (what the system has available,
  within the limits of the process's control group and address space; on
  a system without \file{/proc} nothing is counted). A form that would
  not fit is refused, naming its size and the selection that makes it
  smaller, so that the session is not ended by the system for want of
  memory: the statuses of a run of \eqn{10^6} individuals, 16
  repetitions and 100 steps are \eqn{1.6 \times 10^9}{1.6e9} rows and
  45 GB to build, while
  \code{as.data.frame(sim, what = "status", repetitions = 1, steps =
  c(10, 50, 100))} is 3 million rows. \code{keep_status = TRUE} in
  \code{\link{simulate_population}} is refused in the same way before the
  run starts.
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
plot(sim, what = "switch_steps")
str(as.data.frame(sim))
table(as.data.frame(sim, what = "individuals")$switch_step, useNA = "ifany")
## the statuses of two repetitions at three steps
head(as.data.frame(sim, what = "status", repetitions = 1:2, steps = c(1, 10, 20)))
}
\keyword{hplot}
