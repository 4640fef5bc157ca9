# A child R process that finds the package where this session did, whatever
# R_LIBS says: runs `lines` (R code) from a script in `dir`, with the shell
# lines `pre` before it (a limit set with ulimit, say); in the background
# when `wait` is FALSE (its pid then in dir/pid). Returns the output file.
run_child <- function(dir, lines, pre = character(), wait = TRUE, name = "child") {
  script <- file.path(dir, paste0(name, ".R"))
  out <- file.path(dir, paste0(name, ".out"))
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(normalizePath(.libPaths())), collapse = "")),
               "suppressPackageStartupMessages(library(morvelan))", lines), script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  cmd <- sprintf("%s exec %s --vanilla %s > %s 2>&1", paste0(pre, ";", collapse = " "), rscript,
                 shQuote(script), shQuote(out))
  if (wait) system2("sh", c("-c", shQuote(cmd)))
  else system2("sh", c("-c", shQuote(sprintf("(%s) & echo $! > %s", cmd,
                                             shQuote(file.path(dir, paste0(name, ".pid")))))))
  out
}
