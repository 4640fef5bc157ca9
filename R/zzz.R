# Attaching hands the option list to Corvenkit's framework; it must be taken
# back before the library goes, or the framework would keep pointers into it.
.onLoad <- function(libname, pkgname) {
  .C(C_attachmorvelan)
  invisible(NULL)
}

.onUnload <- function(libpath) {
  .C(C_detachmorvelan)
  library.dynam.unload("morvelan", libpath)
}
