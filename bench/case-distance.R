# The weight builders against the same matrices built in vectorised R.
n <- 3000L
set.seed(22)
xy <- matrix(runif(2 * n), n)
D <- as.matrix(dist(xy)); dimnames(D) <- NULL
W <- matrix(0, n, n)
r <- 0.1; s <- 8

r_plain <- function() { X <- ifelse(D > r, 0, 1 / s); diag(X) <- 0; X }
ours <- best_time(function() .Call("GoldenbergDistance", r, D, W, s, PACKAGE = "morvelan"))
peer <- best_time(r_plain, 3L)
add_row(sprintf("GoldenbergDistance %d x %d, no draw", n, n), ours,
        "ifelse, diag<-", peer, identical(W, r_plain()))

# R draws one runif per tie in storage order; vectorised, that is one runif()
# over the ties.
r_random <- function(p) {
  X <- matrix(0, n, n)
  tie <- !(D > r) & row(D) != col(D)
  u <- runif(sum(tie))
  X[tie] <- ifelse(u < p, -1 / s, 1 / s)
  X
}
set.seed(1); .Call("GoldenbergDistance", c(r, 0.3), D, W, s, PACKAGE = "morvelan")
set.seed(1); agree <- identical(W, r_random(0.3))
ours <- best_time(function() .Call("GoldenbergDistance", c(r, 0.3), D, W, s, PACKAGE = "morvelan"))
peer <- best_time(function() r_random(0.3), 3L)
add_row(sprintf("GoldenbergDistance %d x %d, p = 0.3", n, n), ours,
        "runif over the ties", peer, agree)

r_exp <- function() { X <- exp(-D * 2); diag(X) <- 0; X }
ours <- best_time(function() .Call("VarDistance", 2, D, W, PACKAGE = "morvelan"))
peer <- best_time(r_exp, 3L)
add_row(sprintf("VarDistance %d x %d", n, n), ours, "exp(-D * lambda)", peer,
        identical(W, r_exp()))
rm(D, W)
invisible(gc())
