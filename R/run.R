# A run, built once from its checked arguments: .check_run() is the one
# way to make one (simulate_population(), and every set of a sweep). Its
# block is what .run_block() steps on; a continued run's block starts where
# `start` ended.

# Checks every argument and gathers what a block of repetitions needs
# (`block`, what .run_block() takes) and what the result keeps of the run
# (`params`). The block holds the checked inputs of the run's k
# repetitions. A cluster worker's block is a part of it (its repetitions'
# columns, first_rep the first of them; see .run_cluster()); a continued
# run's block starts from the totals Tot0, switch steps SwStep0 and running
# anchor sums AncSum0 after step0 steps (.continue_run()).
.check_run <- function(U0, Ic, W, G, Anc, threshold, Ra, Rb, Rc, steps, S0, k,
                       record, threads, check_na, sparse, progress, cl, start = FALSE,
                       base = NULL) {
  if (!is.null(base)) {
    run <- .check_set(base, G, threshold, Ra, Rb, Rc, S0, threads)
    if (!is.null(run)) return(run)
  }
  # one compiled call, each field of its answer read once (a run's checks
  # cost more than a tiny run's steps: each call and lookup here counts)
  w <- if (inherits(W, "Matrix")) .weights_in(W) else list(W = W)
  r <- .Call(C_checkArgs, list(U0 = U0, Ic = Ic, G = G, threshold = threshold, steps = steps,
                               Anc = Anc, record = record, Ra = Ra, Rb = Rb, Rc = Rc, S0 = S0,
                               k = k, threads = threads, check_na = check_na, sparse = sparse,
                               progress = progress, W = w$W, Wdim = w$dim), NULL, NULL)
  if (!is.null(r[["rule"]])) stop(.refusal(r, start = start), call. = FALSE)
  if (!is.null(cl)) .check_cluster(cl)
  m <- r$m
  k <- r$k
  steps <- r$steps
  G <- r$G
  thr <- r$threshold
  Ra <- r$Ra
  Rb <- r$Rb
  Rc <- r$Rc
  ind <- r$ind
  threads <- r$threads
  check_na <- r$check_na
  sparse <- r$sparse
  anc_form <- r$anc_form
  w <- .weights_out(w$W, r$w_form, r$w_convert, m, sparse)
  params <- list(m = m, k = k, steps = steps, G = G, threshold = thr,
                 Ra = Ra, Rb = Rb, Rc = Rc, weights = w$form,
                 weight_entries = w$entries,
                 anchors = switch(anc_form, scalar = "a single value",
                                  steps = "one value per step",
                                  shared = "m x steps, shared by the repetitions",
                                  array = "m x k x steps, per repetition",
                                  "function" = "a function of the step"),
                 recorded = length(ind), threads = threads,
                 check_na = check_na, sparse = sparse,
                 # the workers that run: one block of repetitions each
                 workers = if (is.null(cl)) 0L else min(length(cl), k))
  list(m = m, k = k, steps = steps, form = w$form, params = params,
       block = list(m = m, k = k, U = U0, Ic = Ic, W = w$W, G = G, Anc = Anc,
                    anc_form = anc_form, thr = thr, Ra = Ra, Rb = Rb, Rc = Rc, steps = steps,
                    S = S0, ind = ind, rep = r$rep, threads = threads, check_na = check_na,
                    progress = r$progress, first_rep = 1L, step0 = 0L,
                    # the check's table of the list weights' columns, which
                    # the run's open takes instead of walking them again
                    # (NULL for other forms; this process's only)
                    ties = if (w$form == "list sparse") r$ties))
}

# Done with `run` (NULL: none): the check's table of its weights' columns,
# which nothing takes any more, is given back, its memory kept for the next
# run's check (a lone run, a sweep's sets, a fit's rounds).
.run_done <- function(run) invisible(.Call(C_tiesRelease, run$block$ties))

# The block of a continued run starts where `start` ended: its totals,
# switch steps, running anchor sums and step count.
.continue_run <- function(run, cont) {
  sim <- cont$sim
  b <- run$block
  b$Tot0 <- as.integer(sim$totals)
  b$SwStep0 <- sim$switch_step
  b$step0 <- as.integer(sim$steps)
  L <- length(b$ind)
  if (L > 0L) b$AncSum0 <- sim$records$AncSum[sim$steps, ]
  run$block <- b
  run
}

# A set's run on the inputs of `base`, a run checked before (.check_run())
# on the very same U0, Ic, W, Anc, steps, k, record, threads and flags, which
# only G, the threshold, the rate pairs and S0 may tell apart (a sweep's
# sets): those alone are checked, the rest is taken from `base` (a million
# index vectors are not walked again for every set). NULL where they are
# refused: the whole check then runs, which names the first rule broken in
# the words it always has.
.set_slots <- c("G", "threshold", "Ra", "Rb", "Rc", "S0")

.check_set <- function(base, G, threshold, Ra, Rb, Rc, S0, threads) {
  if (!identical(base$params$threads, threads)) return(NULL)
  a <- .no_args
  a[.set_slots] <- list(G, threshold, Ra, Rb, Rc, S0)
  a["threads"] <- list(threads)
  r <- .Call(C_checkArgs, a, .set_slots, c(base$m, base$k))
  if (!is.null(r[["rule"]])) return(NULL)
  checked <- c("G", "threshold", "Ra", "Rb", "Rc")
  base$block[c("G", "thr", "Ra", "Rb", "Rc")] <- r[checked]
  base$block$S <- S0
  base$params[checked] <- r[checked]
  base
}
