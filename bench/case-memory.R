# What a run adds to the process's memory, for a large population as a new
# user builds it: points at random in the unit square, neighbour_weights()
# with about 10 ties each, k = 16 repetitions, own levels and starting
# levels per individual. The peak resident set a run adds (the peak reset to
# the current size first, Linux's /proc/self/clear_refs), against its state
# and work vectors: levels U, statuses S, switch steps, a second level
# vector and the influence, 32 bytes per individual and repetition. The
# table's columns hold MB here (ours: added; peer: the budget), so the ratio
# is budget / added: at least 1 meets the target.
#   - one anchor value, 100 steps: target 1.25 x the state;
#   - noisy anchors of their own per repetition from a function of the step
#     (m x k values a step), 10 steps: what the run adds beyond its state,
#     against the m x k x steps array that the array form would hold.
# Sizing: MORVELAN_BENCH_MEMORY individuals (1e6; 0 skips the case).
M <- as.integer(Sys.getenv("MORVELAN_BENCH_MEMORY", "1000000"))
status_file <- "/proc/self/status"
resettable <- file.exists(status_file) && file.access("/proc/self/clear_refs", 2L) == 0L
if (!is.na(M) && M > 0L && resettable) local({
  k <- 16L
  kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines(status_file), value = TRUE)
    as.numeric(sub("^[^:]*:\\s*(\\d+) kB.*$", "\\1", line)) * 1024
  }
  set.seed(43)
  xy <- matrix(runif(2 * M), ncol = 2)
  W <- neighbour_weights(xy, sqrt(10 / (pi * M)), p = 0.2, scale = 10)
  rm(xy)
  U0 <- rnorm(M, 0, 0.1)
  Ic <- rnorm(M, 0.5, 0.3)
  state <- 32 * as.double(M) * k
  # the run's peak resident set beyond the process's size before it, the
  # most the R heap held beyond what it held before (gc's maximum), and what
  # the result holds
  measure <- function(Anc, steps) {
    invisible(gc()); invisible(gc(reset = TRUE))
    heap0 <- sum(gc()[, 2L]) * 2^20
    rss0 <- kb("VmRSS")
    cat("5", file = "/proc/self/clear_refs")
    res <- simulate_population(U0, Ic, W = W, G = 0.9, Anc = Anc, threshold = 0.305,
                               Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05),
                               steps = steps, k = k, threads = default_threads(),
                               progress = FALSE)
    added <- kb("VmHWM") - rss0
    heap <- sum(gc()[, 6L]) * 2^20 - heap0
    # the first repetition's statuses, derived from the switch steps, count
    # the switches the run counted
    st <- res$status1
    agree <- identical(as.integer(diff(c(res$switched0[1L], rowSums(st == 0L)))),
                       unname(res$counts[, 1L])) && sum(res$counts) > 0
    list(added = added, heap = heap, result = as.double(utils::object.size(unclass(res))),
         agree = agree)
  }
  mb <- function(x) x / 2^20
  one <- measure(0.3, 100L)
  add_row(sprintf("memory (MB): run m=%d k=%d T=100, one anchor value, adds (target <= 1.25 x state %.0f MB)",
                  M, k, mb(state)), mb(one$added) / 1000, "1.25 x state", mb(1.25 * state) / 1000,
          one$agree)
  cat(sprintf("\nmemory of the run m=%d k=%d T=100: peak +%.0f MB (%.2f x state), R heap at most +%.0f MB, result %.0f MB\n",
              M, k, mb(one$added), one$added / state, mb(one$heap), mb(one$result)))
  noisy <- local({
    m <- M
    function(t) matrix(rnorm(m * k, 0.3 + 0.02 * t, 0.1), m, k)
  })
  steps <- 10L
  fn <- measure(noisy, steps)
  add_row(sprintf("memory (MB): run m=%d k=%d T=%d, anchors per repetition from a function, adds beyond its state",
                  M, k, steps), mb(fn$added - state) / 1000, "the m x k x T array", 8 * M * k * steps / 2^20 / 1000,
          fn$agree)
})
