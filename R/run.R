# A run, built once from its checked arguments: .check_run() is the one
# way to make one (simulate_population(), and every set of a sweep). Its
# block is what .run_block() steps on; a continued run's block starts where
# `start` ended.

# Checks every argument and gathers what a block of repetitions needs
# (`block`, see .new_block()) and what the result keeps of the run
# (`params`).
.check_run <- function(U0, Ic, W, G, Anc, threshold, Ra, Rb, Rc, steps, S0, k,
                       record, threads, check_na, sparse, progress, cl, start = FALSE) {
  # one compiled call (a run's checks cost more than a tiny run's steps:
  # each closure call here counts)
  w <- if (inherits(W, "Matrix")) .weights_in(W) else list(W = W)
  r <- .Call(C_checkArgs, list(U0 = U0, Ic = Ic, G = G, threshold = threshold, steps = steps,
                               Anc = Anc, record = record, Ra = Ra, Rb = Rb, Rc = Rc, S0 = S0,
                               k = k, threads = threads, check_na = check_na, sparse = sparse,
                               progress = progress, W = w$W, Wdim = w$dim), NULL, NULL)
  if (!is.null(r[["rule"]])) stop(.refusal(r, start = start), call. = FALSE)
  if (!is.null(cl)) .check_cluster(cl)
  m <- r$m
  k <- r$k
  w <- .weights_out(w$W, r$w_form, r$w_convert, m, r$sparse)
  params <- list(m = m, k = k, steps = r$steps, G = r$G, threshold = r$threshold,
                 Ra = r$Ra, Rb = r$Rb, Rc = r$Rc, weights = w$form,
                 weight_entries = w$entries,
                 anchors = switch(r$anc_form, scalar = "a single value",
                                  steps = "one value per step",
                                  shared = "m x steps, shared by the repetitions",
                                  array = "m x k x steps, per repetition",
                                  "function" = "a function of the step"),
                 recorded = length(r$ind), threads = r$threads,
                 check_na = r$check_na, sparse = r$sparse,
                 # the workers that run: one block of repetitions each
                 workers = if (is.null(cl)) 0L else min(length(cl), k))
  list(m = m, k = k, steps = r$steps, form = w$form, params = params,
       block = .new_block(m = m, k = k, U = U0, Ic = Ic, W = w$W, G = r$G, Anc = Anc,
                          anc_form = r$anc_form, thr = r$threshold, Ra = r$Ra, Rb = r$Rb,
                          Rc = r$Rc, steps = r$steps, S = S0, ind = r$ind, rep = r$rep,
                          threads = r$threads, check_na = r$check_na, progress = r$progress))
}

# The block of a whole run: the checked inputs of its k repetitions, as
# .run_block() takes them. A cluster worker's block is a part of it (its
# repetitions' columns, first_rep the first of them; see .run_cluster()); a
# continued run's block starts from the totals Tot0, switch steps SwStep0
# and running anchor sums AncSum0 after step0 steps (.continue_run()).
.new_block <- function(m, k, U, Ic, W, G, Anc, anc_form, thr, Ra, Rb, Rc, steps, S, ind,
                       rep, threads, check_na, progress)
  list(m = m, k = k, U = U, Ic = Ic, W = W, G = G, Anc = Anc, anc_form = anc_form, thr = thr,
       Ra = Ra, Rb = Rb, Rc = Rc, steps = steps, S = S, ind = ind, rep = rep,
       threads = threads, check_na = check_na, progress = progress, first_rep = 1L,
       step0 = 0L)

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
