# The main job: a few hundred individuals on a random spatial layout, weights
# from their distances, dozens of repetitions, tens of steps; prints a
# summary and writes the plot as a PNG file.
library(morvelan)
set.seed(42)
m <- 400; k <- 48; steps <- 40
xy <- matrix(runif(2 * m), m, dimnames = list(NULL, c("x", "y")))
W <- goldenberg_weights(dist(xy), radius = 0.08, p = 0.1, scale = 25)
cat(sprintf("%d individuals, on average %.1f neighbours each (%.0f %% of ties negative)\n",
            m, mean(colSums(W != 0)), 100 * mean(W[W != 0] < 0)))
# anchor levels rise over time, at a pace of each repetition's own, with
# individual noise
pace <- runif(k, 0.6, 1.4)
Anc <- array(rep(seq(0, 1.2, length.out = steps), each = m * k) *
               rep(rep(pace, each = m), steps) + rnorm(m * k * steps, 0, 0.25),
             c(m, k, steps))
sim <- simulate_population(U0 = matrix(rnorm(m * k, 0, 0.1), m, k),
                           Ic = rnorm(m, 0.5, 0.3), W = W, Anc = Anc,
                           threshold = 1, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                           Rc = c(0.1, 0.05), steps = steps, record = 1:3)
print(sim)
print(summary(sim))
out <- Sys.getenv("MORVELAN_DEMO_PNG", "morvelan-demo.png")
png(out, width = 900, height = 600, res = 110)
plot(sim)
invisible(dev.off())
cat(sprintf("\nplot written to %s\n", normalizePath(out)))
