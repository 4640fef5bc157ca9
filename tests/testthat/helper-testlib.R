# The kit's exported C++ functions are not registered with R. The tests reach
# them through a small test-only library, compiled from testlib/ against the
# installed morvelan.so and loaded next to the package.
kt_env <- new.env()

testlib <- function() {
  if (!is.null(kt_env$dll)) return(kt_env$dll)
  # It links morvelan.so itself, found again at load through -rpath: that
  # takes an ELF system. On macOS a package's .so is a bundle, which cannot
  # be linked against; on Windows it would take an import library.
  if (!testlib_possible())
    skip("the test library links morvelan's shared object: ELF systems only")
  dir <- tempfile("kltest")
  dir.create(dir)
  src <- list.files(test_path("testlib"), full.names = TRUE)
  file.copy(src, dir)
  libdir <- system.file("libs", package = "morvelan")
  so <- file.path(libdir, paste0("morvelan", .Platform$dynlib.ext))
  files <- basename(src[grepl("\\.cc$", src)])
  old <- setwd(dir)
  on.exit(setwd(old))
  Sys.setenv(PKG_LIBS = paste(shQuote(so), paste0("-Wl,-rpath,", libdir)),
             PKG_CPPFLAGS = paste0("-I", shQuote(system.file("include", package = "morvelan"))))
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", "kltest.so", files),
                 stdout = TRUE, stderr = TRUE)
  Sys.unsetenv(c("PKG_LIBS", "PKG_CPPFLAGS"))
  if (!file.exists("kltest.so"))
    stop("building the test library failed:\n", paste(out, collapse = "\n"))
  kt_env$dll <- dyn.load(file.path(dir, "kltest.so"))
  kt_env$dll
}

testlib_possible <- function()
  .Platform$OS.type == "unix" && !identical(Sys.info()[["sysname"]], "Darwin")

# .Call of an entry of the test library.
kt <- function(name, ...) .Call(getNativeSymbolInfo(name, testlib()), ...)

# Runs `code` in a child R that has loaded morvelan and the test library (as
# `dll`; not with with_testlib = FALSE) and returns the numbers it prints.
# OMP_THREAD_LIMIT and
# OMP_NUM_THREADS are always given, so that none comes from this process (R
# CMD check sets some); an empty value is one the runtime ignores. `wrap`
# runs the child under a command (such as taskset).
child_r <- function(code, vars = character(0), wrap = character(0), with_testlib = TRUE) {
  code <- paste(collapse = "; ", c("library(morvelan)",
                if (with_testlib) sprintf("dll <- dyn.load(%s)", deparse(testlib()[["path"]])),
                code))
  all <- c(OMP_THREAD_LIMIT = "", OMP_NUM_THREADS = "")
  all[names(vars)] <- vars
  libs <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  env <- c(libs, paste0(names(all), "=", shQuote(all)))
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- if (length(wrap)) wrap[1] else rscript
  args <- c(if (length(wrap)) c(wrap[-1], rscript), "--vanilla", "-e", shQuote(code))
  as.numeric(strsplit(system2(cmd, args, env = env, stdout = TRUE, stderr = FALSE), " ")[[1]])
}

# Whether the library runs regions of several threads at all: a fresh R
# without OpenMP limits is granted two threads on two processors exactly
# when OpenMP is built in. (On one processor nobody can tell: TRUE.)
openmp_built <- function() {
  if (is.null(kt_env$openmp))
    kt_env$openmp <- processors() < 2 ||
      identical(child_r("cat(.Call('grantedThreads', 2L, PACKAGE = 'morvelan'))",
                        with_testlib = FALSE), 2)
  kt_env$openmp
}

# For the tests: the processors R's parallel package detects, within the CPUs this process
# may run on (a taskset or a cgroup's cpuset), as the OpenMP runtime counts.
processors <- function() {
  n <- parallel::detectCores(logical = TRUE)
  if (is.na(n) || n < 1L) n <- 1L
  allowed <- allowed_cpus()
  if (!is.na(allowed) && allowed >= 1L) n <- min(n, allowed)
  n
}

allowed_cpus <- function(status = "/proc/self/status") {
  if (!file.exists(status)) return(NA_integer_)
  line <- grep("^Cpus_allowed_list:", readLines(status, warn = FALSE), value = TRUE)
  if (length(line) != 1L) return(NA_integer_)
  ranges <- strsplit(strsplit(trimws(sub("^[^:]*:", "", line)), ",")[[1]], "-")
  n <- sum(vapply(ranges, function(r) {
    r <- suppressWarnings(as.integer(r))
    if (anyNA(r) || !length(r)) NA_integer_ else if (length(r) == 1L) 1L else r[2] - r[1] + 1L
  }, 0L))
  if (is.na(n)) NA_integer_ else n
}
