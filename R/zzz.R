.onLoad <- function(libname, pkgname) {
  invisible(NULL)
}

.onUnload <- function(libpath) {
  library.dynam.unload("morvelan", libpath)
}
