\name{simulate_sweep}
\alias{simulate_sweep}
\alias{morvelan_sweep}
\alias{print.morvelan_sweep}
\alias{summary.morvelan_sweep}
\alias{print.summary.morvelan_sweep}
\alias{as.data.frame.morvelan_sweep}
\alias{plot.morvelan_sweep}
\title{Run a Population under Many Parameter Sets}
\description{
  Runs \code{\link{simulate_population}} once for every row of a table of
  parameter sets, on one population: the starting levels, own levels,
  weights, anchors and recorded individuals are shared by all sets, checked
  once, and the weights converted once. Each set's run is that of a
  separate \code{simulate_population()} call with the set's values, bit for
  bit. The sets run one after another on all \code{threads}, or side by
  side on the workers of a cluster.
}
\usage{
simulate_sweep(sets, U0, Ic, W = NULL, G = 1, Anc = 0, threshold, Ra, Rb, Rc,
               steps, S0 = 1L, k = NULL, record = integer(0),
               threads = default_threads(), check_na = FALSE, sparse = TRUE,
               progress = interactive(), cl = NULL, keep = TRUE,
               checkpoint = NULL)

\method{print}{morvelan_sweep}(x, n = 10L, ...)
\method{summary}{morvelan_sweep}(object, ...)
\method{as.data.frame}{morvelan_sweep}(x, row.names = NULL, optional = FALSE, ...)
\method{plot}{morvelan_sweep}(x, by = NULL, outcome = c("final_share", "half_step"),
     col = "steelblue", main = NULL, xlab = NULL, ylab = NULL, ...)
}
\arguments{
  \item{sets}{a data frame, one row a parameter set. Its columns may be
    \describe{
      \item{\code{threshold}, \code{G}}{numbers;}
      \item{\code{Ra}, \code{Rb}, \code{Rc}}{a rate pair: a number (used
        for both rates of the pair) or a list column (\code{I(list(...))})
        of one or two rates per set;}
      \item{\code{Ra1}, \code{Ra2}, \code{Rb1}, \dots, \code{Rc2}}{one rate
        of a pair (the first for a positive difference); the other rate
        of the pair, when it has no column, is taken from the argument;}
      \item{\code{S0}}{the starting status: 1 or 0 (\code{TRUE} or
        \code{FALSE}) for every individual, or a list column holding per
        set anything \code{S0} of \code{simulate_population()} takes.}
    }
    A column overrides the argument of the same name; a parameter without
    a column takes the argument's value for every set. Other columns,
    \code{NA} or \code{NaN}, and values of the wrong type are refused with
    an error naming the column and the row.}
  \item{U0, Ic, W, G, Anc, threshold, Ra, Rb, Rc, steps, S0, k, record, check_na, sparse}{as
    for \code{\link{simulate_population}}. \code{threshold}, \code{Ra},
    \code{Rb} and \code{Rc} may be left out where \code{sets} gives them
    fully. The number of repetitions \code{k} is taken from \code{U0},
    \code{Ic}, \code{Anc} or \code{k}, not from a swept \code{S0}.
    Anchors from a function of the step: every set calls it from the
    random number state at the sweep's start, so that all sets run on the
    same anchors, here and on workers alike; the sweep leaves that state
    as it found it.}
  \item{threads}{threads of each set's run. On a cluster, unless given,
    each worker runs on its share of the processors of its machine.}
  \item{progress}{show a progress bar over the sets. In this process a
    text bar; on a cluster or a plan one bar over the sets as they come
    back from the workers, through \pkg{progressr} when it is installed
    (the bar its \code{handlers()} choose, shown where progressr shows
    progress: by default in an interactive session), else a text bar.}
  \item{cl}{a cluster of the \pkg{parallel} package. The shared inputs go
    to each worker once; each worker then takes a share of consecutive
    sets, which it runs side by side in one pass as this process would
    (with a checkpoint: whole sets one at a time, as workers become
    free). The results do not depend on which worker ran a set. Without a
    cluster, the sets follow the user's \code{future::plan()} when it has
    more than one worker (see Details).}
  \item{keep}{keep every set's \code{"morvelan_sim"} result in
    \code{$runs}; with \code{FALSE} only the outcomes are kept, which
    saves the final levels and records of every set.}
  \item{checkpoint}{\code{NULL}, or a folder (made if it does not exist)
    where each set's result is written as it finishes (see
    \emph{Checkpoints}).}
  \item{x, object}{a \code{"morvelan_sweep"} object.}
  \item{n}{the number of sets \code{print} shows.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}.}
  \item{by}{one or two names of swept parameters, those whose value
    differs between the sets (columns of \code{as.data.frame(x)}, such as
    \code{"threshold"} or \code{"Ra1"}; a column that holds one value in
    every set is not swept). By default one or two of them, the first if
    more.}
  \item{outcome}{\code{"final_share"}, the share switched at the end, or
    \code{"half_step"}, the step at which half had switched.}
  \item{col, main, xlab, ylab, ...}{passed on to the plot.}
}
\details{
  The outcome of a set is computed over its repetitions: the share of the
  population switched at the end of the run (including the individuals
  switched from the start) as its mean and its 5 \% and 95 \% quantiles;
  and the first step after which at least half had switched, as its
  median and its 5 \% and 95 \% quantiles (quantiles of type 1, so that
  each is a step). A repetition in which half never switched counts as
  later than any step: a quantile that falls among such repetitions is
  \code{NA}; \code{never_half} counts them.

  In one process the sets run one after another, each spread over the
  threads by its repetitions. With few repetitions per set (fewer than the
  threads), a cluster of several workers with a few threads each runs the
  sets side by side and keeps more cores busy.

  \emph{Future plans.} When \code{cl} is \code{NULL} and the package
  \pkg{future} is installed, the sweep follows the
  plan set with \code{future::plan()}: a plan of more than one worker
  (\code{plan(multisession)}, \code{plan(cluster, workers = ...)}, or a
  scheduler's backend such as \pkg{future.batchtools} on Slurm or SGE)
  gets the sets, in one chunk of whole sets per worker, so that the
  shared inputs travel to each worker once; \code{plan(sequential)} and
  plans of one worker leave them to this process. Each set's run is that
  of one process, bit for bit, whichever plan ran it. Unless
  \code{threads} is given, a worker of a multisession or multicore plan
  runs on its share of this machine's processors, a Slurm job on the
  processors it was given (\env{SLURM_CPUS_PER_TASK}), and a worker of
  any other plan on its own machine's default. For Slurm the package
  ships a job template for \pkg{batchtools},
  \code{system.file("templates", "slurm.tmpl", package = "morvelan")};
  \code{vignette("cluster", package = "morvelan")} goes from a laptop to
  Slurm with it.

  A run that fails (a level gone \code{NA} under \code{check_na}) stops
  the sweep with the run's error, its message starting with the number of
  the set.
}
\section{A worker lost}{
  A worker that dies in mid-sweep (its process killed, its machine gone)
  stops the sweep at once with an error of class
  \code{"morvelan_worker_lost"}, which names the worker (its number in the
  cluster, its process and host) and the sets it was running (its share
  of the sets; with a checkpoint, the one set it held). The other
  workers are told to stop first: those on this machine stop between two
  batches of their runs and wait for more work, so that the cluster can
  be used again without
  the lost worker (\code{cl[-2]}) or stopped
  (\code{parallel::stopCluster(cl[-2])}). The condition holds
  \code{worker}, \code{lost} (the sets lost), \code{not_run} (the sets
  stopped or never started) and \code{finished}, the results of the sets
  that finished, named by set:
  \preformatted{
e <- tryCatch(simulate_sweep(sets, ..., cl = cl),
              morvelan_worker_lost = function(e) e)
done <- e$finished          # a list: the run of set "3", ...
}
  On a future plan, whose workers the future package starts again, the
  sets of a worker that died are run once more (on the worker that takes
  their place); only a second loss of them stops the sweep so. With
  \code{keep = FALSE} the finished sets are their outcomes.
}
\section{Checkpoints}{
  With \code{checkpoint = "folder"} each set's result (its run, or with
  \code{keep = FALSE} its outcome) is written to the folder as it comes
  back, to a temporary file first and then renamed, so that a file under
  its name is whole. The same call again (after an interrupt, a lost
  worker, or an R session or machine that went down) takes the sets the
  folder holds and runs only the others: the result is identical to that
  of a sweep never interrupted. The folder is keyed by an MD5 hash of
  everything that decides the sets' runs (the sets, the shared inputs, an
  anchor function's code and the random number state it draws from, and
  \code{keep}); a folder made for other inputs is refused, naming it. The
  thread count and the workers are not part of the key: a sweep may
  resume with other ones. On a future plan, sets come back a chunk at a
  time (a chunk per worker) and are written then.
}
\value{
  An object of class \code{"morvelan_sweep"}, a list with
  \item{sets}{the swept parameters of every set as numbers: a rate pair
    as its two rates (\code{Ra1}, \code{Ra2}, \dots), a swept single
    status as \code{S0}, a status given per individual as
    \code{S0_active}, its share of active individuals;}
  \item{outcome}{per set: \code{final_share}, \code{final_lo},
    \code{final_hi}, \code{half_step}, \code{half_lo}, \code{half_hi},
    \code{never_half};}
  \item{runs}{the result of each set's run (\code{NULL} with
    \code{keep = FALSE}), as \code{simulate_population()} returns it;}
  \item{swept, m, k, steps, weights, weight_entries, workers, call}{the
    names of the swept parameters, the sizes, the weight form and its
    stored weights, the number of workers (0 in this process) and the
    call.}
  \code{as.data.frame} gives one row per set: \code{set}, the parameters
  and the outcome. \code{print} and \code{summary} show the parameters
  that vary between the sets, each with its column, and those that came
  out the same in every set (such as the second rate of a pair of which
  only the first was swept) once, on a line of their own. \code{plot}
  draws the outcome against one parameter (centre and 5 to 95 \% band,
  one line for every combination of the other varying parameters, its
  legend entry reading \code{"G = 1.1, Ra1 = 0.3"}) or, for two, an image
  of the centre with one cell per set.
}
\seealso{\code{\link{simulate_population}}, \code{\link{neighbour_weights}},
  \code{\link{fit_population}}}
\examples{
set.seed(1)
m <- 100; k <- 20; steps <- 25
W <- neighbour_weights(matrix(runif(2 * m), m), radius = 0.15, p = 0.1, scale = 8)
U0 <- matrix(rnorm(m * k, 0, 0.1), m)
Anc <- array(rnorm(m * k * steps, 0.6, 0.3), c(m, k, steps))
sets <- expand.grid(threshold = c(0.8, 1, 1.2), G = c(0.9, 1.1))
sw <- simulate_sweep(sets, U0, Ic = 0.5, W = W, Anc = Anc, Ra = c(0.3, 0.1),
                     Rb = c(0.5, 0.2), Rc = 0.1, steps = steps, threads = 2,
                     progress = FALSE)
sw
as.data.frame(sw)[, c("threshold", "G", "final_share", "half_step")]
plot(sw, by = "threshold")
plot(sw, by = c("threshold", "G"))

# the first rate of Rb per set, the second from the argument
simulate_sweep(data.frame(Rb1 = c(0.2, 0.5, 0.8)), U0, Ic = 0.5, W = W,
               Anc = Anc, threshold = 1, Ra = 0.3, Rb = c(0.5, 0.2),
               Rc = 0.1, steps = steps, threads = 2, progress = FALSE)
\donttest{
# the sets side by side on two workers: the same runs
cl <- parallel::makePSOCKcluster(2)
sw2 <- simulate_sweep(sets, U0, Ic = 0.5, W = W, Anc = Anc, Ra = c(0.3, 0.1),
                      Rb = c(0.5, 0.2), Rc = 0.1, steps = steps, cl = cl,
                      progress = FALSE)
parallel::stopCluster(cl)
identical(sw2$outcome, sw$outcome)
}
\dontrun{
# the same on a future plan: two background R sessions
future::plan(future::multisession, workers = 2)
sw3 <- simulate_sweep(sets, U0, Ic = 0.5, W = W, Anc = Anc, Ra = c(0.3, 0.1),
                      Rb = c(0.5, 0.2), Rc = 0.1, steps = steps, progress = FALSE)
future::plan(future::sequential)
identical(sw3$outcome, sw$outcome)   # TRUE
}
}
