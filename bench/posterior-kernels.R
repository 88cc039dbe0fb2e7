# The posterior kernels at long seasons, the build before a change against
# the build after it: per draw, the marginal likelihood with scores only
# (marginal_likelihood_rb(posterior = FALSE): P = Q0 + XtX, its Cholesky
# factor and the solves), with the posterior (also the triangular inverse of
# the factor, the posterior means and the p x p factors written out), and the
# final-state posterior of every draw (final_states_posterior_rb: the
# triangular product Rn %*% final_coef), at p = 14, 54, 170 and 338 (trend +
# season of period p - 2 on a series of 1000, 32 draws). Each build runs in
# its own child process, the two taking turns over the rounds; each figure is
# the fastest of the rounds of the fastest of 9 timings (processor seconds of
# the one thread). GFLOP/s count the flops the kernels carry out: p^3 / 3 for
# the factor and as many for the inverse (one multiply and one subtract or
# add per term), p^3 for the triangular product; against the core's peak
# measured by 16 independent fused multiply-adds on 8 doubles (AVX-512).
# Also checks that the two builds' results are identical.
# Run pinned: taskset -c 13 Rscript bench/posterior-kernels.R BEFORE_LIBRARY [ROUNDS]
# The section of bench/results/kernels.md headed "## Posterior kernels at
# long seasons" is replaced by this run's table.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/posterior-kernels.R BEFORE_LIBRARY [ROUNDS]")
before_library <- normalizePath(args[[1]])
rounds <- if (length(args) >= 2L) as.integer(args[[2]]) else 3L
after_library <- dirname(find.package("Quorvial"))

child <- '
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(Quorvial, lib.loc = args[[1]]))
ns <- asNamespace("Quorvial")
set.seed(7)
n <- 1000
y <- 10 + cumsum(rnorm(n))
draws <- 32
cpu <- function(f, reps) {
  min(replicate(9, {
    used <- system.time(for (i in seq_len(reps)) f())
    used[["user.self"]] + used[["sys.self"]]
  })) / reps / draws
}
rows <- lapply(c(14, 54, 170, 338), function(p) {
  m <- p - 2
  params <- cbind(runif(draws, 0.05, 0.5), runif(draws, 0.01, 0.2), runif(draws, 0.01, 0.3))
  d <- ns$build_design_and_c_batch(y, TRUE, TRUE, FALSE, m, params, TRUE)
  prior_mean <- rep(0, p)
  prior_cov <- diag(10, p)
  reps <- max(2, ceiling(3e7 / p^3))
  score <- function(posterior) {
    ns$marginal_likelihood_rb(d$XtX, d$Xty, d$yty, prior_mean, prior_cov, 1, 1, n, posterior)
  }
  post <- score(TRUE)
  final <- function() ns$final_states_posterior_rb(d$final_coef, d$final_const, post$mu_n,
                                                   post$Rn, seq_len(draws))
  list(p = p, seconds = c(scores = cpu(function() score(FALSE), reps),
                          posterior = cpu(function() score(TRUE), reps),
                          final = cpu(final, reps)),
       results = list(post, final()))
})
saveRDS(rows, args[[2]])
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
rscript <- file.path(R.home("bin"), "Rscript")
measure <- function(library) {
  out <- tempfile(fileext = ".rds")
  status <- system2(rscript, c(shQuote(script), shQuote(library), shQuote(out)))
  if (status != 0) stop("the child for ", library, " failed")
  readRDS(out)
}
builds <- c(before = before_library, after = after_library)
runs <- lapply(seq_len(rounds), function(round) lapply(builds, measure))
fastest <- function(build) {
  seconds <- lapply(runs, function(run) do.call(rbind, lapply(run[[build]], `[[`, "seconds")))
  Reduce(pmin, seconds)
}
before <- fastest("before")
after <- fastest("after")
sizes <- vapply(runs[[1]]$after, `[[`, 0, "p")
identical_results <- all(mapply(function(a, b) identical(a$results, b$results),
                                runs[[1]]$before, runs[[1]]$after))

fma_loop <- Rcpp::cppFunction(plugins = "cpp14", includes = '
#include <cstdint>
typedef double v8 __attribute__((vector_size(64)));
__attribute__((target("avx512f,fma"))) static double fma_rounds(std::int64_t rounds) {
  v8 acc[16], mul, add;
  for (int l = 0; l < 8; ++l) { mul[l] = 1 - 1e-9; add[l] = 1e-9; }
  for (int j = 0; j < 16; ++j) acc[j] = mul + j;
  for (std::int64_t i = 0; i < rounds; ++i) {
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) acc[j] = acc[j] * mul + add;
  }
  double total = 0;
  for (int j = 0; j < 16; ++j) total += acc[j][0];
  return total;
}', code = 'double fma_loop(double rounds) { return fma_rounds(static_cast<std::int64_t>(rounds)); }')
fma_rounds <- 5e7
peak <- 2 * 8 * 16 * fma_rounds / 1e9 /
  min(replicate(3, system.time(fma_loop(fma_rounds))[["elapsed"]]))

flops <- cbind(scores = sizes^3 / 3, posterior = 2 * sizes^3 / 3, final = sizes^3)
cell <- function(seconds, k) {
  gflops <- flops[k, ] / seconds / 1e9
  sprintf("%.1f (%.1f GFLOP/s, %.1f%%)", 1e6 * seconds, gflops, 100 * gflops / peak)
}
table_rows <- vapply(seq_along(sizes), function(k) {
  b <- before[k, ]
  a <- after[k, ]
  paste0(sprintf("| p = %d | ", sizes[k]),
         paste(sprintf("%s | %s | %.2fx", cell(b, k), cell(a, k), b / a), collapse = " | "),
         " |")
}, "")
section <- c(
  "## Posterior kernels at long seasons",
  "",
  sprintf("Per draw in microseconds (GFLOP/s, share of this core's measured peak of %.1f GFLOP/s), trend + season of period p - 2, n = 1000, 32 draws; the build before (%s) and after, each in its own child process taking turns over %d rounds, the fastest of the rounds of the fastest of 9 timings (`taskset -c 13 Rscript bench/posterior-kernels.R BEFORE_LIBRARY`). The results of the two builds are identical, bit for bit: %s.",
          peak, before_library, rounds, identical_results),
  "",
  "| state | scores before | scores after | speed-up | with posterior before | with posterior after | speed-up | final-state posterior before | final-state posterior after | speed-up |",
  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  table_rows,
  "",
  "Flops counted: p^3 / 3 for the Cholesky factor, as many for its triangular inverse (with the posterior), p^3 for the final-state factor's triangular product. Beyond them each draw with the posterior writes a p x p factor into a fresh R array (231 kB at p = 170) and the final-state posterior one more, memory traffic that the flop rates leave out.",
  ""
)
cat(section, sep = "\n")
results_file <- file.path("bench", "results", "kernels.md")
if (file.exists(results_file)) {
  lines <- readLines(results_file)
  start <- match(section[1], lines)
  if (is.na(start)) {
    lines <- c(lines, "", section)
  } else {
    later <- which(grepl("^## ", lines) & seq_along(lines) > start)
    end <- if (length(later)) later[1] - 1 else length(lines)
    lines <- c(lines[seq_len(start - 1)], section, lines[-seq_len(end)])
  }
  writeLines(lines, results_file)
}
