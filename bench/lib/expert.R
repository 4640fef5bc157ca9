# The expert's step for the step cases: OpenBLAS dgemm (or Matrix's
# crossprod for sparse weights) and one fused C update, from bench/lib/expert.cc.
# Sourced by bench/case-step.R and bench/case-sparse.R.

expert_build <- function() {
  if (!is.null(EXPERT$dll)) return(EXPERT$dll)
  dir <- tempfile("klexpert"); dir.create(dir)
  file.copy("bench/lib/expert.cc", dir)
  old <- setwd(dir); on.exit(setwd(old))
  writeLines(c("PKG_CXXFLAGS = $(SHLIB_OPENMP_CXXFLAGS) -ffp-contract=off",
               "PKG_LIBS = $(SHLIB_OPENMP_CXXFLAGS) -ldl"), "Makevars")
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", "expert.so", "expert.cc"),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists("expert.so"))
    stop("building the expert library failed:\n", paste(out, collapse = "\n"))
  EXPERT$dll <- dyn.load(file.path(dir, "expert.so"))
  EXPERT$dll
}
# Shared by the cases (each runs in an environment of its own).
if (!exists("EXPERT", envir = globalenv()))
  assign("EXPERT", new.env(), envir = globalenv())
ex <- function(name, ...) .Call(getNativeSymbolInfo(name, expert_build()), ...)

# OpenBLAS, its OpenMP build first (openblas_candidates() in common.R). NULL
# with a note when there is none.
expert_openblas <- function() {
  if (!is.null(EXPERT$blas)) return(if (isFALSE(EXPERT$blas)) NULL else EXPERT$blas)
  for (p in openblas_candidates()) {
    cfg <- ex("ex_openblas_load", p)
    if (!is.null(cfg)) {
      EXPERT$blas <- p
      cat(sprintf("expert: OpenBLAS %s (%s)\n", p, cfg))
      if (!grepl("openmp", p)) cat("expert: not OpenBLAS's OpenMP build; its threads may spin against the fused loop's\n")
      return(p)
    }
  }
  EXPERT$blas <- FALSE
  cat("expert: OpenBLAS not found (set MORVELAN_OPENBLAS to libopenblas.so); dgemm rows skipped\n")
  NULL
}

# The fused update on a given Nb, in place on the step's vectors of `a`.
expert_update <- function(a, Nb, threads)
  ex("ex_update", Nb, a$U, a$Ic, a$V, a$S, a$Anc, a$t, a$G, a$Thr, a$Ra, a$Rb,
     a$Rc, a$Cnt, a$Tot, as.integer(threads))

# The dense expert step: dgemm into a$Nb, then the fused update.
expert_dense <- function(a, W, threads) {
  ex("ex_dgemm", W, a$U, a$Nb, as.integer(threads))
  expert_update(a, a$Nb, threads)
}

# A deep copy of a step's vectors but the weights (which the step only reads).
copy_but_w <- function(a) {
  b <- a
  for (nm in setdiff(names(a), "W"))
    if (!is.null(a[[nm]])) b[[nm]] <- unserialize(serialize(a[[nm]], NULL))
  b
}

# Rows of the closing table: morvelan / expert.
expert_row <- function(case, ours, expert_name, theirs, agree) {
  EXPERT$rows[[length(EXPERT$rows) + 1L]] <- data.frame(
    case = case, morvelan_ms = signif(1000 * ours, 3), expert = expert_name,
    expert_ms = signif(1000 * theirs, 3), morvelan_per_expert = round(ours / theirs, 2),
    agree = agree)
  add_row(case, ours, expert_name, theirs, agree)
}
expert_table <- function() {
  if (length(EXPERT$rows) == 0) return(invisible())
  tab <- do.call(rbind, EXPERT$rows)
  cat("\nmorvelan / expert, measured in turn in this process (lower is better):\n")
  print(format(tab, digits = 3), row.names = FALSE, right = FALSE)
}
