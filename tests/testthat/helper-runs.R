# A run without what depends on where it ran (its call, its threads and
# workers), for comparing the runs of a sweep made in different places.
run_data <- function(r) {
  r$call <- NULL
  r$params$threads <- r$params$threads_asked <- r$params$workers <- NULL
  r
}
