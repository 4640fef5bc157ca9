# The driver: a whole simulation, one compiled step per time step.

# Anchors given per repetition (an m x k x steps array) are read where they
# are. Anchors shared by the repetitions, or a single value, are laid out per
# repetition for a batch of steps at a time, in a buffer of about this many
# doubles, so that memory stays flat however long the run.
.anchor_buffer_doubles <- 2^20

simulate_population <- function(U0, Ic, W = NULL, G = 1, Anc = 0,
                                threshold, Ra, Rb, Rc, steps, S0 = 1L,
                                k = NULL, record = integer(0),
                                threads = default_threads(),
                                check_na = FALSE, sparse = TRUE,
                                progress = interactive(), cl = NULL) {
  run <- .check_run(U0 = U0, Ic = Ic, W = W, G = G, Anc = Anc,
                    threshold = threshold, Ra = Ra, Rb = Rb, Rc = Rc,
                    steps = steps, S0 = S0, k = k, record = record,
                    threads = threads, check_na = check_na, sparse = sparse,
                    progress = progress, cl = cl)
  res <- if (is.null(cl)) do.call(.run_block, run$block) else
    .run_cluster(run, cl, missing(threads))
  .result(res, run, .compact_call(match.call()))
}

.result <- function(res, run, call) {
  params <- run$params
  params$threads <- res$threads
  res$threads <- NULL
  res$m <- run$m
  res$k <- run$k
  res$steps <- run$steps
  res$threshold <- run$block$thr
  res$weights <- run$form
  res$switched0 <- colSums(run$block$S == 0L)
  res$params <- params
  res$call <- call
  structure(res, class = "morvelan_sim")
}

# The vectors one block of repetitions steps on. The step writes into them
# in place, so each is a vector of its own, never one of the caller's.
.fresh_double <- function(x, n) {
  v <- numeric(n)
  if (n > 0L) v[] <- as.double(x)
  v
}

# Steps 1 ... len of a batch, the anchors of step t at slice t of `anc`.
# With check_na, a level that has become NA or NaN ends the run, naming
# the step (t0 + t), the individual and the repetition.
.step_batch <- function(s, anc, len, t0, pb) {
  for (t in seq_len(len)) {
    .Call(C_morvelan, s$U, s$Ic, s$W, s$Nb, s$G, anc, t, s$thr, s$S, s$Ra,
          s$Rb, s$Rc, s$V, FALSE, s$Cnt, s$Nt, s$Tot, s$Rec, s$RecU0, s$RecU,
          s$RecIc, s$RecNb, s$RecAnc, s$RecAncSum, s$RecS, s$threads)
    if (s$check_na && anyNA(s$U)) .na_level(s, t0 + t)
    if (!is.null(pb)) utils::setTxtProgressBar(pb, t0 + t)
  }
}

.na_level <- function(s, step) {
  p <- which(is.na(s$U))[1L]
  i <- (p - 1L) %% s$m + 1L
  j <- (p - 1L) %/% s$m + s$first_rep
  what <- if (is.nan(s$U[p])) "NaN" else "NA"
  msg <- sprintf("the level of individual %d in repetition %d became %s in step %d", i, j, what, step)
  stop(structure(class = c("morvelan_na_level", "error", "condition"),
                 list(message = msg, call = NULL, step = step, individual = i, repetition = j)))
}

# Runs all steps of one block of repetitions in this process; `first_rep`
# is the number of its first repetition in the whole run.
.run_block <- function(m, k, U, Ic, W, G, Anc, anc_form, thr, Ra, Rb, Rc,
                       steps, S, ind, rep, threads, check_na, progress,
                       first_rep = 1L) {
  n <- m * k
  L <- length(ind)
  batch <- if (anc_form == "array") steps else
    as.integer(max(1, min(steps, floor(.anchor_buffer_doubles / max(n, 1)))))
  Nt <- batch + 1L
  s <- list(m = m, U = .fresh_double(U, n), Ic = .fresh_double(Ic, n), W = W,
            Nb = numeric(n), G = as.double(G), thr = as.double(thr),
            S = matrix(as.integer(S), m, k), Ra = Ra, Rb = Rb, Rc = Rc,
            V = numeric(n), Cnt = matrix(0L, Nt, k), Nt = Nt, Tot = integer(k),
            Rec = as.integer((rep - 1L) * m + (ind - 1L)),
            RecU0 = matrix(0, Nt, L), RecU = matrix(0, Nt, L),
            RecIc = matrix(0, Nt, L), RecNb = matrix(0, Nt, L),
            RecAnc = matrix(0, Nt, L), RecAncSum = matrix(0, Nt, L),
            RecS = matrix(0L, Nt, m), threads = as.integer(threads),
            check_na = check_na, first_rep = as.integer(first_rep))
  buf <- switch(anc_form,
                array = if (is.double(Anc)) Anc else as.double(Anc),  # read only
                scalar = rep.int(as.double(Anc), batch * n),
                NULL)
  counts <- matrix(0L, steps, k)
  out <- lapply(1:6, function(i) matrix(0, steps, L))
  status1 <- matrix(0L, steps, m)
  pb <- if (progress) utils::txtProgressBar(min = 0, max = steps, style = 3) else NULL
  if (!is.null(pb)) on.exit(close(pb))
  for (t0 in seq(0L, steps - 1L, by = batch)) {
    len <- min(batch, steps - t0)
    if (anc_form == "shared")  # step s of the batch: k copies of column t0 + s
      buf <- as.double(Anc[, rep(t0 + seq_len(len), each = k)])
    .step_batch(s, buf, len, t0, pb)
    rows <- seq_len(len) + 1L
    dst <- t0 + seq_len(len)
    counts[dst, ] <- s$Cnt[rows, , drop = FALSE]
    status1[dst, ] <- s$RecS[rows, , drop = FALSE]
    if (L > 0L) {
      src <- s[c("RecU0", "RecU", "RecIc", "RecNb", "RecAnc", "RecAncSum")]
      for (i in 1:6) out[[i]][dst, ] <- src[[i]][rows, , drop = FALSE]
      s$RecAncSum[1L, ] <- s$RecAncSum[len + 1L, ]
    }
  }
  names(out) <- c("U0", "U", "Ic", "Nb", "Anc", "AncSum")
  list(counts = counts, totals = s$Tot + 0L,
       records = c(list(individual = ind, repetition = rep), out),
       status1 = if (k >= 1L) status1 else NULL,
       U = matrix(s$U, m, k), S = matrix(s$S, m, k), threads = s$threads)
}
