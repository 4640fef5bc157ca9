# The coverage study of the intervals of fit_population(): many observed
# curves, each one history of a population at known parameters (one
# repetition with its own starting levels and anchor noise, plus 1 % noise
# of measurement), each fitted on random inputs of its own (40
# repetitions) from a start 25 % off, and its confint() (40 histories at
# the estimate fitted again, the profiles cut where those calibrate; and
# the normal intervals of the same resampling). Per fitted parameter: the
# share of intervals that hold the truth, their median width against the width the spread of
# the estimates calls for (2 * qnorm(0.975) * sd of the estimates), and
# the time of confint() against that of the fit.
#
#   Rscript bench/coverage-fit.R [replicates] [threads] [fit Rb1 too: 0/1] [redraw: 0/1]
# The table goes to stdout; a line per replicate to stderr.
suppressPackageStartupMessages(library(morvelan))
args <- commandArgs(TRUE)
R <- if (length(args) >= 1L) as.integer(args[1L]) else 30L
thr <- if (length(args) >= 2L) as.integer(args[2L]) else 4L
with_rb1 <- length(args) >= 3L && args[3L] == "1"
redraw <- length(args) >= 4L && args[4L] == "1"
m <- 2000L; k <- 40L; steps <- 60L
truth <- c(threshold = 1, G = 0.9, Rb1 = 0.5)
set.seed(2024)
xy <- matrix(runif(2 * m), m)
W <- neighbour_weights(xy, radius = 0.05, p = 0.1, scale = 15)
Ic <- rnorm(m, 0.5, 0.3)
level <- seq(0.3, 1.5, length.out = steps)
anchors <- function(k) array(rep(level, each = m * k) + rnorm(m * k * steps, 0, 0.3), c(m, k, steps))
history <- function() {
  r <- simulate_population(matrix(rnorm(m, 0, 0.1), m, 1), Ic, W = W, G = truth[["G"]], Anc = anchors(1),
                           threshold = truth[["threshold"]], Ra = c(0.3, 0.1), Rb = c(truth[["Rb1"]], 0.2),
                           Rc = 0.8, steps = steps, threads = thr, progress = FALSE)
  cumsum(r$counts[, 1L]) / m + r$switched0 / m + rnorm(steps, 0, 0.01)
}
par <- if (with_rb1) c("threshold", "G", "Rb1") else c("threshold", "G")
rows <- list()
for (i in seq_len(R)) {
  obs <- history()
  fixed <- list(U0 = matrix(rnorm(m * k, 0, 0.1), m, k), Ic = Ic, W = W, Anc = anchors(k),
                Ra = c(0.3, 0.1), Rb = c(0.5, 0.2), Rc = 0.8)
  if (!with_rb1) fixed$Rb <- c(truth[["Rb1"]], 0.2)
  start <- truth[par] * 1.25
  lower <- c(threshold = 0.5, G = 0.4, Rb1 = 0.1)[par]
  upper <- c(threshold = 1.5, G = 1.5, Rb1 = 0.9)[par]
  t_fit <- system.time(f <- do.call(fit_population, c(list(obs, start = start, lower = lower, upper = upper,
                                                           threads = thr), fixed)))[["elapsed"]]
  # the default intervals (profiles cut where the fits again calibrate),
  # then the normal ones of the same resampling (kept with the fit)
  t_ci <- system.time(ci <- confint(f, redraw = redraw))[["elapsed"]]
  t_walk <- t_ci - f$model$boot$seconds
  cin <- confint(f, redraw = redraw, method = "normal")
  rg <- f$ranges
  rows[[i]] <- data.frame(rep = i, parameter = par, estimate = unname(coef(f)[par]),
                          lower = ci[par, 1L], upper = ci[par, 2L],
                          normal_lower = cin[par, 1L], normal_upper = cin[par, 2L], t_walk = t_walk,
                          at_bound = ci[par, 1L] <= lower[par] | ci[par, 2L] >= upper[par],
                          range_lower = rg$lower, range_upper = rg$upper, t_fit = t_fit, t_ci = t_ci,
                          flagged = par %in% f$identifiability$parameter)
  message(sprintf("replicate %d: %s; fit %.2f s, confint %.1f s (profiles %.1f s)", i,
                  paste(sprintf("%s %.4f [%.4f, %.4f] normal [%.4f, %.4f]", par, coef(f)[par], ci[par, 1L], ci[par, 2L],
                                cin[par, 1L], cin[par, 2L]), collapse = ", "),
                  t_fit, t_ci, t_walk))
}
d <- do.call(rbind, rows)
tab <- do.call(rbind, lapply(par, function(p) {
  x <- d[d$parameter == p, ]
  need <- 2 * qnorm(0.975) * sd(x$estimate)
  data.frame(parameter = p, truth = truth[[p]], mean_estimate = mean(x$estimate), sd_estimate = sd(x$estimate),
             coverage = mean(x$lower <= truth[[p]] & truth[[p]] <= x$upper),
             width_ratio = median(x$upper - x$lower) / need,
             at_bound = mean(x$at_bound),
             normal_coverage = mean(x$normal_lower <= truth[[p]] & truth[[p]] <= x$normal_upper),
             normal_width_ratio = median(x$normal_upper - x$normal_lower) / need,
             range_coverage = mean(x$range_lower <= truth[[p]] & truth[[p]] <= x$range_upper),
             range_width_ratio = median(x$range_upper - x$range_lower) / need,
             flagged = mean(x$flagged))
}))
cat(sprintf("coverage study: %d replicates, m = %d, k = %d, %d steps, threads %d; fit %.2f s, confint %.1f s (of which profiles %.1f s; medians; %.1fx the fit, range %.1f-%.1f); total %.0f s\n",
            R, m, k, steps, thr, median(d$t_fit), median(d$t_ci), median(d$t_walk), median(d$t_ci / d$t_fit),
            min(d$t_ci / d$t_fit), max(d$t_ci / d$t_fit),
            sum(d$t_fit[!duplicated(d$rep)] + d$t_ci[!duplicated(d$rep)])))
print(tab, digits = 3, row.names = FALSE)
