# Sets options as name = value (a list given without a name stands for its
# elements, so a list read with ckoptions() can be given back), or, without
# arguments, returns every option of every attached list.
ckoptions <- function(...) {
  args <- list(...)
  if (length(args) == 0L) return(.Call("CK_getoptions", PACKAGE = "Corvenkit"))
  nm <- names(args)
  if (is.null(nm)) nm <- character(length(args))
  spliced <- list()
  for (k in seq_along(args)) {
    if (!nzchar(nm[k]) && is.list(args[[k]])) spliced <- c(spliced, args[[k]])
    else spliced <- c(spliced, args[k])
  }
  .Call("CK_setoptions", spliced, PACKAGE = "Corvenkit")
  invisible(NULL)
}
