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

# Shell tools (ps, ls, sleep) for the tests that watch or kill processes,
# run without a preloaded library: the sanitized suite preloads the
# sanitizer's runtime into R and so into its children, and preloaded into a
# program not built with it that runtime can hang the program at its start
# (seen with ps). `script` runs in the background through sh.
shell_background <- function(script)
  system2("env", c("-u", "LD_PRELOAD", "sh", "-c", shQuote(paste0("(", script, ") > /dev/null 2>&1 &"))))

# TRUE when process `pid` no longer runs: gone, or a zombie not yet reaped.
process_ended <- function(pid) {
  if (!isTRUE(tools::pskill(pid, 0L))) return(TRUE)
  stat <- file.path("/proc", pid, "stat")
  state <- if (file.exists(stat)) sub("^.*\\) ", "", readLines(stat, warn = FALSE)[1L])
           else system2("env", c("-u", "LD_PRELOAD", "ps", "-o", "stat=", "-p", pid), stdout = TRUE)
  grepl("^Z", state)
}

# In the background: once the shell test `ready` holds (polled every 20
# ms), the shell command `then` (a kill of a worker, say).
when_ready <- function(ready, then)
  shell_background(sprintf("until %s; do sleep 0.02; done; %s", ready, then))

# A test that starts R processes as workers and kills them: not on
# Windows, nor on CRAN, nor under valgrind (far too slow there).
skip_without_workers <- function(why = "PSOCK workers are new R processes") {
  skip_on_os("windows")
  skip_if_not(identical(Sys.getenv("NOT_CRAN"), "true"), why)
  skip_if(nzchar(Sys.getenv("MORVELAN_VALGRIND")), "far too slow under valgrind")
}

# A PSOCK cluster of n workers whose worker `lost` a test kills, and the
# workers' process ids; stopped as the calling function ends, the lost
# worker's end of the conversation closed.
losing_cluster <- function(n = 3L, lost = 2L, env = parent.frame()) {
  cl <- parallel::makePSOCKcluster(n)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  do.call(on.exit, list(bquote({
    parallel::stopCluster(.(cl)[-.(lost)])
    close(.(cl)[[.(lost)]]$con)
  }), add = TRUE), envir = env)
  list(cl = cl, pids = pids)
}

# Anchors of 0.8 from a function that says where it runs: at step 1 it
# appends where() (its process id, or a Slurm job's id) as a line of the
# file `marks`, which the kill of a worker waits for. With `hold` set (a
# where() value, or "first" for the first line of `marks`), the run there
# stops at step 2: it kills its own process (SIGKILL) where `die` is TRUE,
# else it waits until it is killed (a minute at most), so that the kill
# always lands in mid-run however fast the steps are. `hold` and `die` may
# be set after a whole run made here: environment(anc)$hold.
marking_anchors <- function(marks, where = Sys.getpid, hold = NULL, die = FALSE) {
  environment(where) <- baseenv()
  anc <- function(t) {
    if (t == 1) cat(paste0(where(), " \n"), file = marks, append = TRUE)
    if (t == 2 && !is.null(hold)) {
      target <- if (identical(hold, "first")) trimws(readLines(marks, n = 1L)) else as.character(hold)
      if (identical(trimws(as.character(where())), target)) {
        if (die) tools::pskill(Sys.getpid(), 9L)
        t0 <- Sys.time()
        while (difftime(Sys.time(), t0, units = "secs") < 60) Sys.sleep(0.01)
      }
    }
    0.8
  }
  environment(anc) <- list2env(list(marks = marks, where = where, hold = hold, die = die), parent = baseenv())
  anc
}

# The sweep of a case (sets, U0, Ic, W, steps) on those anchors.
marked_sweep <- function(cs, anc, ...)
  simulate_sweep(cs$sets, cs$U0, cs$Ic, W = cs$W, Anc = anc, Ra = 0.3, Rb = 0.5, Rc = 0.1,
                 steps = cs$steps, progress = FALSE, ...)
