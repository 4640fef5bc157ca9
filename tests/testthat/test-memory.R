# Long forms and status views larger than the memory the process may use
# are refused, with their size and the selection to use, before they
# allocate; a selection gives exactly the rows of the whole form.

memory_case <- function(m = 30, k = 4, steps = 12, ...) {
  set.seed(5)
  simulate_population(matrix(rnorm(m * k, 0, 0.3), m, k), 0.5, threshold = 1, Ra = 0.3, Rb = 0.5,
                      Rc = 0.1, steps = steps,
                      Anc = matrix(seq(0, 1.5, length.out = steps), m, steps, byrow = TRUE) +
                        rnorm(m * steps, 0, 0.2),
                      record = cbind(c(1, 5, 7, 5), c(1, 2, 4, 4)), progress = FALSE, threads = 2L, ...)
}

test_that("a selection of individuals, repetitions and steps is those rows of the whole form, in the order asked", {
  s <- memory_case(keep_status = TRUE)
  pick <- function(d, i = NULL, r = NULL, t = NULL) {
    ok <- rep(TRUE, nrow(d))
    if (!is.null(i)) ok <- ok & d$individual %in% i
    if (!is.null(r)) ok <- ok & d$repetition %in% r
    if (!is.null(t)) ok <- ok & d$step %in% t
    d <- d[ok, , drop = FALSE]
    rownames(d) <- NULL
    d
  }
  ord <- function(d, by) {
    d <- d[do.call(order, d[by]), , drop = FALSE]
    rownames(d) <- NULL
    d
  }
  st <- as.data.frame(s, what = "status")
  # kept or derived from the switch steps, a part is the same
  for (x in list(s, memory_case())) {
    part <- as.data.frame(x, what = "status", individuals = c(7, 2), repetitions = c(3, 1), steps = c(10, 2, 5))
    expect_identical(nrow(part), 12L)
    expect_identical(part$individual[1:4], c(7L, 2L, 7L, 2L))  # in the order asked
    expect_identical(part$step[c(1, 5, 9)], c(10L, 2L, 5L))
    expect_identical(ord(part, c("step", "repetition", "individual")),
                     ord(pick(st, c(7, 2), c(3, 1), c(10, 2, 5)), c("step", "repetition", "individual")))
  }
  expect_identical(as.data.frame(s, what = "status", steps = 1:12), st)
  expect_identical(as.data.frame(s, repetitions = c(2, 3), steps = c(4, 12)),
                   pick(as.data.frame(s), r = 2:3, t = c(4, 12)))
  expect_identical(as.data.frame(s, what = "individuals", individuals = 1:3, repetitions = 4),
                   pick(as.data.frame(s, what = "individuals"), 1:3, 4))
  expect_identical(as.data.frame(s, what = "records", repetitions = 4, steps = 2:3),
                   pick(as.data.frame(s, what = "records"), r = 4, t = 2:3))
  expect_identical(nrow(as.data.frame(s, what = "records", individuals = 5)), 24L)
  cases <- list(
    list(list(what = "status", steps = 13), "'steps' must be whole numbers from 1 to 12"),
    list(list(what = "status", individuals = c(1, NA)), "'individuals' must be whole numbers from 1 to 30"),
    list(list(what = "counts", repetitions = 1.5), "'repetitions' must be whole numbers from 1 to 4"),
    list(list(what = "individuals", steps = 2),
         "'steps' does not apply to what = \"individuals\", which selects by individuals = and repetitions ="),
    list(list(what = "counts", individuals = 2),
         "'individuals' does not apply to what = \"counts\", which selects by repetitions = and steps ="))
  for (cas in cases)
    expect_error(do.call(as.data.frame, c(list(s), cas[[1]])), cas[[2]], fixed = TRUE, info = cas[[2]])
})

# A process whose address space is limited to 3 GB (a real limit, set with
# ulimit before R starts): 2,000 x 100 x 2,000 statuses would take 11.2 GB.
test_that("a view larger than the memory available is refused with its size and the selection to use", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(nzchar(Sys.getenv("MORVELAN_VALGRIND")) || nzchar(Sys.getenv("MORVELAN_SANITIZED")),
          "a limit on the address space does not suit a sanitized or instrumented R")
  dir <- tempfile("memory")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  res <- file.path(dir, "res.rds")
  out <- run_child(dir, pre = "ulimit -v 3000000", c(
    "set.seed(1); m <- 2000; k <- 100; steps <- 2000",
    "run <- function(...) simulate_population(matrix(rnorm(m * k, 0, 0.3), m, k), 0.5, threshold = 1,",
    "  Ra = 0.3, Rb = 0.5, Rc = 0.1, steps = steps, Anc = 0.9, threads = 2L, progress = FALSE, ...)",
    "err <- function(e) conditionMessage(e)",
    "s <- run()",
    "r <- list(avail = morvelan:::.mem_available(),",
    "  whole = tryCatch(as.data.frame(s, what = 'status'), error = err),",
    "  part = nrow(as.data.frame(s, what = 'status', repetitions = 1:2, steps = c(1, 1000, 2000))),",
    "  kept = tryCatch(run(keep_status = TRUE), error = err),",
    "  first = dim(s$status1))",
    sprintf("saveRDS(r, %s)", deparse(res))))
  expect_true(file.exists(res), info = paste(readLines(out), collapse = "\n"))
  r <- readRDS(res)
  expect_lt(r$avail, 3e9)
  expect_match(r$whole, paste0("^as.data.frame\\(what = \"status\"\\) would be 400,000,000 rows x 4 columns, ",
                               "11.2 GB to build, but [0-9.]+ [GM]B of memory is available: select fewer with ",
                               "individuals =, repetitions =, steps =$"))
  expect_identical(r$part, 12000L)
  # refused before the run, which would keep them all
  expect_match(r$kept, "^keep_status = TRUE would be 400,000,000 statuses, 4.8 GB to build, but .* keep fewer \\(keep_status = \"first\" or FALSE\\)")
  expect_identical(r$first, c(2000L, 2000L))
})
