
# Anchors given per repetition (an m x k x steps array) are read where they
# are. Anchors shared by the repetitions, or a single value, are laid out per
# repetition for a batch of steps at a time, in a buffer of about this many
# doubles, so that memory stays flat however long the run.
.anchor_buffer_doubles <- 2^20

# A dense matrix with fewer than this share of non-zero cells runs in the
# list sparse form (the benchmark: a stored weight costs about six times a
# dense cell, so the sparse step wins below about 15 %).
.sparse_share <- 0.1

simulate_population <- function(U0, Ic, W = NULL, G = 1, Anc = 0,
                                threshold, Ra, Rb, Rc, steps, S0 = 1L,
                                k = NULL, record = integer(0),
                                threads = default_threads(),
                                check_na = FALSE, sparse = TRUE,
                                progress = interactive(), cl = NULL) {
  p <- .prepare(U0 = U0, Ic = Ic, W = W, G = G, Anc = Anc,
                threshold = threshold, Ra = Ra, Rb = Rb, Rc = Rc,
                steps = steps, S0 = S0, k = k, record = record,
                threads = threads, check_na = check_na, sparse = sparse,
                progress = progress, cl = cl)
  res <- if (is.null(cl)) do.call(.run_block, p$block) else .run_cluster(p, cl, missing(threads))
  res$m <- p$m
  res$k <- p$k
  res$steps <- p$steps
  res$threshold <- p$block$thr
  res$weights <- p$form
  res$switched0 <- colSums(matrix(p$block$S, p$m, p$k) == 0L)
  res$call <- match.call()
  structure(res, class = "morvelan_sim")
}

# Threads a run takes by default. The same policy as the library's regions
# (kl_threads() in src/kleinkram/threads.cc): the processors this process may
# run on, never more than OMP_THREAD_LIMIT or OMP_NUM_THREADS allow (read as
# the OpenMP runtime reads them: a value it would refuse is ignored), and one
# thread in a process forked after the package was loaded.
default_threads <- function() {
  if (!identical(Sys.getpid(), .state$pid)) return(1L)
  n <- .processors()
  for (v in c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")) {
    lim <- .omp_count(Sys.getenv(v), list = v == "OMP_NUM_THREADS")
    if (!is.na(lim)) n <- min(n, lim)
  }
  as.integer(n)
}

# A positive count as the OpenMP runtime accepts it: digits with an optional
# sign and blanks around, for OMP_NUM_THREADS a comma list of such counts
# (the first one applies to the outermost region). NA when it would refuse it.
.omp_count <- function(x, list = FALSE) {
  one <- "[[:space:]]*[+]?[0-9]+[[:space:]]*"
  re <- if (list) sprintf("^%s(,%s)*$", one, one) else sprintf("^%s$", one)
  if (!grepl(re, x)) return(NA_real_)
  v <- as.numeric(strsplit(x, ",", fixed = TRUE)[[1]])
  if (any(v < 1)) NA_real_ else v[1]
}

# The processors R's parallel package detects, within the CPUs this process
# may run on (a taskset or a cgroup's cpuset), as the OpenMP runtime counts.
.processors <- function() {
  n <- parallel::detectCores(logical = TRUE)
  if (is.na(n) || n < 1L) n <- 1L
  allowed <- .allowed_cpus()
  if (!is.na(allowed) && allowed >= 1L) n <- min(n, allowed)
  n
}

.allowed_cpus <- function(status = "/proc/self/status") {
  if (!file.exists(status)) return(NA_integer_)
  line <- grep("^Cpus_allowed_list:", readLines(status, warn = FALSE), value = TRUE)
  if (length(line) != 1L) return(NA_integer_)
  ranges <- strsplit(strsplit(trimws(sub("^[^:]*:", "", line)), ",")[[1]], "-")
  n <- sum(vapply(ranges, function(r) {
    r <- suppressWarnings(as.integer(r))
    if (anyNA(r) || !length(r)) NA_integer_ else if (length(r) == 1L) 1L else r[2] - r[1] + 1L
  }, 0L))
  if (is.na(n)) NA_integer_ else n
}

.bad <- function(arg, ...) stop(sprintf("'%s' %s", arg, sprintf(...)), call. = FALSE)

.is_num <- function(x) (is.numeric(x) || is.logical(x)) && !is.object(x)

.flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    .bad(arg, "must be TRUE or FALSE")
  x
}

.count <- function(x, arg, min = 1L) {
  if (!.is_num(x) || length(x) != 1L || is.na(x) || x != round(x) ||
      x < min || x > .Machine$integer.max)
    .bad(arg, "must be a whole number of at least %d", min)
  as.integer(x)
}

# A new double vector of length n holding x recycled: the step writes into
# it, and it must never share storage with a vector of the caller's.
.fresh_double <- function(x, n) {
  v <- numeric(n)
  if (n > 0L) v[] <- as.double(x)
  v
}

# Levels per individual and repetition: a vector of m recycled over the
# repetitions, m * k values, an m x k matrix or (where allowed) one value.
.per_indiv <- function(x, arg, m, k, scalar_ok = TRUE) {
  if (!.is_num(x)) .bad(arg, "must be numeric")
  n <- m * k
  ok <- if (is.matrix(x)) identical(dim(x), c(m, k)) else
    length(x) == m || length(x) == n || (scalar_ok && length(x) == 1L)
  if (!ok)
    .bad(arg, "must have one value per individual (%d), one per individual and repetition (%d x %d)%s; it has %s",
         m, m, k, if (scalar_ok) " or a single value" else "",
         if (is.matrix(x)) paste(dim(x), collapse = " x ") else paste(length(x), "values"))
  x
}

.rate_pair <- function(x, arg) {
  if (!.is_num(x) || !(length(x) %in% 1:2) || anyNA(x))
    .bad(arg, "must be one or two rates (for a positive and for any other difference), without NA")
  rep_len(as.double(x), 2L)
}

# The weights as the step takes them; returns list(W = , form = ).
.weights <- function(W, m, sparse) {
  if (is.null(W) || length(W) == 0L) return(list(W = numeric(0), form = "none"))
  if (inherits(W, "Matrix")) {
    if (!requireNamespace("Matrix", quietly = TRUE))
      .bad("W", "is a Matrix object, but the Matrix package is not available")
    if (!identical(dim(W), c(m, m))) .bad("W", "must be an m x m = %d x %d matrix", m, m)
    W <- methods::as(methods::as(methods::as(W, "CsparseMatrix"), "generalMatrix"), "dMatrix")
    cols <- factor(rep.int(seq_len(m), diff(W@p)), levels = seq_len(m))
    idx <- unname(split(W@i, cols))
    return(list(W = list(idx, as.double(W@x)), form = "list sparse (from Matrix)"))
  }
  if (is.matrix(W)) {
    if (!.is_num(W)) .bad("W", "must be a numeric matrix")
    if (!identical(dim(W), c(m, m))) .bad("W", "must be an m x m = %d x %d matrix, not %d x %d",
                                          m, m, nrow(W), ncol(W))
    storage.mode(W) <- "double"
    if (isTRUE(sparse) && m > 0L) {
      cnt <- .Call(isSparse, W, .sparse_share * m * m)
      if (is.integer(cnt)) return(list(W = .Call(filled, W, cnt), form = "list sparse (converted)"))
      if (isTRUE(cnt))
        return(list(W = list(rep(list(integer(0)), m), numeric(0)), form = "list sparse (converted)"))
    }
    return(list(W = W, form = "dense"))
  }
  if (!is.list(W) || length(W) != 2L)
    .bad("W", "must be NULL, an m x m matrix, a sparse Matrix, or a list of an index part and a weight vector")
  idx <- W[[1]]
  val <- W[[2]]
  if (!.is_num(val)) .bad("W", "has a weight vector (element 2) that is not numeric")
  val <- as.double(val)
  inrange <- function(r) length(r) == 0L || (!anyNA(r) && min(r) >= 0 && max(r) <= m - 1 && all(r == round(r)))
  if (is.matrix(idx)) {
    if (!.is_num(idx)) .bad("W", "has an index matrix (element 1) that is not numeric")
    e <- nrow(idx)
    if (ncol(idx) != m) .bad("W", "has an index matrix with %d columns; it needs m = %d", ncol(idx), m)
    if (length(val) != e * m) .bad("W", "has %d weights; the index matrix asks for %d", length(val), e * m)
    if (!inrange(idx)) .bad("W", "has row numbers outside 0 ... m - 1 = %d", m - 1L)
    storage.mode(idx) <- "integer"
    return(list(W = list(idx, val), form = "fixed-count sparse"))
  }
  if (!is.list(idx) || length(idx) != m)
    .bad("W", "needs a list of m = %d index vectors as element 1", m)
  if (!all(vapply(idx, function(r) .is_num(r) || is.null(r), TRUE)))
    .bad("W", "has index vectors that are not numeric")
  idx <- lapply(idx, as.integer)
  if (!inrange(unlist(idx))) .bad("W", "has row numbers outside 0 ... m - 1 = %d", m - 1L)
  if (sum(lengths(idx)) != length(val))
    .bad("W", "has %d weights for %d row numbers", length(val), sum(lengths(idx)))
  list(W = list(idx, val), form = "list sparse")
}

# Checks every argument and gathers what a block of repetitions needs.
.prepare <- function(U0, Ic, W, G, Anc, threshold, Ra, Rb, Rc, steps, S0, k,
                     record, threads, check_na, sparse, progress, cl) {
  if (!.is_num(U0) || length(U0) == 0L) .bad("U0", "must be a numeric vector or matrix of starting levels")
  if (is.matrix(U0)) {
    m <- nrow(U0)
    kk <- ncol(U0)
    if (!is.null(k) && !identical(as.integer(k), kk))
      .bad("k", "is %s, but 'U0' has %d columns (repetitions)", format(k), kk)
  } else {
    m <- length(U0)
    kk <- if (!is.null(k)) .count(k, "k") else if (is.matrix(Ic)) ncol(Ic) else
      if (is.matrix(S0)) ncol(S0) else if (length(dim(Anc)) == 3L) dim(Anc)[2] else 1L
  }
  k <- as.integer(kk)
  if (k < 1L) .bad("U0", "must have at least one repetition")
  if (m * k > .Machine$integer.max) .bad("U0", "has more than 2^31 - 1 levels in all")
  n <- m * k
  .per_indiv(U0, "U0", m, k, scalar_ok = FALSE)
  .per_indiv(Ic, "Ic", m, k)
  if (n > 0L && isTRUE(as.double(Ic)[1] == -1))
    .bad("Ic", "may not begin with -1 (the step refuses an own level of -1 for the first individual)")
  if (!.is_num(G) || length(G) != 1L) .bad("G", "must be a single number")
  if (!.is_num(threshold) || length(threshold) != 1L) .bad("threshold", "must be a single number")
  steps <- .count(steps, "steps")
  if (!.is_num(Anc)) .bad("Anc", "must be numeric")
  d <- dim(Anc)
  anc_form <- if (length(Anc) == 1L && is.null(d)) "scalar" else
    if (length(d) == 2L && identical(d, c(m, steps))) "shared" else
      if (length(d) == 3L && identical(d, c(m, k, steps))) "array" else
        .bad("Anc", "must be a single value, an m x steps = %d x %d matrix or an m x k x steps = %d x %d x %d array",
             m, steps, m, k, steps)
  if (!.is_num(S0)) .bad("S0", "must be 1 (active) or 0 (switched) per individual")
  .per_indiv(S0, "S0", m, k)
  if (anyNA(S0)) .bad("S0", "may not contain NA")
  if (is.matrix(record)) {
    if (ncol(record) != 2L) .bad("record", "as a matrix needs two columns: individual and repetition")
    ind <- record[, 1]
    rep_ <- record[, 2]
  } else {
    ind <- record
    rep_ <- rep(1L, length(record))
  }
  if (length(ind) && (!.is_num(ind) || anyNA(ind) || any(ind < 1 | ind > m) ||
                      any(rep_ < 1 | rep_ > k) || any(ind != round(ind))))
    .bad("record", "must name individuals in 1 ... %d (and repetitions in 1 ... %d)", m, k)
  threads <- .count(threads, "threads")
  check_na <- .flag(check_na, "check_na")
  sparse <- .flag(sparse, "sparse")
  progress <- .flag(progress, "progress")
  if (!is.null(cl) && !inherits(cl, "cluster"))
    .bad("cl", "must be NULL or a cluster of the parallel package")
  w <- .weights(W, m, sparse)
  S <- matrix(0L, m, k)
  if (n > 0L) S[] <- as.integer(S0)
  list(m = m, k = k, steps = steps, form = w$form,
       block = list(m = m, k = k, U = U0, Ic = Ic, W = w$W, G = as.double(G),
                    Anc = Anc, anc_form = anc_form, thr = as.double(threshold),
                    Ra = .rate_pair(Ra, "Ra"), Rb = .rate_pair(Rb, "Rb"),
                    Rc = .rate_pair(Rc, "Rc"), steps = steps, S = S,
                    ind = as.integer(ind), rep = as.integer(rep_),
                    threads = threads, check_na = check_na,
                    progress = progress))
}

# Runs all steps of one block of repetitions in this process.
.run_block <- function(m, k, U, Ic, W, G, Anc, anc_form, thr, Ra, Rb, Rc,
                       steps, S, ind, rep, threads, check_na, progress) {
  n <- m * k
  L <- length(ind)
  batch <- if (anc_form == "array") steps else
    as.integer(max(1, min(steps, floor(.anchor_buffer_doubles / max(n, 1)))))
  Nt <- batch + 1L
  U <- .fresh_double(U, n)
  Ic <- .fresh_double(Ic, n)
  S <- matrix(as.integer(S), m, k)
  Nb <- numeric(n)
  V <- numeric(n)
  Cnt <- matrix(0L, Nt, k)
  Tot <- integer(k)
  Rec <- as.integer((rep - 1L) * m + (ind - 1L))
  RecU0 <- matrix(0, Nt, L); RecU <- matrix(0, Nt, L); RecIc <- matrix(0, Nt, L)
  RecNb <- matrix(0, Nt, L); RecAnc <- matrix(0, Nt, L); RecAncSum <- matrix(0, Nt, L)
  RecS <- matrix(0L, Nt, m)
  buf <- switch(anc_form,
                array = if (is.double(Anc)) Anc else as.double(Anc),  # read only
                scalar = rep.int(as.double(Anc), batch * n),
                NULL)
  counts <- matrix(0L, steps, k)
  out <- lapply(1:6, function(i) matrix(0, steps, L))
  status1 <- matrix(0L, steps, m)
  threads <- as.integer(threads)
  pb <- if (progress) utils::txtProgressBar(min = 0, max = steps, style = 3) else NULL
  if (!is.null(pb)) on.exit(close(pb))
  for (t0 in seq(0L, steps - 1L, by = batch)) {
    len <- min(batch, steps - t0)
    if (anc_form == "shared")  # step s of the batch: k copies of column t0 + s
      buf <- as.double(Anc[, rep(t0 + seq_len(len), each = k)])
    for (t in seq_len(len)) {
      .Call(morvelan, U, Ic, W, Nb, G, buf, t, thr, S, Ra, Rb, Rc, V,
            check_na, Cnt, Nt, Tot, Rec, RecU0, RecU, RecIc, RecNb, RecAnc,
            RecAncSum, RecS, threads)
      if (!is.null(pb)) utils::setTxtProgressBar(pb, t0 + t)
    }
    rows <- seq_len(len) + 1L
    dst <- t0 + seq_len(len)
    counts[dst, ] <- Cnt[rows, , drop = FALSE]
    status1[dst, ] <- RecS[rows, , drop = FALSE]
    if (L > 0L) {
      src <- list(RecU0, RecU, RecIc, RecNb, RecAnc, RecAncSum)
      for (i in 1:6) out[[i]][dst, ] <- src[[i]][rows, , drop = FALSE]
      RecAncSum[1L, ] <- RecAncSum[len + 1L, ]
    }
  }
  names(out) <- c("U0", "U", "Ic", "Nb", "Anc", "AncSum")
  list(counts = counts, totals = Tot + 0L,
       records = c(list(individual = ind, repetition = rep), out),
       status1 = if (k >= 1L) status1 else NULL,
       U = matrix(U, m, k), S = matrix(S, m, k))
}

# The repetitions split into contiguous blocks, one per worker (the static
# block split), run there and joined in repetition order.
.run_cluster <- function(p, cl, default_thr) {
  b <- p$block
  nw <- length(cl)
  k <- p$k
  q <- k %/% nw
  r <- k %% nw
  size <- c(rep(q + 1L, r), rep(q, nw - r))
  size <- size[size > 0L]
  first <- cumsum(c(0L, size))[seq_along(size)]
  hosts <- unlist(parallel::clusterCall(cl[seq_along(size)], function(libs) {
    .libPaths(unique(c(libs, .libPaths())))
    loadNamespace("morvelan")
    Sys.info()[["nodename"]]
  }, .libPaths()))
  per_host <- as.vector(table(hosts)[hosts])
  m <- p$m
  jobs <- lapply(seq_along(size), function(w) {
    cols <- first[w] + seq_len(size[w])
    pick <- function(x) {
      if (is.matrix(x) && ncol(x) == k) return(x[, cols, drop = FALSE])
      if (length(x) == m * k && m * k != m) return(matrix(x, m, k)[, cols, drop = FALSE])
      x
    }
    a <- b
    a$k <- size[w]
    a$U <- pick(b$U)
    a$Ic <- pick(b$Ic)
    a$S <- b$S[, cols, drop = FALSE]
    if (b$anc_form == "array") a$Anc <- b$Anc[, cols, , drop = FALSE]
    mine <- b$rep %in% cols
    a$ind <- b$ind[mine]
    a$rep <- b$rep[mine] - first[w]
    a$progress <- FALSE
    list(args = a, per_host = per_host[w], default_thr = default_thr)
  })
  res <- parallel::clusterApply(cl[seq_along(size)], jobs, function(job) {
    a <- job$args
    if (job$default_thr)
      a$threads <- max(1L, default_threads() %/% job$per_host)
    do.call(.run_block, a)
  })
  L <- length(b$ind)
  records <- c(list(individual = b$ind, repetition = b$rep),
               lapply(stats::setNames(nm = c("U0", "U", "Ic", "Nb", "Anc", "AncSum")),
                      function(f) matrix(0, p$steps, L)))
  for (w in seq_along(res)) {
    mine <- which(b$rep %in% (first[w] + seq_len(size[w])))
    for (f in c("U0", "U", "Ic", "Nb", "Anc", "AncSum"))
      records[[f]][, mine] <- res[[w]]$records[[f]]
  }
  list(counts = do.call(cbind, lapply(res, `[[`, "counts")),
       totals = unlist(lapply(res, `[[`, "totals")),
       records = records, status1 = res[[1]]$status1,
       U = do.call(cbind, lapply(res, `[[`, "U")),
       S = do.call(cbind, lapply(res, `[[`, "S")))
}
