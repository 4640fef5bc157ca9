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
    # in turn; their difference to the rows above is the update.
    #
    # Where the influence alone stands and why (one Zen 5 core of a busy
    # 15-core machine, 3 runs; spread of a ratio about +-3 %): 1000 x 64
    # 1.05-1.07, 5000 x 64 0.94-0.98, 2000 x 256 1.08-1.09 times dgemm alone
    # (47-51 against 50-56 G products/s); with the update the step takes
    # 0.90-0.94, 0.93-0.94 and 1.01 (0.99-1.04 over more runs) times the
    # expert's. What is left at 2000 x 256 is the fixed order, measured:
    # - the arithmetic costs nothing: the tile of the fixed order runs at
    #   the speed of the same tile with FMA, data in L1 (row below);
    # - every value is 16 lane sums that may only be combined at its end
    #   (128 bytes against dgemm's one double). A register tile (24 of the
    #   32 vector registers) holds 24 values x 8 lanes, and its panel of 8
    #   weight columns in L1 grows by 512 bytes a step of 8 lanes where
    #   dgemm's 8-column micro-panel grows by 64 bytes: a tile runs at most
    #   63 steps (1008 elements, 32 of the 48 KB of L1) before its sums go
    #   to L2 and come back, against dgemm's 256-384. Its loop alone runs at
    #   about 83 % of the tile's L1 speed (the panel fills two thirds of L1
    #   while the level columns stream through); the reload of its sums took
    #   14 % of the tile's time at 5000 x 64 until the next tile's sums were
    #   fetched ahead (about 5 % now);
    # - in L2 a chunk of level columns stays while the weight panels pass:
    #   all 2000 elements of 33 columns (528 KB) while a y tile runs its
    #   summed blocks in turn, or a block's elements and the lane sums of
    #   every pair that waits between blocks, 128 bytes a value (33 x 120
    #   pairs: 495 KB). Either way a chunk is about 33 level columns, and
    #   each packed weight panel comes from L3 again for each of the 8
    #   chunks: about 0.3 bytes of L3 traffic a product (320 MB a step)
    #   against about 0.07 for dgemm, whose values are single doubles.
    #   Panels read from L2 instead (values wrong, for the time only) take
    #   5 % off.
    # Tried and slower or no faster (the same bits in each): prefetching
    # kept panels into L2 (5-8 % slower, they crowd out the lane sums),
    # prefetching level columns (3-9 % slower), packed level columns,
    # tiles of 4 x 6 and 4 x 5 (15-20 % slower: twice the level-column
    # traffic from L2), summed blocks of 512 or 768 (3-8 % slower) or longer
    # than L1 holds (4-25 % slower), other budgets of lane sums, chunk
    # widths and loop orders (within +-2 %), the last block's values
    # combined straight from the registers (the same).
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
