# Builds the vignettes (vignettes/*.Rmd) into inst/doc with the package as
# installed, so that the next R CMD INSTALL of the source directory installs
# them and their index (vignette(package = "morvelan") lists them). A
# vignette is built again only when its source is newer than its page.
# Prints "built" when it built one (the Makefile then installs again), and
# skips with a note when knitr or markdown is missing (the package installs
# without them; tools/r-packages.R installs them).
out <- file.path("inst", "doc")
src <- list.files("vignettes", pattern = "\\.Rmd$", full.names = TRUE)
html <- file.path(out, sub("\\.Rmd$", ".html", basename(src)))
stale <- !file.exists(html) | file.mtime(src) > file.mtime(html)
if (!any(stale)) quit(status = 0)
need <- c("knitr", "markdown")
have <- vapply(need, requireNamespace, NA, quietly = TRUE)
if (!all(have)) {
  message("vignettes not built: the R package", if (sum(!have) > 1L) "s", " ",
          paste(need[!have], collapse = " and "), " (Suggests) ",
          if (sum(!have) > 1L) "are" else "is", " missing; Rscript tools/r-packages.R installs them")
  quit(status = 0)
}
dir.create(out, showWarnings = FALSE, recursive = TRUE)
work <- tempfile("vignettes")
dir.create(work)
# the images a vignette shows (screenshots the browser tests took)
file.copy(list.files("vignettes", pattern = "\\.png$", full.names = TRUE), work)
for (f in src[stale]) {
  file.copy(f, work, overwrite = TRUE)
  made <- tools::buildVignette(file.path(work, basename(f)), dir = work, tangle = TRUE,
                               quiet = TRUE)
  file.copy(file.path(work, c(basename(f), basename(made))), out, overwrite = TRUE)
}
unlink(work, recursive = TRUE)
cat("built\n")
