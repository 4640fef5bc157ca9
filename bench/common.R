# Shared by the cases: a step's 26 arguments and the step in vectorised R.

# The fit of case-fit.R and case-workers.R: a population of m individuals,
# k repetitions and `steps` steps (its fixed inputs), the share switched
# over the steps of a run (curve(run)), a run at a threshold and G
# (run_at()), the curve observed at threshold 1 and G 0.9, and fit(...),
# the fit of the threshold and G to it from a start 20 % off.
fit_bench_case <- function(m = 1500L, k = 40L, steps = 50L) {
  set.seed(24)
  xy <- matrix(runif(2 * m), m)
  fixed <- list(U0 = matrix(rnorm(m * k, 0, 0.1), m, k), Ic = rnorm(m, 0.5, 0.3),
                W = neighbour_weights(xy, radius = 0.06, p = 0.1, scale = 15),
                Anc = matrix(rep(seq(0.3, 1.5, length.out = steps), each = m) + rnorm(m * steps, 0, 0.3), m, steps),
                Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.8)
  curve <- function(r) rowMeans(sweep(apply(r$counts, 2L, cumsum), 2L, r$switched0, `+`) / r$m)
  run_at <- function(threshold, G)
    do.call(simulate_population, c(fixed, list(threshold = threshold, G = G, steps = steps, progress = FALSE)))
  observed <- curve(run_at(1, 0.9))
  fit <- function(...)
    do.call(fit_population, c(list(observed, start = c(threshold = 1.2, G = 1.08),
                                   lower = c(threshold = 0.5, G = 0.5), upper = c(threshold = 1.5, G = 1.5), ...),
                              fixed))
  list(m = m, k = k, steps = steps, fixed = fixed, curve = curve, run_at = run_at, observed = observed, fit = fit)
}
step_state <- function(m, k, W, Nt = 3L, seed = 1) {
  set.seed(seed)
  n <- m * k
  list(U = rnorm(n, 0, 0.5), Ic = rnorm(n, 0.3, 0.3), W = W, Nb = numeric(n),
       G = 0.9, Anc = rnorm((Nt - 1) * n, 0, 0.2), t = 1L, Thr = 0.6,
       S = matrix(1L, m, k), Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
       Rc = c(0.1, 0.05), V = numeric(n), checkNA = FALSE,
       Cnt = matrix(0L, Nt, k), Nt = as.integer(Nt), Tot = integer(k),
       Rec = 0:2, RecU0 = matrix(0, Nt, 3), RecU = matrix(0, Nt, 3),
       RecIc = matrix(0, Nt, 3), RecNb = matrix(0, Nt, 3),
       RecAnc = matrix(0, Nt, 3), RecAncSum = matrix(0, Nt, 3),
       RecS = matrix(0L, Nt, m), Threads = 1L)
}

copy_state <- function(a) lapply(a, function(x) if (is.null(x)) NULL else unserialize(serialize(x, NULL)))

call_step <- function(a, threads) {
  a$Threads <- as.integer(threads)
  do.call(.Call, c(list("morvelan", PACKAGE = "morvelan"), unname(a)))
}

# The same step as an R user would write it: crossprod and vector arithmetic.
# `infl` computes the neighbour influence (m x k) from the level matrix.
r_step <- function(a, infl) {
  m <- nrow(a$S); n <- length(a$U)
  U <- matrix(a$U, m)
  Nb <- infl(U)
  rate <- function(d, r) { rho <- ifelse(d > 0, r[1], r[2]); ifelse(rho == 0, 0, d * rho) }
  z <- (Nb + rate(a$Ic - Nb, a$Ra)) * a$G
  u1 <- U + rate(z - U, a$Rb)
  anc <- a$Anc[seq_len(n) + (a$t - 1L) * n]
  u2 <- anc + rate(u1 - anc, a$Rc)
  s2 <- a$S * (a$Thr > u2)
  s2[is.na(s2)] <- 0L
  list(U = u2, S = s2, cnt = colSums(a$S != s2))
}

# Where OpenBLAS may be, in order: MORVELAN_OPENBLAS, the OpenMP build that
# `make bench` unpacks into .bench-deps/ (tools/bench-blas.sh), then an
# unpacked or installed Debian package.
#
# Debian's OpenBLAS (0.3.21) does not know AMD's processors with AVX-512
# (Zen 4, Zen 5): its run-time choice takes AVX2 kernels there, and so does
# an OPENBLAS_CORETYPE of Haswell or Zen (some environments set one). The
# expert takes its AVX-512 kernels (OpenBLAS reads the variable when it is
# loaded): on a Zen 5 core dgemm of 2000 x 2000 by 2000 x 256 takes 19.5
# against 34 ms on one thread. MORVELAN_OPENBLAS_CORETYPE, if set, is the
# core type used instead ("keep": the environment's).
openblas_candidates <- function() {
  want <- Sys.getenv("MORVELAN_OPENBLAS_CORETYPE")
  if (!nzchar(want) && file.exists("/proc/cpuinfo")) {
    info <- readLines("/proc/cpuinfo", n = 40L, warn = FALSE)
    if (any(grepl("^vendor_id\\s*:\\s*AuthenticAMD", info, perl = TRUE)) &&
        any(grepl("^flags\\s*:.*\\bavx512f\\b", info, perl = TRUE)))
      want <- "SkylakeX"
  }
  had <- Sys.getenv("OPENBLAS_CORETYPE")
  if (nzchar(want) && want != "keep" && want != had) {
    Sys.setenv(OPENBLAS_CORETYPE = want)  # said once: then it is what the environment has
    cat(sprintf("expert: OPENBLAS_CORETYPE=%s%s\n", want,
                if (nzchar(had)) sprintf(" (the environment's %s replaced)", had) else ""))
  }
  sub <- c("openblas-openmp", "openblas-pthread", "openblas-serial")
  cand <- c(Sys.getenv("MORVELAN_OPENBLAS"),
            Sys.glob(file.path(".bench-deps/openblas/usr/lib/*", sub[1], "libopenblas.so.0")),
            Sys.glob(file.path("/opt/openblas-omp/usr/lib/*", sub[1], "libopenblas.so.0")),
            file.path("/usr/lib/x86_64-linux-gnu", sub, "libopenblas.so.0"))
  Filter(function(p) nzchar(p) && file.exists(p), cand)
}

# The bench-only library built from bench/lib (the kit), built once a run; bk() calls one of its entries.
# It links morvelan.so itself, found again at load through -rpath: that takes
# an ELF system (on macOS a package's .so is a bundle, which cannot be linked
# against; on Windows it would take an import library).
build_benchkit <- function() {
  dir <- tempfile("klbench"); dir.create(dir)
  file.copy(list.files("bench/lib", full.names = TRUE), dir)
  libdir <- system.file("libs", package = "morvelan")
  so <- file.path(libdir, paste0("morvelan", .Platform$dynlib.ext))
  old <- setwd(dir); on.exit(setwd(old))
  # OpenMP for the triad's threads
  writeLines(c("PKG_CXXFLAGS = $(SHLIB_OPENMP_CXXFLAGS)",
               paste("PKG_LIBS = $(SHLIB_OPENMP_CXXFLAGS)", shQuote(so),
                     paste0("-Wl,-rpath,", libdir), "-ldl")), "Makevars")
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(system.file("include", package = "morvelan"))))
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", "benchkit.so", "benchkit.cc"),
                 stdout = TRUE, stderr = TRUE)
  Sys.unsetenv("PKG_CPPFLAGS")
  if (!file.exists("benchkit.so"))
    stop("building the bench library failed:\n", paste(out, collapse = "\n"))
  dyn.load(file.path(dir, "benchkit.so"))
}
benchkit_possible <- function()
  .Platform$OS.type == "unix" && !identical(Sys.info()[["sysname"]], "Darwin")
benchkit <- local({
  dll <- NULL
  function() {
    if (is.null(dll)) dll <<- build_benchkit()
    dll
  }
})
bk <- function(name, ...) .Call(getNativeSymbolInfo(name, benchkit()), ...)
