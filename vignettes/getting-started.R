## ----setup, include = FALSE---------------------------------------------------
knitr::opts_chunk$set(comment = "#>", fig.width = 7, fig.height = 4.5)

## -----------------------------------------------------------------------------
library(morvelan)
set.seed(2024)

## -----------------------------------------------------------------------------
m <- 200
xy <- matrix(runif(2 * m), m, dimnames = list(NULL, c("x", "y")))
W <- goldenberg_weights(dist(xy), radius = 0.1, p = 0.1, scale = 20)
c(neighbours = mean(colSums(W != 0)), negative = mean(W[W != 0] < 0))

## -----------------------------------------------------------------------------
k <- 40; steps <- 30
U0 <- matrix(rnorm(m * k, 0, 0.1), m, k)
Anc <- array(rep(seq(0, 1, length.out = steps), each = m * k) +
               rnorm(m * k * steps, 0, 0.25), c(m, k, steps))
Ic <- rnorm(m, 0.5, 0.3)                   # own levels, the same in every repetition
sim <- simulate_population(U0 = U0, Ic = Ic, W = W, Anc = Anc,
                           threshold = 1, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                           Rc = c(0.1, 0.05), steps = steps, record = 1:3,
                           threads = 2, progress = FALSE)
sim

## ----fig.alt = "Share switched over time"-------------------------------------
plot(sim)

## -----------------------------------------------------------------------------
summary(sim)

## -----------------------------------------------------------------------------
head(as.data.frame(sim))

## -----------------------------------------------------------------------------
round(sim$records$U[, 1], 3)

## -----------------------------------------------------------------------------
L <- sparse_weights(W)
c(cells = m * m, stored = length(L[[2]]))
str(L[[1]][1:3])

## -----------------------------------------------------------------------------
dense <- simulate_population(U0 = U0, Ic = Ic, W = W, Anc = Anc,
                             threshold = 1, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                             Rc = c(0.1, 0.05), steps = steps, sparse = FALSE,
                             threads = 2, progress = FALSE)
fromlist <- simulate_population(U0 = U0, Ic = Ic, W = L, Anc = Anc,
                                threshold = 1, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                                Rc = c(0.1, 0.05), steps = steps,
                                threads = 2, progress = FALSE)
c(dense$weights, fromlist$weights)
max(abs(dense$U - fromlist$U))
identical(dense$counts, fromlist$counts)

## -----------------------------------------------------------------------------
cl <- parallel::makePSOCKcluster(2)
sim2 <- simulate_population(U0 = U0, Ic = Ic, W = W, Anc = Anc,
                            threshold = 1, Ra = c(0.3, 0.1), Rb = c(0.5, 0.2),
                            Rc = c(0.1, 0.05), steps = steps, record = 1:3,
                            cl = cl, threads = 1, progress = FALSE)
parallel::stopCluster(cl)
sim2$params$workers
identical(sim2$counts, sim$counts) && identical(sim2$U, sim$U)

## -----------------------------------------------------------------------------
U0bad <- U0
U0bad[7, 3] <- NA
try(simulate_population(U0 = U0bad, Ic = 0.5, W = W, Anc = Anc, threshold = 1,
                        Ra = 0.3, Rb = 0.5, Rc = 0.1, steps = steps, progress = FALSE))

