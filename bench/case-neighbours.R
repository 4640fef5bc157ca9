# Weights of a large population straight from coordinates (one thread),
# against the dense path an R user has without them, dist() then the dense
# builder then sparse_weights(): it cannot hold 100,000 points (a dist object
# of 40 GB), so it is measured at 3000 points with as many ties per point
# and scaled by its m^2 cost. Then a whole run on those weights.
cores <- parallel::detectCores()
big <- 100000L; small <- 3000L; ties <- 30
radius <- function(m) sqrt(ties / (pi * m))   # about `ties` per point in the unit square
set.seed(31)
xy <- matrix(runif(2 * big), ncol = 2)
xs <- matrix(runif(2 * small), ncol = 2)
scaled <- (big / small)^2

# Spot check at full size: some columns against distances computed in R.
spot <- function(W, r, cols) all(vapply(cols, function(j) {
  dx <- xy[, 1] - xy[j, 1]; dy <- xy[, 2] - xy[j, 2]
  want <- setdiff(which(!(sqrt(dx * dx + dy * dy) > r)), j) - 1L
  identical(W[[1]][[j]], want)
}, TRUE))

r <- radius(big); rs <- radius(small)
set.seed(1); W <- neighbour_weights(xy, r, 0.3, 10)
set.seed(2); ws <- neighbour_weights(xs, rs, 0.3, 10)
set.seed(2); agree <- identical(ws, sparse_weights(goldenberg_weights(dist(xs), rs, 0.3, 10))) &&
  spot(W, r, as.integer(seq(1, big, length.out = 40)))
ours <- best_time(function() neighbour_weights(xy, r, 0.3, 10), 3L)
peer <- best_time(function() sparse_weights(goldenberg_weights(dist(xs), rs, 0.3, 10)), 3L)
add_row(sprintf("neighbour_weights m=%d, %.1f ties each, p = 0.3", big,
                length(W[[2]]) / big), ours,
        sprintf("dense path m=%d, x (m/%d)^2", small, small), peer * scaled, agree)

cut_dense <- function(x, rate, cutoff) {
  D <- as.matrix(dist(x)); V <- decay_weights(D, rate); V[D > cutoff] <- 0
  sparse_weights(V)
}
agree <- identical(decay_neighbour_weights(xs, 5, rs), cut_dense(xs, 5, rs))
ours <- best_time(function() decay_neighbour_weights(xy, 5, r), 3L)
peer <- best_time(function() cut_dense(xs, 5, rs), 3L)
add_row(sprintf("decay_neighbour_weights m=%d, cut-off %.4f", big, r), ours,
        sprintf("dense path m=%d, x (m/%d)^2", small, small), peer * scaled, agree)

# A run of 64 repetitions over 100 steps on those weights, on all cores,
# against the same run on one thread (its first 5 steps, times 20). Runs of
# many seconds: each timed once, without the batching of best_time().
k <- 64L; steps <- 100L; peer_steps <- 5L
set.seed(32)
U0 <- matrix(rnorm(big * k, 0, 0.1), big, k)
Ic <- rnorm(big, 0.5, 0.3)
run <- function(steps, threads)
  simulate_population(U0, Ic, W = W, G = 1, Anc = 1, threshold = 1,
                      Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = c(0.1, 0.05),
                      steps = steps, record = 1:3, threads = threads, progress = FALSE)
ours <- system.time(full <- run(steps, cores))[["elapsed"]]
peer <- system.time(one <- run(peer_steps, 1L))[["elapsed"]] * steps / peer_steps
first <- seq_len(peer_steps)
agree <- identical(full$counts[first, ], one$counts) &&
  identical(full$records$U[first, ], one$records$U) && sum(full$totals) > 0
add_row(sprintf("simulate_population m=%d k=%d T=%d, %d threads", big, k, steps, cores),
        ours, sprintf("1 thread (%d steps x %d)", peer_steps, steps / peer_steps), peer, agree)
rm(W, ws, U0, full, one)
invisible(gc())
