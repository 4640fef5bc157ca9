# A small fit shared by the tests of fits on workers, on Slurm and from a
# checkpoint: 300 individuals, 8 repetitions, 30 steps; the observed curve
# is one run at threshold 1 and G 0.9 with 1 % noise. fit(...) fits
# threshold and G from a start 20 % off, with `profile` profile points and
# the arguments given.
fit_case <- function(profile) {
  set.seed(24)
  m <- 300; k <- 8; steps <- 30
  fixed <- list(U0 = matrix(rnorm(m * k, 0, 0.1), m, k), Ic = rnorm(m, 0.5, 0.3),
                W = neighbour_weights(matrix(runif(2 * m), m), radius = 0.1, p = 0.1, scale = 15),
                Anc = matrix(rep(seq(0.3, 1.5, length.out = steps), each = m) + rnorm(m * steps, 0, 0.3), m, steps),
                Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.8)
  truth <- do.call(simulate_population, c(fixed, list(threshold = 1, G = 0.9, steps = steps, threads = 2L,
                                                      progress = FALSE)))
  observed <- rowMeans(apply(truth$counts, 2, cumsum)) / m + rnorm(steps, 0, 0.01)
  fit <- function(...) do.call(fit_population, c(list(observed, start = c(threshold = 1.2, G = 1.08),
                                                       lower = c(threshold = 0.5, G = 0.5),
                                                       upper = c(threshold = 1.5, G = 1.5),
                                                       maxeval = 40L, profile = profile, ...), fixed))
  list(fixed = fixed, observed = observed, fit = fit)
}
