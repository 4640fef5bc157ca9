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
