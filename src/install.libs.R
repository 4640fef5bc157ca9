# Installs the shared library as R would, and the kit's header for sibling
# packages that link the kit (LinkingTo: morvelan; #include <kleinkram.h>).
libs <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(libs, recursive = TRUE, showWarnings = FALSE)
file.copy(Sys.glob(paste0("*", SHLIB_EXT)), libs, overwrite = TRUE)
if (file.exists("symbols.rds")) file.copy("symbols.rds", libs, overwrite = TRUE)
inc <- file.path(R_PACKAGE_DIR, "include")
dir.create(inc, recursive = TRUE, showWarnings = FALSE)
file.copy(file.path("kleinkram", "kleinkram.h"), inc, overwrite = TRUE)
# Stripped where R is asked to strip shared objects (_R_SHLIB_STRIP_=true,
# with the command R_STRIP_SHARED_LIB), as R CMD INSTALL strips those of a
# package without an install.libs.R.
if (tolower(Sys.getenv("_R_SHLIB_STRIP_", "false")) %in% c("true", "yes", "1") &&
    nzchar(strip <- Sys.getenv("R_STRIP_SHARED_LIB")))
  for (f in Sys.glob(file.path(libs, paste0("*", SHLIB_EXT))))
    if (system(paste(strip, shQuote(f))) != 0L) warning("could not strip ", f)
