# R's random number state (.Random.seed in the global environment), as the
# runs, sweeps and cluster jobs hand it on: anchors from a function of the
# step draw from the state the run started with, wherever they are called.

# Puts `seed` in place as the random number state (NULL: none) and returns
# the state it replaced; with `read`, only returns the state.
.swap_seed <- function(seed, read = FALSE) {
  env <- globalenv()
  old <- if (exists(".Random.seed", envir = env, inherits = FALSE))
    get(".Random.seed", envir = env, inherits = FALSE)
  if (read) return(old)
  if (is.null(seed)) {
    if (!is.null(old)) rm(".Random.seed", envir = env)
  } else assign(".Random.seed", seed, envir = env)
  old
}

# The random number state, set up first if there is none yet (the state
# the first random number would have seeded from the clock).
.current_seed <- function() {
  seed <- .swap_seed(NULL, read = TRUE)
  if (is.null(seed)) {
    stats::runif(1L)
    seed <- .swap_seed(NULL, read = TRUE)
  }
  seed
}
