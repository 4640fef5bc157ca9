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

# A sweep of 20 sets of 40 repetitions against one run of their 800
# repetitions (the same work): the sets side by side in one run, and set by
# set as before. Sparse weights of about 10 ties per individual.
local({
  m <- 1500L; k <- 40L; steps <- 50L; nsets <- 20L
  set.seed(32)
  xy <- matrix(runif(2 * m), m)
  W <- neighbour_weights(xy, radius = sqrt(10 / (pi * m)), p = 0.1, scale = 10)
  Ic <- rnorm(m, 0.5, 0.3)
  Anc <- matrix(rnorm(m * steps, 0.6, 0.3), m, steps)
  U0 <- matrix(rnorm(m * k, 0, 0.1), m, k)
  U0all <- matrix(U0, m, k * nsets)
  sets <- data.frame(threshold = seq(0.8, 1.2, length.out = nsets))
  for (th in unique(pmin(c(8L, 15L), cores))) {
    sweep <- function(one_pass) {
      assignInNamespace(".sweep_one_pass", one_pass, "morvelan")
      on.exit(assignInNamespace(".sweep_one_pass", TRUE, "morvelan"))
      simulate_sweep(sets, U0, Ic, W = W, Anc = Anc, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                     Rc = 0.1, steps = steps, threads = th, progress = FALSE, keep = FALSE)
    }
    one_run <- function()
      simulate_population(U0all, Ic, W = W, Anc = Anc, threshold = 1, Ra = c(0.3, 0.1),
                          Rb = c(0.5, 0.2), Rc = 0.1, steps = steps, threads = th,
                          progress = FALSE)
    agree <- identical(sweep(TRUE)$outcome, sweep(FALSE)$outcome)
    # measured in turn (a shared machine's load falls on both alike)
    tt <- paired_time(function() sweep(TRUE), one_run, rounds = 9L)
    t_pass <- tt[1L]
    t_one <- tt[2L]
    t_sets <- best_time(function() sweep(FALSE), 3L)
    add_row(sprintf("sweep of %d sets in one pass, m=%d k=%d T=%d, %d threads", nsets, m, k, steps, th),
            t_pass, sprintf("one run of k=%d", k * nsets), t_one, agree)
    add_row(sprintf("sweep of %d sets set by set, m=%d k=%d T=%d, %d threads", nsets, m, k, steps, th),
            t_sets, sprintf("one run of k=%d", k * nsets), t_one, agree)
  }
})
