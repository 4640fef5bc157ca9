# Attaching hands the option list to Corvenkit's framework; it must be taken
# back before the library goes, or the framework would keep pointers into it.
.onLoad <- function(libname, pkgname) {
  .C("attachmorvelan", PACKAGE = "morvelan")
  invisible(NULL)
}

.onUnload <- function(libpath) {
  .C("detachmorvelan", PACKAGE = "morvelan")
  library.dynam.unload("morvelan", libpath)
}
