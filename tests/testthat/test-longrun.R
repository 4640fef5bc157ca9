# The driver runs its steps in batches whose rows (counts and records) hold
# about 2^17 values, so memory grows with the number of steps only by the
# rows it records. k = 40 and 3 records: a batch is 2,259 steps, and both
# runs below take several; an unbatched anchor buffer of 10,000 steps
# would take 160 MB.
test_that("a long run stays flat in memory apart from its recorded rows", {
  skip_if(nzchar(Sys.getenv("MORVELAN_VALGRIND")),
          "the frequent collections take minutes under valgrind")
  m <- 50L
  k <- 40L
  buffer <- morvelan:::.anchor_buffer_doubles * 8
  run <- function(steps) {
    invisible(gc(reset = TRUE))
    base <- gc(reset = TRUE)[2, 1]  # Vcells in use
    # a collection every 5000 allocations, so that the most memory in use
    # is what the run holds, not garbage the collector has not reached yet
    gctorture2(5000)
    on.exit(gctorture2(0))
    res <- simulate_population(seq(-1, 0, length.out = m), 0.5, Anc = 0.2, threshold = 2,
                               Ra = 0.3, Rb = 0.2, Rc = 0.1, steps = steps, k = k,
                               record = cbind(1:3, c(1, 2, 40)), threads = 2L,
                               progress = FALSE)
    gctorture2(0)
    peak <- (gc()[2, 5] - base) * 8  # the most bytes in use meanwhile
    kept <- as.numeric(utils::object.size(res))
    list(res = res, kept = kept, beyond = peak - kept)
  }
  # the first call loads the driver's functions from the lazy-load database,
  # memory that no run holds
  run(10L)
  short <- run(3000L)
  long <- run(10000L)
  expect_identical(dim(long$res$counts), c(10000L, k))
  expect_identical(dim(long$res$records$U), c(10000L, 3L))
  # the counts and records of 7,000 more steps: 7000 * (40 * 4 + 6 * 3 * 8)
  expect_gt(long$kept - short$kept, 2e6)
  # beyond its result a run holds its buffer and a batch of rows: the same
  # at 3,000 steps as at 10,000
  expect_lt(long$beyond, 2 * buffer)
  expect_lt(abs(long$beyond - short$beyond), 2^18)
})
