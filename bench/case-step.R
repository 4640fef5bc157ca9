# The dense step against vectorised R, on one thread and on all cores, and a
# small step where R's per-call overhead dominates.
cores <- parallel::detectCores()
for (cfg in list(list(m = 1000L, k = 64L), list(m = 100L, k = 10L))) {
  m <- cfg$m; k <- cfg$k
  set.seed(11)
  W <- matrix(runif(m * m, -1, 1) / m, m)
  a0 <- step_state(m, k, W)
  peer <- function() r_step(a0, function(U) crossprod(W, U))
  ref <- peer()
  for (th in unique(c(1L, cores))) {
    chk <- copy_state(a0); call_step(chk, th)
    agree <- identical(as.integer(chk$Cnt[2, ]), as.integer(ref$cnt)) &&
      isTRUE(all.equal(chk$U, as.vector(ref$U), tolerance = 1e-10))
    a <- copy_state(a0)
    ours <- best_time(function() call_step(a, th))
    tp <- best_time(peer, 3L)
    add_row(sprintf("dense step m=%d k=%d, %d thread%s", m, k, th,
                    if (th > 1) "s" else ""), ours, "vectorised R", tp, agree)
  }
}

# The dense step against the expert's step: OpenBLAS dgemm for all
# repetitions at once (Nb = W^T U) and one fused C update, on 1 thread and on
# all cores (the expert at its own best thread count up to that), measured in
# turn; then the closing table of morvelan / expert ratios.
source("bench/lib/expert.R", local = TRUE)
if (!is.null(expert_openblas())) {
  for (cfg in list(c(m = 1000L, k = 64L), c(m = 2000L, k = 256L), c(m = 5000L, k = 64L))) {
    m <- cfg[["m"]]; k <- cfg[["k"]]
    set.seed(13)
    W <- matrix(runif(m * m, -1, 1) / m, m)
    a0 <- step_state(m, k, W)
    for (th in unique(c(1L, cores))) {
      # the expert's thread count: the fastest of a few
      tb <- 1L
      if (th > 1) {
        cand <- unique(pmin(c(2L, 4L, 6L, 8L, 10L, 12L, th), th))
        e <- copy_but_w(a0)
        ts <- vapply(cand, function(tc) min(vapply(1:5, function(r) {
          t0 <- ex("ex_now"); expert_dense(e, W, tc); ex("ex_now") - t0 }, 0)), 0)
        tb <- cand[which.min(ts)]
      }
      ours <- copy_but_w(a0); call_step(ours, th)
      theirs <- copy_but_w(a0); expert_dense(theirs, W, tb)
      agree <- identical(ours$Cnt[2, ], theirs$Cnt[2, ]) &&
        identical(ours$S, theirs$S) &&
        isTRUE(all.equal(ours$U, theirs$U, tolerance = 1e-10))
      a <- copy_but_w(a0); e <- copy_but_w(a0)
      tt <- paired_time(function() call_step(a, th), function() expert_dense(e, W, tb))
      expert_row(sprintf("dense step m=%d k=%d, %d thread%s", m, k, th,
                         if (th > 1) "s" else ""), tt[1],
                 sprintf("dgemm + fused C, %d thread%s", tb, if (tb > 1) "s" else ""),
                 tt[2], agree)
      rm(a, e, ours, theirs); invisible(gc())
    }
    # The bound on one thread: the influence alone (every value a sum in the
    # fixed order of "scalarX", no FMA) against dgemm alone (any order, FMA),
    # in turn; their difference to the rows above is the update
    if (benchkit_possible()) {
      Ui <- a0$U; Nbi <- numeric(m * k); Nbd <- numeric(m * k)
      bk("bk_dense_influence", W, Ui, Nbi)
      ex("ex_dgemm", W, Ui, Nbd, 1L)
      ref <- copy_but_w(a0); call_step(ref, 1L)
      agree <- identical(Nbi, ref$Nb) && isTRUE(all.equal(Nbi, Nbd, tolerance = 1e-10))
      tt <- paired_time(function() bk("bk_dense_influence", W, Ui, Nbi),
                        function() ex("ex_dgemm", W, Ui, Nbd, 1L))
      expert_row(sprintf("dense influence alone m=%d k=%d, 1 thread: %.1f against %.1f G products/s",
                         m, k, m * m * k / tt[1] / 1e9, m * m * k / tt[2] / 1e9),
                 tt[1], "dgemm alone, 1 thread", tt[2], agree)
      rm(Ui, Nbi, Nbd, ref)
    }
    rm(W, a0); invisible(gc())
  }
}
# What one core's arithmetic allows, the data in L1: a register tile of 8 x 3
# pairs of the batched "scalarX" (a multiplication rounded, then an add, in
# the fixed order) against the same tile with FMA, on one thread. Where the
# two are equal, the fixed order costs nothing in the arithmetic, and what
# the influence loses against it is the way to the caches and memory.
if (benchkit_possible()) {
  pk <- bk("bk_tile_peak")
  if (!is.null(pk))
    add_row(sprintf("register tile of the fixed order, data in L1, 1 thread: %.1f G products/s (FMA: %.1f)",
                    pk[1] / 1e9, pk[2] / 1e9), 1e6 / pk[1], "the same tile with FMA",
            1e6 / pk[2], TRUE)
}
expert_table()
