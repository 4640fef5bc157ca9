# Checkpoints: a sweep's finished sets and a fit's finished rounds, each
# written to a folder as it finishes, so that the same call made again
# (after a worker, the session or the machine went down) takes them from
# there and runs only the rest. A result resumed so is identical to one
# never interrupted: every set's run is a plain function of its inputs.
#
# The folder holds "checkpoint.rds" (what it is for: the kind, "sweep" or
# "fit", and the key, an MD5 hash of everything that decides the values)
# and one file per set ("set-000001.rds") or round ("round-000001.rds"),
# each with the key again. A file is written to a temporary name in the
# folder and then renamed, so that a file under its name is whole.

# The checkpoint of `dir` for a call of `kind` on the inputs `key`; NULL
# for no checkpoint. A folder made for other inputs is refused.
.checkpoint_open <- function(dir, kind, key) {
  if (is.null(dir)) return(NULL)
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir))
    .bad("checkpoint", "must be NULL or the path of a folder")
  if (file.exists(dir) && !dir.exists(dir))
    .bad("checkpoint", "is \"%s\", a file, not a folder", dir)
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE, showWarnings = FALSE) && !dir.exists(dir))
    .bad("checkpoint", "is \"%s\", a folder that cannot be made", dir)
  ck <- list(dir = normalizePath(dir), kind = kind, key = .inputs_hash(key))
  head <- file.path(ck$dir, "checkpoint.rds")
  if (file.exists(head)) {
    was <- tryCatch(readRDS(head), error = function(e) NULL)
    if (!is.list(was) || !identical(was$kind, kind) || !identical(was$key, ck$key))
      .bad("checkpoint", "holds %s of other inputs (\"%s\"): give another folder, or empty this one to start again",
           if (is.list(was) && identical(was$kind, "fit")) "a fit" else
             if (is.list(was) && identical(was$kind, "sweep")) "a sweep" else "something", dir)
  } else {
    .checkpoint_write(ck, "checkpoint.rds", list(kind = kind, key = ck$key, made = Sys.time()))
  }
  ck
}

# An MD5 hash of x as R serializes it.
.inputs_hash <- function(x) {
  f <- tempfile("morvelan-key")
  on.exit(unlink(f))
  con <- file(f, "wb")
  tryCatch(serialize(x, con, xdr = TRUE, version = 3L), finally = close(con))
  unname(tools::md5sum(f))
}

# Written under a temporary name in the folder, then renamed: a file that
# has its name is whole.
.checkpoint_write <- function(ck, name, value) {
  tmp <- tempfile(paste0(".", name, "-"), tmpdir = ck$dir)
  ok <- FALSE
  on.exit(if (!ok) unlink(tmp))
  saveRDS(value, tmp, compress = FALSE)
  if (!file.rename(tmp, file.path(ck$dir, name)))
    stop(sprintf("the checkpoint could not write \"%s\" in \"%s\"", name, ck$dir), call. = FALSE)
  ok <- TRUE
  invisible()
}

.checkpoint_read <- function(ck, name) {
  f <- file.path(ck$dir, name)
  if (!file.exists(f)) return(NULL)
  x <- tryCatch(readRDS(f), error = function(e) NULL)
  if (is.list(x) && identical(x$key, ck$key)) x else NULL
}

.set_file <- function(i) sprintf("set-%06d.rds", i)

# The values of the n sets of a sweep that the checkpoint holds (NULL for
# a set it lacks; a file that holds another set, copied under this one's
# name, counts as lacking).
.checkpoint_sets <- function(ck, n) {
  lapply(seq_len(n), function(i) {
    x <- .checkpoint_read(ck, .set_file(i))
    if (is.null(x) || !isTRUE(x$set == i)) NULL else x$value
  })
}

.checkpoint_put <- function(ck, i, value)
  .checkpoint_write(ck, .set_file(i), list(key = ck$key, set = i, value = value))

# A fit's rounds: each the table of sets it ran (a matrix, one row a set)
# and their curves (one column a set). Every evaluation a checkpoint holds
# is found by its parameter values.
.round_file <- function(r) sprintf("round-%06d.rds", r)

.checkpoint_rounds <- function(ck) {
  files <- sort(list.files(ck$dir, pattern = "^round-[0-9]+\\.rds$"))
  Filter(Negate(is.null), lapply(files, function(f) .checkpoint_read(ck, f)))
}

.checkpoint_put_round <- function(ck, r, X, curves)
  .checkpoint_write(ck, .round_file(r), list(key = ck$key, round = r, X = X, curves = curves))
