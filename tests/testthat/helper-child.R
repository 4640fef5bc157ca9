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
  cmd <- sprintf("%sexec %s --vanilla %s > %s 2>&1", if (length(pre)) paste0(paste(pre, collapse = "; "), "; ") else "",
                 rscript, shQuote(script), shQuote(out))
  if (wait) system2("sh", c("-c", shQuote(cmd)))
  else system2("sh", c("-c", shQuote(sprintf("(%s) & echo $! > %s", cmd,
                                             shQuote(file.path(dir, paste0(name, ".pid")))))))
  out
}

# Where Slurm's client is installed but no cluster is configured (no
# SLURM_CONF, no /etc/slurm/slurm.conf), parallelly's calls of scontrol
# (it expands node lists through it) warn: a configuration that names no
# running cluster is enough for those.
if (nzchar(Sys.which("scontrol")) && !nzchar(Sys.getenv("SLURM_CONF")) &&
    !file.exists("/etc/slurm/slurm.conf")) {
  local({
    conf <- file.path(tempdir(), "slurm-none.conf")
    writeLines(c("ClusterName=none", "SlurmctldHost=localhost", "NodeName=localhost CPUs=1",
                 "PartitionName=none Nodes=localhost"), conf)
    Sys.setenv(SLURM_CONF = conf)
  })
}
