# The driver's whole run against a bare loop of .Call steps (its overhead),
# and the dense step on all cores against one thread (parallel efficiency).
cores <- parallel::detectCores()
m <- 1000L; k <- 64L; steps <- 50L
set.seed(21)
W <- matrix(runif(m * m, -1, 1) / m, m)
U0 <- matrix(rnorm(m * k, 0, 0.5), m, k)
Ic <- rnorm(m, 0.3, 0.3)
Anc <- matrix(rnorm(m * steps, 0, 0.2), m, steps)

driver <- function()
  simulate_population(U0, Ic, W = W, G = 0.9, Anc = Anc, threshold = 0.6,
                      Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05),
                      steps = steps, record = 1:3, threads = cores,
                      sparse = FALSE, progress = FALSE)

# The 26 arguments of one step of the whole run, laid out once, as a user
# writing the loop by hand would lay them out (fresh vectors every run).
step_args <- function(anc = as.vector(Anc[, rep(seq_len(steps), each = k)])) {
  n <- m * k; Nt <- steps + 1L
  a <- list(U = as.vector(U0) + 0, Ic = rep(Ic, k), W = W, Nb = numeric(n),
            G = 0.9, Anc = anc,
            t = 1L, Thr = 0.6, S = matrix(1L, m, k), Ra = c(0.3, 0.1),
            Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), V = numeric(n),
            checkNA = FALSE, Cnt = matrix(0L, Nt, k), Nt = Nt,
            Tot = integer(k), Rec = 0:2, RecU0 = matrix(0, Nt, 3),
            RecU = matrix(0, Nt, 3), RecIc = matrix(0, Nt, 3),
            RecNb = matrix(0, Nt, 3), RecAnc = matrix(0, Nt, 3),
            RecAncSum = matrix(0, Nt, 3), RecS = matrix(0L, Nt, m),
            Threads = as.integer(cores))
}

# What a user would write by hand: all vectors allocated once, one .Call per
# step (the vectors are fresh for every run, as the driver's are).
bare <- function() {
  a <- step_args()
  for (t in seq_len(steps)) {
    a$t <- t
    do.call(.Call, c(list("morvelan", PACKAGE = "morvelan"), unname(a)))
  }
  a
}

r <- driver()
b <- bare()
agree <- identical(unname(r$counts), b$Cnt[-1, ]) && identical(r$U, matrix(b$U, m))
td <- best_time(driver, 5L)
tb <- best_time(bare, 5L)
add_row(sprintf("driver, m=%d k=%d T=%d (overhead %.1f %%)", m, k, steps,
                100 * (td / tb - 1)), td, "bare .Call loop", tb, agree)

a <- step_state(m, k, W)
one <- copy_state(a); call_step(one, 1L)
all <- copy_state(a); call_step(all, cores)
agree <- identical(one$U, all$U) && identical(one$Cnt, all$Cnt)
t1 <- best_time(function() call_step(a, 1L))
tn <- best_time(function() call_step(a, cores))
add_row(sprintf("dense step, %d threads (efficiency %.0f %%)", cores,
                100 * t1 / tn / cores), tn, "same step, 1 thread", t1, agree)

# The driver against the batch routine called directly, all steps in one
# call on vectors laid out once (the bare kernels of the run), the shared
# anchors read where they are.
kernels <- function() {
  a <- c(step_args(Anc), list(T1 = as.integer(steps), SwStep = rep(NA_integer_, m * k),
                              Step0 = 0L, Status = integer(3)))
  .Call("morvelanSteps", a[setdiff(names(a), c("Anc", "t", "T1", "Step0"))], a$Anc, a$t, a$T1,
        a$Step0, PACKAGE = "morvelan")
  a
}
kb <- kernels()
agree <- identical(unname(r$counts), kb$Cnt[-1, ]) && identical(r$U, matrix(kb$U, m)) &&
  identical(r$switch_step, matrix(kb$SwStep, m))
tt <- paired_time(driver, kernels, 31L)
td <- tt[1L]; tk <- tt[2L]
add_row(sprintf("driver over bare kernels, m=%d k=%d T=%d (overhead %.1f %%, target < 5)",
                m, k, steps, 100 * (td / tk - 1)), td, "batch routine, one call", tk, agree)

# A small population over many steps: the whole run against the driver as
# it was, one .Call per step with the batch's rows copied out in R.
ms <- 100L; ks <- 10L; Ts <- 1000L
set.seed(22)
Ws <- sparse_weights(goldenberg_weights(dist(matrix(runif(2 * ms), ms)), radius = 0.2, scale = 5))
U0s <- matrix(rnorm(ms * ks, 0, 0.3), ms, ks)
Ics <- rnorm(ms, 0.5, 0.3)
small <- function()
  simulate_population(U0s, Ics, W = Ws, Anc = 0.3, threshold = 1, Ra = c(0.3, 0.1),
                      Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), steps = Ts, record = 1:3,
                      threads = 2L, progress = FALSE)
old_driver <- function() {
  n <- ms * ks; L <- 3L
  batch <- min(Ts, floor(2^20 / n)); Nt <- batch + 1L
  s <- list(U = as.vector(U0s) + 0, Ic = rep(Ics, ks) + 0, W = Ws, Nb = numeric(n), G = 1,
            thr = 1, S = matrix(1L, ms, ks), Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
            Rc = c(0.1, 0.05), V = numeric(n), Cnt = matrix(0L, Nt, ks), Nt = as.integer(Nt),
            Tot = integer(ks), Rec = 0:2, RecU0 = matrix(0, Nt, L), RecU = matrix(0, Nt, L),
            RecIc = matrix(0, Nt, L), RecNb = matrix(0, Nt, L), RecAnc = matrix(0, Nt, L),
            RecAncSum = matrix(0, Nt, L), RecS = matrix(0L, Nt, ms), threads = 2L)
  buf <- rep.int(0.3, batch * n)
  counts <- matrix(0L, Ts, ks)
  out <- lapply(1:6, function(i) matrix(0, Ts, L))
  status1 <- matrix(0L, Ts, ms)
  for (t0 in seq(0L, Ts - 1L, by = batch)) {
    len <- min(batch, Ts - t0)
    for (t in seq_len(len))
      .Call("morvelan", s$U, s$Ic, s$W, s$Nb, s$G, buf, t, s$thr, s$S, s$Ra, s$Rb,
            s$Rc, s$V, FALSE, s$Cnt, s$Nt, s$Tot, s$Rec, s$RecU0, s$RecU, s$RecIc,
            s$RecNb, s$RecAnc, s$RecAncSum, s$RecS, s$threads, PACKAGE = "morvelan")
    rows <- seq_len(len) + 1L
    dst <- t0 + seq_len(len)
    counts[dst, ] <- s$Cnt[rows, , drop = FALSE]
    status1[dst, ] <- s$RecS[rows, , drop = FALSE]
    src <- s[c("RecU0", "RecU", "RecIc", "RecNb", "RecAnc", "RecAncSum")]
    for (i in 1:6) out[[i]][dst, ] <- src[[i]][rows, , drop = FALSE]
    s$RecAncSum[1L, ] <- s$RecAncSum[len + 1L, ]
  }
  list(counts = counts, U = matrix(s$U, ms), U_rec = out[[2]])
}
rs <- small(); os <- old_driver()
agree <- identical(unname(rs$counts), os$counts) && identical(rs$U, os$U) && identical(rs$records$U, os$U_rec)
tt <- paired_time(small, old_driver, 31L)
tn <- tt[1L]; to <- tt[2L]
add_row(sprintf("small population m=%d k=%d T=%d, whole run (target >= 5x)", ms, ks, Ts),
        tn, "per-step .Call loop", to, agree)

# A tiny run, where the driver's own work (the checks of every argument, the
# layout of the run's vectors) is most of the cost: the whole run against
# the batch routine called once on vectors laid out by hand.
mt <- 20L; kt <- 2L; Tt <- 5L
set.seed(23)
U0t <- matrix(rnorm(mt * kt, 0, 0.3), mt, kt)
Ict <- rnorm(mt, 0.5, 0.3)
Wt <- sparse_weights(goldenberg_weights(dist(matrix(runif(2 * mt), mt)), radius = 0.3, scale = 5))
tiny <- function()
  simulate_population(U0t, Ict, W = Wt, Anc = 0.3, threshold = 1, Ra = c(0.3, 0.1),
                      Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), steps = Tt, record = 1:2,
                      threads = 1L, progress = FALSE)
tiny_kernels <- function() {
  n <- mt * kt; Nt <- Tt + 1L
  a <- list(U = as.vector(U0t) + 0, Ic = rep(Ict, kt), W = Wt, Nb = numeric(n), G = 1,
            Anc = 0.3, t = 1L, Thr = 1, S = matrix(1L, mt, kt), Ra = c(0.3, 0.1),
            Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), V = numeric(n), checkNA = FALSE,
            Cnt = matrix(0L, Nt, kt), Nt = Nt, Tot = integer(kt), Rec = 0:1,
            RecU0 = matrix(0, Nt, 2), RecU = matrix(0, Nt, 2), RecIc = matrix(0, Nt, 2),
            RecNb = matrix(0, Nt, 2), RecAnc = matrix(0, Nt, 2), RecAncSum = matrix(0, Nt, 2),
            RecS = integer(0), Threads = 1L, T1 = Tt, SwStep = rep(NA_integer_, n),
            Step0 = 0L, Status = integer(3))
  .Call("morvelanSteps", a[setdiff(names(a), c("Anc", "t", "T1", "Step0"))], a$Anc, a$t, a$T1,
        a$Step0, PACKAGE = "morvelan")
  a
}
rt <- tiny(); kt_ <- tiny_kernels()
agree <- identical(unname(rt$counts), kt_$Cnt[-1, ]) && identical(rt$U, matrix(kt_$U, mt))
tt <- paired_time(tiny, tiny_kernels, 31L)
add_row(sprintf("tiny run m=%d k=%d T=%d, whole run (driver overhead %.3f ms)", mt, kt, Tt,
                1000 * (tt[1L] - tt[2L])), tt[1L], "batch routine, one call", tt[2L], agree)
