# R_MAKEVARS_USER for `make test-noomp`: both packages built without OpenMP
# (as with a compiler that has none, such as Apple's clang) and with the
# compiler's warnings on.
SHLIB_OPENMP_CFLAGS =
SHLIB_OPENMP_CXXFLAGS =
WARN = -Wall -Wextra
CFLAGS = -g -O2 $(WARN)
CXXFLAGS = -g -O2 $(WARN)
CXX17FLAGS = -g -O2 $(WARN)
