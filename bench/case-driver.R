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

# What a user would write by hand: all vectors allocated once, one .Call per
# step (the vectors are fresh for every run, as the driver's are).
bare <- function() {
  n <- m * k; Nt <- steps + 1L
  a <- list(U = as.vector(U0) + 0, Ic = rep(Ic, k), W = W, Nb = numeric(n),
            G = 0.9, Anc = as.vector(Anc[, rep(seq_len(steps), each = k)]),
            t = 1L, Thr = 0.6, S = matrix(1L, m, k), Ra = c(0.3, 0.1),
            Rb = c(0.5, 0.2), Rc = c(0.1, 0.05), V = numeric(n),
            checkNA = FALSE, Cnt = matrix(0L, Nt, k), Nt = Nt,
            Tot = integer(k), Rec = 0:2, RecU0 = matrix(0, Nt, 3),
            RecU = matrix(0, Nt, 3), RecIc = matrix(0, Nt, 3),
            RecNb = matrix(0, Nt, 3), RecAnc = matrix(0, Nt, 3),
            RecAncSum = matrix(0, Nt, 3), RecS = matrix(0L, Nt, m),
            Threads = as.integer(cores))
  for (t in seq_len(steps)) {
    a$t <- t
    do.call(.Call, c(list("morvelan", PACKAGE = "morvelan"), unname(a)))
  }
  a
}

r <- driver()
b <- bare()
agree <- identical(r$counts, b$Cnt[-1, ]) && identical(r$U, matrix(b$U, m))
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
