# simulate_population(): a whole simulation, checked once (R/run.R), run
# here batch by batch (R/block.R) or split over a cluster (R/cluster.R),
# continued from an earlier result where asked; its result in R/result.R.

simulate_population <- function(U0, Ic, W = NULL, G = 1, Anc = 0,
                                threshold, Ra, Rb, Rc, steps, S0 = 1L,
                                k = NULL, record = integer(0),
                                threads = default_threads(),
                                check_na = FALSE, sparse = TRUE,
                                progress = interactive(), cl = NULL,
                                start = NULL, keep_status = FALSE) {
  cont <- .check_start(start, missing(U0), missing(S0), k, record, missing(record))
  if (!is.null(cont)) {
    U0 <- cont$U
    S0 <- cont$S
    record <- cont$record
  }
  run <- .check_run(U0 = U0, Ic = Ic, W = W, G = G, Anc = Anc,
                    threshold = threshold, Ra = Ra, Rb = Rb, Rc = Rc,
                    steps = steps, S0 = S0, k = k, record = record,
                    threads = threads, check_na = check_na, sparse = sparse,
                    progress = progress, cl = cl, start = !is.null(cont))
  keep_status <- if (isFALSE(keep_status)) "none" else .keep_status(keep_status)
  res <- .run_checked(run, .compact_call(match.call()), cl, missing(threads), cont, keep_status)
  .run_done(run)
  res
}


# The run of checked inputs (.check_run()), here or over `cl`, continued
# from `cont`; its result keeps `call` (NULL: none, as a sweep's runs, which
# then cost no call built only to be dropped).
.run_checked <- function(run, call, cl = NULL, default_thr = FALSE, cont = NULL,
                         keep_status = "none") {
  if (!is.null(cont)) run <- .continue_run(run, cont)
  if (keep_status != "none") .keep_status_fits(run, cont, keep_status)
  res <- if (is.null(cl)) .run_block(run$block) else {
    r <- .run_cluster(run, cl, default_thr)
    run$params$workers <- length(r$threads)  # the blocks that ran, one a worker
    r
  }
  .result(res, run, call, cont, keep_status)
}

# What a run continued from `start` takes from it. Levels, statuses and the
# recorded individuals come from the result; giving them again is refused.
.check_start <- function(start, no_U0, no_S0, k, record, no_record) {
  if (is.null(start)) return(NULL)
  if (!inherits(start, "morvelan_sim"))
    .bad("start", "must be NULL or a result of simulate_population()")
  if (is.null(start$switch_step) || is.null(start$S) || is.null(start$U))
    .bad("start", "lacks the levels, statuses or switch steps a run continues from")
  if (!no_U0) .bad("U0", "is taken from 'start' (its final levels); leave it out")
  if (!no_S0) .bad("S0", "is taken from 'start' (its final statuses); leave it out")
  if (!is.null(k) && !identical(as.integer(k), start$k))
    .bad("k", "is %s, but 'start' has %d repetitions", .num_text(k), start$k)
  rec <- cbind(start$records$individual, start$records$repetition)
  if (!no_record) {
    mine <- .check_record(record, start$m, start$k)
    if (!identical(cbind(mine$ind, mine$rep), rec))
      .bad("record", "must name the individuals 'start' records (or be left out)")
  }
  list(sim = start, U = start$U, S = start$S, record = rec)
}
