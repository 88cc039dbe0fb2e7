# The defaults against forecast::ets() and forecast::thetaf() on the
# collections the defaults' priors were not learned on: M1 fitted under the
# priors learned on tourism (Tcomp) alone and the reverse, the per-series
# scores of an arm of the protocol's scripts (bench/accuracy-trend.R's
# half_drift, today's defaults; run it first, its cache holds them), the
# peers fitted here on the same training parts.
#
#   Rscript bench/accuracy-peers.R   (from the package root)
#
# Declared before the run: primary MASE and MSIS (95%); per peer, one paired
# test pooled over both collections of the relative differences of the mean
# score (the package less the peer, over the peer's mean in the series'
# collection); the package beats a peer on a score when the upper end of the
# difference's 95% interval (1.96 SE) is below 0. sMAPE and coverage are
# secondary, per collection and group.
#
# Environment: ACC_WORKERS (default 6), ACC_CACHE (default
# /work/cache/trend-protocol, where bench/accuracy-trend.R wrote), ACC_ARM
# (default half_drift).

source("bench/competition.R")
workers <- min(6L, env_integer("ACC_WORKERS", 6L))
cache_dir <- Sys.getenv("ACC_CACHE", "/work/cache/trend-protocol")
arm <- Sys.getenv("ACC_ARM", "half_drift")
collections <- list(M1 = Mcomp::M1, Tcomp = Tcomp::tourism)
peers <- list(
  ets = function(x, h) forecast::forecast(forecast::ets(x), h = h, level = interval_levels),
  thetaf = function(x, h) forecast::thetaf(x, h = h, level = interval_levels)
)

rows <- lapply(names(collections), function(label) {
  collection <- collections[[label]]
  path <- file.path(cache_dir, sprintf("%s-%d-%s.rds", label, length(collection), arm))
  if (!file.exists(path)) stop("run the protocol's script first: ", path, " is missing")
  package <- readRDS(path)
  peer_scores <- lapply(peers, function(peer) {
    parallel::mclapply(collection, function(s) {
      tryCatch(forecast_scores(s$x, s$xx, forecast_intervals(peer(s$x, s$h))),
               error = function(e) NULL)
    }, mc.cores = workers)
  })
  table_of <- function(scores) {
    do.call(rbind, lapply(scores, function(r) {
      if (is.null(r)) rep(NA_real_, 5) else r[c("smape", "mase", "coverage_80", "coverage_95", "msis")]
    }))
  }
  list(label = label, group = vapply(collection, function(s) tolower(s$period), ""),
       scores = c(list(defaults = table_of(package)), lapply(peer_scores, table_of)))
})

relative <- function(row, peer, score) {
  base <- row$scores[[peer]][, score]
  ours <- row$scores$defaults[, score]
  ok <- is.finite(base) & is.finite(ours)
  (ours[ok] - base[ok]) / mean(base[ok])
}
mean_se <- function(d) c(mean = mean(d), se = stats::sd(d) / sqrt(length(d)))
percent <- function(x) sprintf("%+.2f%% (%.2f)", 100 * x[["mean"]], 100 * x[["se"]])

lines <- c("# The defaults against ets and thetaf on collections their priors did not see", "",
           sprintf("Written by bench/accuracy-peers.R (ACC_ARM=%s): `bayes_ets()` at its defaults with the priors learned on the other collection, against `forecast::ets()` and `forecast::thetaf()` on the same training parts. Primary MASE and MSIS (95%%), one paired test per peer pooled over both collections of the relative difference of the mean (the package less the peer); the package beats a peer on a score when the difference plus 1.96 SE is below 0.", arm), "",
           "| peer | MASE | MSIS | sMAPE (secondary) | beats on MASE | beats on MSIS |",
           "|---|---:|---:|---:|---|---|")
for (peer in names(peers)) {
  pooled <- lapply(c(mase = "mase", msis = "msis", smape = "smape"), function(score) {
    mean_se(unlist(lapply(rows, relative, peer = peer, score = score)))
  })
  beats <- function(x) x[["mean"]] + 1.96 * x[["se"]] < 0
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s |", peer, percent(pooled$mase),
                            percent(pooled$msis), percent(pooled$smape), beats(pooled$mase),
                            beats(pooled$msis)))
}
lines <- c(lines, "", "Means per collection and group:", "",
           "| collection | group | method | series | sMAPE | MASE | cov80 | cov95 | MSIS |",
           "|---|---|---|---:|---:|---:|---:|---:|---:|")
for (row in rows) {
  for (group in c(sort(unique(row$group)), "all")) {
    members <- if (group == "all") rep(TRUE, length(row$group)) else row$group == group
    for (method in names(row$scores)) {
      m <- colMeans(row$scores[[method]][members, , drop = FALSE], na.rm = TRUE)
      lines <- c(lines, sprintf("| %s | %s | %s | %d | %.2f | %.3f | %.1f | %.1f | %.2f |",
                                row$label, group, method, sum(members), m[["smape"]], m[["mase"]],
                                100 * m[["coverage_80"]], 100 * m[["coverage_95"]], m[["msis"]]))
    }
  }
}
writeLines(lines, "bench/results/accuracy-peers.md")
cat(lines, sep = "\n")
