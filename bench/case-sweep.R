# A sweep of 12 parameter sets against the loop of separate
# simulate_population() calls an R user would write, each call handed the
# dense weights of the builder (and so checking and converting them anew).
# Both run on all cores; a second row runs the sets side by side on three
# workers of a few threads each, for sets of few repetitions (the cluster
# is started beforehand, as a user would keep one for a study).
cores <- parallel::detectCores()
m <- 2000L; steps <- 30L
set.seed(31)
xy <- matrix(runif(2 * m), m)
W <- goldenberg_weights(dist(xy), radius = 0.07, p = 0.1, scale = 30)
Ic <- rnorm(m, 0.5, 0.3)
sets <- expand.grid(threshold = c(0.8, 0.9, 1, 1.1), G = c(0.9, 1, 1.1))

sweep_vs_loop <- function(k, cl = NULL) {
  U0 <- matrix(rnorm(m * k, 0, 0.1), m, k)
  Anc <- matrix(rnorm(m * steps, 0.6, 0.3), m, steps)
  ours <- function()
    simulate_sweep(sets, U0, Ic, W = W, Anc = Anc, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                   Rc = 0.1, steps = steps, progress = FALSE, cl = cl)
  loop <- function()
    lapply(seq_len(nrow(sets)), function(i)
      simulate_population(U0, Ic, W = W, G = sets$G[i], Anc = Anc,
                          threshold = sets$threshold[i], Ra = c(0.3, 0.1),
                          Rb = c(0.5, 0.2), Rc = 0.1, steps = steps, progress = FALSE))
  sw <- ours()
  lp <- loop()
  agree <- all(vapply(seq_along(lp), function(i)
    identical(sw$runs[[i]]$counts, lp[[i]]$counts) && identical(sw$runs[[i]]$U, lp[[i]]$U), TRUE))
  list(ours = best_time(ours, 3L), loop = best_time(loop, 3L), agree = agree)
}

r <- sweep_vs_loop(32L)
add_row(sprintf("sweep of 12 sets, m=%d k=32 T=%d, %d threads", m, steps, cores),
        r$ours, "loop of simulate_population()", r$loop, r$agree)

cl <- parallel::makePSOCKcluster(3L)
r <- tryCatch(sweep_vs_loop(6L, cl), finally = parallel::stopCluster(cl))
add_row(sprintf("sweep of 12 sets, m=%d k=6 T=%d, 3 workers", m, steps),
        r$ours, sprintf("loop, %d threads", cores), r$loop, r$agree)
