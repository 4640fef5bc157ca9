# A simulation driven step by step through .Call: m individuals on a random
# layout, k repetitions, nsteps time steps; prints the switches per step.
library(morvelan)
set.seed(42)
m <- 400L; k <- 32L; nsteps <- 30L; Nt <- nsteps + 1L; n <- m * k
xy <- matrix(runif(2 * m), m)
D <- as.matrix(dist(xy))
W <- ifelse(D < 0.08 & D > 0, 1 / 20, 0)
storage.mode(W) <- "double"
U <- rnorm(n, 0, 0.1) + 0
Ic <- rnorm(n, 0.5, 0.3) + 0
Anc <- rep(seq(0, 1.2, length.out = nsteps), each = n) + rnorm(n * nsteps, 0, 0.25)
S <- matrix(1L, m, k)
Cnt <- matrix(0L, Nt, k); Tot <- integer(k)
Rec <- c(0L, 1L, 2L); L <- length(Rec)
rec <- function() matrix(0, Nt, L)
RecU0 <- rec(); RecU <- rec(); RecIc <- rec(); RecNb <- rec(); RecAnc <- rec(); RecAncSum <- rec()
RecS <- matrix(0L, Nt, m)
Nb <- numeric(n); V <- numeric(n)
threads <- parallel::detectCores()
elapsed <- system.time(for (t in seq_len(nsteps)) {
  .Call("morvelan", U, Ic, W, Nb, 1.0, Anc, t, 1.0, S, c(0.3, 0.1),
        c(0.5, 0.2), c(0.1, 0.05), V, FALSE, Cnt, Nt, Tot, Rec, RecU0, RecU,
        RecIc, RecNb, RecAnc, RecAncSum, RecS, as.integer(threads),
        PACKAGE = "morvelan")
})[["elapsed"]]
cat(sprintf("m = %d individuals, k = %d repetitions, %d steps on %d threads (%.3f s)\n",
            m, k, nsteps, threads, elapsed))
cat("switches per step (summed over repetitions):\n")
print(setNames(rowSums(Cnt)[-1], seq_len(nsteps)))
cat(sprintf("switched after %d steps: %.1f %% of all individuals\n",
            nsteps, 100 * sum(Tot) / n))
