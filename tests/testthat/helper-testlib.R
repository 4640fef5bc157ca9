# The kit's exported C++ functions are not registered with R. The tests reach
# them through a small test-only library, compiled from testlib/ against the
# installed morvelan.so and loaded next to the package.
kt_env <- new.env()

testlib <- function() {
  if (!is.null(kt_env$dll)) return(kt_env$dll)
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

# .Call of an entry of the test library.
kt <- function(name, ...) .Call(getNativeSymbolInfo(name, testlib()), ...)
