# The dense products on 1000 x 1000 against R's own %*%, crossprod and
# tcrossprod (R's BLAS, the reference one here), with CORES = 1 and CORES =
# all cores, and matmult against OpenBLAS's dgemm where OpenBLAS is on the
# machine (loaded by path into a bench-only helper; R's BLAS is untouched).
# The kit is reached through the bench library (build_benchkit(), common.R).
if (!benchkit_possible()) {
  cat("no products rows: the bench library links morvelan's shared object (ELF systems only)\n")
} else {

  n <- 1000L
  cores <- parallel::detectCores()
  set.seed(12)
  A <- matrix(rnorm(n * n), n); B <- matrix(rnorm(n * n), n)
  Cs <- crossprod(matrix(rnorm(n * n), n)) / n   # symmetric, for XCXt

  cases <- list(
    list("matmult", function() A %*% B, "%*%", A, B, TRUE),
    list("Xmatmulttransposed", function() crossprod(A, B), "crossprod(A, B)", A, B, TRUE),
    list("matmulttransposed", function() crossprod(A, B), "crossprod(A, B)", A, B, FALSE),
    list("matmult_2ndtransp", function() tcrossprod(A, B), "tcrossprod(A, B)", A, B, TRUE),
    list("AtA", function() crossprod(A), "crossprod(A)", A, B, FALSE),
    list("XCXt", function() A %*% Cs %*% t(A), "A %*% C %*% t(A)", A, Cs, FALSE))
  bits <- character(0)
  for (cs in cases) {
    name <- cs[[1]]; peer <- cs[[2]]
    ref <- peer()
    tp <- best_time(peer, 3L)
    for (th in unique(c(1L, cores))) {
      got <- bk("bk_prod", name, cs[[4]], cs[[5]], th)
      agree <- isTRUE(all.equal(got, ref, tolerance = 1e-12, check.attributes = FALSE))
      if (cs[[6]] && th == 1L)
        bits <- c(bits, sprintf("%s vs %s: %s", name, cs[[3]],
                                if (identical(as.vector(got), as.vector(ref)))
                                  "bit-identical" else "NOT bit-identical"))
      ours <- best_time(function() bk("bk_prod", name, cs[[4]], cs[[5]], th))
      add_row(sprintf("%s %dx%d, CORES=%d", name, n, n, th), ours, cs[[3]], tp, agree)
    }
  }

  ob <- openblas_candidates()
  if (length(ob) && isTRUE(bk("bk_openblas_load", ob[1]))) {
    for (th in unique(c(1L, cores))) {
      ref <- bk("bk_openblas_dgemm", "N", "N", A, B, th)
      got <- bk("bk_prod", "matmult", A, B, th)
      # both sides in turn, a few rounds: the load of a shared machine drifts
      tp <- ours <- Inf
      for (round in 1:3) {
        tp <- min(tp, best_time(function() bk("bk_openblas_dgemm", "N", "N", A, B, th), 3L))
        ours <- min(ours, best_time(function() bk("bk_prod", "matmult", A, B, th), 3L))
      }
      add_row(sprintf("matmult %dx%d, CORES=%d", n, n, th), ours,
              sprintf("OpenBLAS dgemm, %d thr", th), tp,
              isTRUE(all.equal(got, ref, tolerance = 1e-12)))
    }
  } else {
    cat("OpenBLAS not found, or not loadable apart from R's BLAS: no dgemm row\n")
  }
  cat(paste0(bits, "\n"), sep = "")
}
