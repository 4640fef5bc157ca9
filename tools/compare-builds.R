# Two builds of morvelan in one R process, their steps called in turn on
# the same weights: a paired comparison that holds on a noisy machine, where
# runs of one build after the other (or cycle counts) do not. The package in
# R_LIBS is the first build; the second is its morvelan.so, loaded beside it:
#
#   R_LIBS=/tmp/libA Rscript tools/compare-builds.R /tmp/libB/morvelan/libs/morvelan.so
#
# Settings (environment): M individuals (5000), K repetitions (64), DENSITY
# of the weights (0.01; 1 for dense weights), TH threads (1), NC pairs of
# calls (400). The order within a pair alternates, since the second call
# finds the weights warm in the caches. Prints per-call quantiles and the
# median ratio second / first; both builds must give the same values.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1L || !file.exists(args[1L]))
  stop("usage: Rscript tools/compare-builds.R path/to/other/morvelan.so")
suppressMessages(library(morvelan))
source("bench/common.R")
env <- function(name, default) as.numeric(Sys.getenv(name, default))
m <- as.integer(env("M", 5000)); k <- as.integer(env("K", 64))
density <- env("DENSITY", 0.01); th <- as.integer(env("TH", 1))
nc <- as.integer(env("NC", 400))

dll1 <- getLoadedDLLs()[["morvelan"]]
dll2 <- dyn.load(args[1L], local = TRUE)
s1 <- getNativeSymbolInfo("morvelan", dll1)
s2 <- getNativeSymbolInfo("morvelan", dll2)

set.seed(21)
W <- matrix(0, m, m)
if (density >= 1) W[] <- runif(m * m, -1, 1) / m else {
  nz <- sample.int(m * m, round(m * m * density))
  W[nz] <- runif(length(nz), -1, 1) / 50
}
a0 <- step_state(m, k, W)
a <- copy_state(a0); b <- copy_state(a0)
if (density < 1) {
  cnt <- .Call("isSparse", W, as.double(m) * m, PACKAGE = "morvelan")
  a$W <- b$W <- .Call("filled", W, cnt, PACKAGE = "morvelan")
}
rm(W)
a$Threads <- b$Threads <- th
A <- unname(a); B <- unname(b)
f1 <- function() do.call(.Call, c(list(s1), A))
f2 <- function() do.call(.Call, c(list(s2), B))
timed <- function(f) { t0 <- Sys.time(); f(); as.double(Sys.time() - t0, units = "secs") * 1e3 }
for (i in 1:10) { f1(); f2() }
t1 <- t2 <- numeric(nc)
for (i in seq_len(nc)) {
  if (i %% 2L) { t1[i] <- timed(f1); t2[i] <- timed(f2) }
  else { t2[i] <- timed(f2); t1[i] <- timed(f1) }
}
stopifnot(identical(a$U, b$U), identical(a$Nb, b$Nb), identical(a$S, b$S))
q <- c(0, .1, .25, .5)
cat(sprintf("m=%d k=%d density=%g, %d thread(s), %d pairs; ms at quantiles 0, .1, .25, .5\n",
            m, k, density, th, nc))
cat("first  ", sprintf("%7.3f", quantile(t1, q)), "\n")
cat("second ", sprintf("%7.3f", quantile(t2, q)), "\n")
cat(sprintf("median of second / first per pair: %.3f\n", median(t2 / t1)))
