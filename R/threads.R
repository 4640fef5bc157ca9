# Threads a run takes by default. The library decides it, as it decides
# every region's count (src/kleinkram/threads.cc): half the processors this
# process may use (a machine is rarely idle, and a region waits for its
# slowest thread), within OMP_THREAD_LIMIT and OMP_NUM_THREADS, one in a
# process forked after the package was loaded, one in a build without OpenMP.
default_threads <- function() .Call(C_defaultThreads)
