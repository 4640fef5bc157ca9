# The process that loaded the package: default_threads() takes one thread in
# any other (a fork), as the library's regions do.
.state <- new.env(parent = emptyenv())

# Attaching hands the option list to Corvenkit's framework; it must be taken
# back before the library goes, or the framework would keep pointers into it.
.onLoad <- function(libname, pkgname) {
  .state$pid <- Sys.getpid()
  .C(C_attachmorvelan)
  invisible(NULL)
}

.onUnload <- function(libpath) {
  .C(C_detachmorvelan)
  library.dynam.unload("morvelan", libpath)
}
