# The machine's memory bandwidth, measured in this run, so that the other
# rows can be read against it: the STREAM triad a = b + s * c over three
# arrays of 2^24 doubles (128 MB each, well beyond the caches), the best of
# 10 passes, 24 bytes an element counted; on 1 thread, 8 and all cores. The
# peer is R's own a <- b + s * c on the same sizes (one thread; it also
# allocates its result and its intermediate product). On a shared machine
# the rows of many threads swing widely: a thread that loses its core holds
# up every pass (seen here: 25 to 250 GB/s at 8 and 15 threads, 35-38 GB/s
# on one).
if (benchkit_possible()) local({
  n <- 2^24
  cores <- parallel::detectCores()
  b <- 1 + (seq_len(n) %% 7); cc <- 0.5 * (seq_len(n) %% 5); s <- 1.5
  tr <- best_time(function() b + s * cc, 3L)
  for (th in unique(c(1L, min(8L, cores), cores))) {
    tc <- bk("bk_triad", n, as.integer(th), 10L)
    add_row(sprintf("memory bandwidth: triad, 3 x 128 MB, %d thread%s: %.1f GB/s",
                    th, if (th > 1) "s" else "", 24 * n / tc / 1e9),
            tc, "R's b + s * c, 1 thread", tr, !is.na(tc))
  }
})
