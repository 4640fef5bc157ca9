# Installs the shared library as R would, and the kit's header for sibling
# packages that link the kit (LinkingTo: morvelan; #include <kleinkram.h>).
libs <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(libs, recursive = TRUE, showWarnings = FALSE)
file.copy(Sys.glob(paste0("*", SHLIB_EXT)), libs, overwrite = TRUE)
if (file.exists("symbols.rds")) file.copy("symbols.rds", libs, overwrite = TRUE)
inc <- file.path(R_PACKAGE_DIR, "include")
dir.create(inc, recursive = TRUE, showWarnings = FALSE)
file.copy(file.path("kleinkram", "kleinkram.h"), inc, overwrite = TRUE)
