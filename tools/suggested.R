# Lists the packages that DESCRIPTION suggests and that no library of this
# R holds, and exits 1 when there is one: R CMD check --as-cran needs them
# all (without one it looks the package up in CRAN's database, which a
# machine without network cannot reach, and dies).
sug <- read.dcf("DESCRIPTION", fields = "Suggests")[1, 1]
sug <- if (is.na(sug)) character(0) else
  trimws(sub("\\(.*$", "", trimws(strsplit(gsub("\n", " ", sug), ",")[[1]])))
sug <- sug[nzchar(sug)]
missing <- sug[!vapply(sug, function(p) nzchar(system.file(package = p)), NA)]
if (length(missing)) {
  cat("R CMD check needs every suggested package; missing:", missing, "\n")
  cat("(Rscript tools/r-packages.R installs them; with --browser=.lib-browser, those of the",
      "browser tests)\n")
  quit(status = 1)
}
