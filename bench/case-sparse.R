# A sparse network: one step with the weights in list sparse form against the
# same step with the dense matrix, and against Matrix::crossprod of a
# dgCMatrix followed by the update in vectorised R. Then the two conversion
# routines against what an R user would write.
cores <- parallel::detectCores()
m <- 5000L; k <- 64L
set.seed(21)
W <- matrix(0, m, m)
nz <- sample.int(m * m, m * m / 100)
W[nz] <- runif(length(nz), -1, 1) / 50
cnt <- .Call("isSparse", W, as.double(m) * m, PACKAGE = "morvelan")
Wl <- .Call("filled", W, cnt, PACKAGE = "morvelan")
Ws <- Matrix::Matrix(W, sparse = TRUE)
a0 <- step_state(m, k, W)
peer <- function() r_step(a0, function(U) as.matrix(Matrix::crossprod(Ws, U)))
ref <- peer()
for (th in unique(c(1L, cores))) {
  dn <- copy_state(a0); call_step(dn, th)
  sp <- copy_state(a0); sp$W <- Wl; call_step(sp, th)
  agree <- identical(sp$Cnt[2, ], dn$Cnt[2, ]) &&
    identical(as.integer(sp$Cnt[2, ]), as.integer(ref$cnt)) &&
    isTRUE(all.equal(sp$U, dn$U, tolerance = 1e-12)) &&
    isTRUE(all.equal(sp$U, as.vector(ref$U), tolerance = 1e-12))
  a <- copy_state(a0); a$W <- Wl
  ours <- best_time(function() call_step(a, th))
  d <- copy_state(a0)
  td <- best_time(function() call_step(d, th), 3L)
  tag <- sprintf("sparse step m=%d k=%d 1%%, %d thread%s", m, k, th,
                 if (th > 1) "s" else "")
  add_row(tag, ours, "dense step", td, agree)
  tp <- best_time(peer, 3L)
  add_row(tag, ours, "Matrix + R", tp, agree)
}
rm(a, d)

# The expert's sparse step on 1 thread: Matrix::crossprod of the dgCMatrix
# with the level matrix, then the fused C update (bench/lib/expert.cc).
source("bench/lib/expert.R", local = TRUE)
ours <- copy_but_w(a0); ours$W <- Wl; call_step(ours, 1L)
expert_sparse <- function(e) expert_update(e, Matrix::crossprod(Ws, e$U)@x, 1L)
lev <- function(a) { a$U <- matrix(a$U, m); a }  # the expert keeps U as a matrix
theirs <- lev(copy_but_w(a0)); expert_sparse(theirs)
agree <- identical(ours$Cnt[2, ], theirs$Cnt[2, ]) && identical(ours$S, theirs$S) &&
  isTRUE(all.equal(ours$U, as.vector(theirs$U), tolerance = 1e-12))
a <- copy_but_w(a0); a$W <- Wl; e <- lev(copy_but_w(a0))
tt <- paired_time(function() call_step(a, 1L), function() expert_sparse(e))
expert_row(sprintf("sparse step m=%d k=%d 1%%, 1 thread", m, k), tt[1],
           "Matrix::crossprod + fused C", tt[2], agree)
rm(a, e, ours, theirs)

# The conversion: counts, then the list, read in one pass each.
ts <- best_time(function() .Call("isSparse", W, as.double(m) * m, PACKAGE = "morvelan"))
tr <- best_time(function() as.integer(colSums(W != 0)), 3L)
add_row("isSparse 5000 x 5000 1%, full scan", ts, "colSums(W != 0)", tr,
        identical(cnt, as.integer(colSums(W != 0))))
tf <- best_time(function() .Call("filled", W, cnt, PACKAGE = "morvelan"))
tm <- best_time(function() Matrix::Matrix(W, sparse = TRUE), 3L)
agree <- identical(Wl[[2]], Ws@x) &&
  identical(unlist(Wl[[1]]), Ws@i) && identical(lengths(Wl[[1]]), diff(Ws@p))
add_row("filled 5000 x 5000 1%", tf, "Matrix(W, sparse = TRUE)", tm, agree)
# A dense matrix: the test stops at the threshold.
Wd <- matrix(runif(m * m), m)
ts <- best_time(function() .Call("isSparse", Wd, m * m / 20, PACKAGE = "morvelan"))
tr <- best_time(function() sum(Wd != 0) < m * m / 20, 3L)
add_row("isSparse 5000 x 5000 dense, t = 5%", ts, "sum(W != 0) < t", tr,
        identical(.Call("isSparse", Wd, m * m / 20, PACKAGE = "morvelan"), FALSE))
rm(W, Wd, Ws, Wl)
invisible(gc())
