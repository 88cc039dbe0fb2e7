# The collection route, bayes_ets_many(): its cost against single fits, and
# the accuracy of its `pool` and `calibrate` settings.
#
#   Rscript bench/collection.R timing [BEFORE_LIBRARY] [ROUNDS]
#   Rscript bench/collection.R accuracy [WORKERS]
#
# timing: 100 M1 monthly series (h = 18, as bench/workflow.R takes them):
# single fits and forecasts one after another, and bayes_ets_many() at its
# defaults, with `pool = TRUE` and with `calibrate = TRUE`, each in its own
# child process (sequential plan, one thread), processor seconds of the
# fastest call over the rounds, which alternate between the builds; the
# ratios to the single fits are those of one run. With BEFORE_LIBRARY the
# build there is timed alongside. Run pinned to one core:
#   taskset -c 3 Rscript bench/collection.R timing /tmp/before-lib 3
#
# accuracy: M1 and the tourism competition (Tcomp), each series fitted on its
# training part and scored on its test part at the competition's horizon,
# under three settings of bayes_ets_many(): pool = FALSE, calibrate = FALSE
# (single fits); pool = TRUE; calibrate = TRUE. The primary scores, declared
# before the run: MASE and MSIS (95%), scaled by the in-sample seasonal naive
# error of the training part. A setting is a default only on one paired test
# pooled over the series of both collections, the incumbent judged by the same
# rule: it must lower its target score (MASE for the pool, whose learned
# priors move the points; MSIS for the calibration, which scales the
# intervals) by more than two standard errors of the paired mean, and not raise
# the other by more than a margin of 1% of its mean under the alternative
# (also at two standard errors). Collections of series split by frequency
# group are reported as secondary.
args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args)) args[[1]] else "timing"
for (package in c("Mcomp", "Tcomp")) {
  if (!requireNamespace(package, quietly = TRUE)) stop("this benchmark needs ", package)
}

if (identical(mode, "timing")) {
  before_library <- if (length(args) >= 2L) normalizePath(args[[2]])
  rounds <- if (length(args) >= 3L) as.integer(args[[3]]) else 3L
  after_library <- dirname(find.package("Quorvial"))
  child <- '
args <- commandArgs(trailingOnly = TRUE)
library(Quorvial, lib.loc = args[[1]])
m1 <- Filter(function(s) frequency(s$x) == 12, Mcomp::M1)
series <- lapply(m1[round(seq(1, length(m1), length.out = 100))], `[[`, "x")
cases <- list(
  single = function() for (y in series) forecast(bayes_ets(y), h = 18),
  many_defaults = function() bayes_ets_many(series, h = 18),
  many_pool = function() bayes_ets_many(series, h = 18, pool = TRUE),
  many_calibrate = function() bayes_ets_many(series, h = 18, pool = FALSE, calibrate = TRUE)
)
seconds <- vapply(cases, function(case) {
  set.seed(1)
  used <- system.time(case())
  used[["user.self"]] + used[["sys.self"]]
}, 0)
saveRDS(seconds, args[[2]])
'
  script <- tempfile(fileext = ".R")
  writeLines(child, script)
  measure <- function(library) {
    out <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(shQuote(script), shQuote(library), shQuote(out)))
    if (status != 0) stop("the child for ", library, " failed")
    readRDS(out)
  }
  engines <- c(before = before_library, after = after_library)
  timings <- lapply(seq_len(rounds), function(round) lapply(engines, measure))
  fastest <- lapply(stats::setNames(nm = names(engines)), function(engine) {
    apply(do.call(rbind, lapply(timings, `[[`, engine)), 2, min)
  })
  cat(sprintf("%d rounds, fastest; after: %s%s\n\n", rounds, after_library,
              if (is.null(before_library)) "" else paste0("; before: ", before_library)))
  cat("| case | ", paste(sprintf("%s (s) | %s / single", names(engines), names(engines)),
                          collapse = " | "), " |\n", sep = "")
  cat("|---|", strrep("---:|---:|", length(engines)), "\n", sep = "")
  for (case in names(fastest$after)) {
    cells <- vapply(fastest, function(seconds) {
      sprintf("%.3f | %.2f", seconds[[case]], seconds[[case]] / seconds[["single"]])
    }, "")
    cat("| ", case, " | ", paste(cells, collapse = " | "), " |\n", sep = "")
  }
  quit(save = "no")
}

stopifnot(identical(mode, "accuracy"))
library(Quorvial)
workers <- if (length(args) >= 2L) as.integer(args[[2]]) else 4L
if (workers > 1L) future::plan(future::multisession, workers = workers)

collections <- list(M1 = Mcomp::M1, Tcomp = Tcomp::tourism)
other_collection <- c(M1 = "Tcomp", Tcomp = "M1")
# COLLECTION_PRIORS=DIR fits each collection under the priors learned on the
# other collection alone (DIR/priors-<other>-incumbent.rds, as
# bench/accuracy-drift.R writes them: one prior per frequency group and
# "other"), so that no series is scored under a prior that saw it; unset,
# the shipped default priors (learned on both collections' training parts).
prior_dir <- Sys.getenv("COLLECTION_PRIORS")
group_priors <- function(name) {
  if (!nzchar(prior_dir)) return(NULL)
  readRDS(file.path(prior_dir, sprintf("priors-%s-incumbent.rds", other_collection[[name]])))
}
# COLLECTION_SETTINGS=pool,... runs only those settings (the single fits
# always run, as the reference).
settings <- list(
  single = list(pool = FALSE, calibrate = FALSE),
  pool = list(pool = TRUE, calibrate = FALSE),
  calibrate = list(pool = FALSE, calibrate = TRUE)
)

# Per series of a collection and setting: MASE, MSIS and 95% coverage of its
# test part, with its frequency group. The pool learns per frequency group,
# so each group is one call of bayes_ets_many() (the same priors and
# decisions as one call for the whole collection, in a fraction of the
# memory), and its forecasts are dropped once scored.
score_collection <- function(collection, setting, priors = NULL) {
  groups <- Quorvial:::frequency_group(vapply(collection, function(s) stats::frequency(s$x), 0))
  parts <- lapply(split(seq_along(collection), groups), function(members) {
    train <- lapply(collection[members], `[[`, "x")
    horizons <- vapply(collection[members], `[[`, 0, "h")
    group <- groups[members[1]]
    prior <- if (!is.null(priors)) {
      if (is.null(priors[[group]])) priors$other else priors[[group]]
    }
    set.seed(2027)
    seconds <- system.time(
      fcs <- suppressWarnings(bayes_ets_many(train, h = horizons, level = 95, prior = prior,
                                             pool = setting$pool, calibrate = setting$calibrate))
    )[["elapsed"]]
    rows <- lapply(seq_along(members), function(i) {
      fc <- fcs[[i]]
      actual <- as.numeric(collection[[members[i]]]$xx)
      if (inherits(fc, "error")) return(c(mase = NA, msis = NA, coverage = NA))
      scores <- Quorvial:::holdout_scores(train[[i]], actual, fc)
      inside <- actual >= as.numeric(fc$lower[, 1]) & actual <= as.numeric(fc$upper[, 1])
      c(scores, coverage = mean(inside))
    })
    decisions <- attr(fcs, "pool")$decisions
    rm(fcs)
    gc()
    message(sprintf("%s, %d series: %.0f s", groups[members[1]], length(members), seconds))
    list(index = members, scores = do.call(rbind, rows), seconds = seconds,
         decisions = decisions)
  })
  scores <- matrix(NA_real_, length(collection), 3, dimnames = list(NULL, c("mase", "msis", "coverage")))
  for (part in parts) scores[part$index, ] <- part$scores
  scores <- as.data.frame(scores)
  scores$group <- groups
  list(scores = scores, seconds = sum(vapply(parts, `[[`, 0, "seconds")),
       decisions = do.call(rbind, lapply(parts, `[[`, "decisions")))
}

chosen <- Sys.getenv("COLLECTION_SETTINGS")
if (nzchar(chosen)) settings <- settings[union("single", strsplit(chosen, ",")[[1]])]
results <- lapply(stats::setNames(nm = names(collections)), function(name) {
  lapply(stats::setNames(nm = names(settings)), function(setting) {
    message(name, ", ", setting)
    score_collection(collections[[name]], settings[[setting]], group_priors(name))
  })
})
saveRDS(results, file.path(tempdir(), "collection-accuracy.rds"))

paired <- function(new, old) {
  d <- new - old
  d <- d[is.finite(d)]
  c(mean = mean(d), se = stats::sd(d) / sqrt(length(d)), n = length(d))
}
# The paired test of a change (setting `new` against `old`) pooled over both
# collections: its target score must fall by two standard errors, the other
# must not rise by more than the margin at two standard errors.
judge <- function(new, old, target) {
  gather <- function(setting, score) {
    unlist(lapply(results, function(r) r[[setting]]$scores[[score]]))
  }
  other <- setdiff(c("mase", "msis"), target)
  on_target <- paired(gather(new, target), gather(old, target))
  on_other <- paired(gather(new, other), gather(old, other))
  margin <- 0.01 * mean(gather(old, other), na.rm = TRUE)
  list(target = on_target, other = on_other, margin = margin,
       accepted = on_target[["mean"]] + 2 * on_target[["se"]] < 0 &&
         on_other[["mean"]] - 2 * on_other[["se"]] < margin)
}

cat("| collection | group | series | setting | MASE | MSIS | 95% cov. | MASE vs single | MSIS vs single | seconds |\n")
cat("|---|---|---:|---|---:|---:|---:|---:|---:|---:|\n")
for (name in names(results)) {
  groups <- c("all", sort(unique(results[[name]]$single$scores$group)))
  for (group in groups) {
    for (setting in names(settings)) {
      scores <- results[[name]][[setting]]$scores
      base <- results[[name]]$single$scores
      rows <- if (group == "all") rep(TRUE, nrow(scores)) else scores$group == group
      difference <- function(score) {
        if (setting == "single") return("")
        p <- paired(scores[[score]][rows], base[[score]][rows])
        sprintf("%+.3f (%.3f)", p[["mean"]], p[["se"]])
      }
      cat(sprintf("| %s | %s | %d | %s | %.3f | %.3f | %.1f | %s | %s | %s |\n", name, group,
                  sum(rows), setting, mean(scores$mase[rows], na.rm = TRUE),
                  mean(scores$msis[rows], na.rm = TRUE),
                  100 * mean(scores$coverage[rows], na.rm = TRUE),
                  difference("mase"), difference("msis"),
                  if (group == "all") sprintf("%.0f", results[[name]][[setting]]$seconds) else ""))
    }
  }
}
cat("\nPaired tests pooled over M1 and Tcomp (new less old, mean (SE)):\n\n")
changes <- list(c("pool", "single", "mase"), c("single", "pool", "mase"),
                c("calibrate", "single", "msis"), c("single", "calibrate", "msis"))
for (change in Filter(function(change) all(change[1:2] %in% names(settings)), changes)) {
  verdict <- judge(change[1], change[2], change[3])
  cat(sprintf("- %s over %s: %s %+.4f (%.4f); other score %+.4f (%.4f), margin %.4f: %s\n",
              change[1], change[2], toupper(change[3]), verdict$target[["mean"]],
              verdict$target[["se"]], verdict$other[["mean"]], verdict$other[["se"]],
              verdict$margin, if (verdict$accepted) "accepted" else "not accepted"))
}
cat("\nThe pool's decisions per collection (learned less default on the hold-out):\n\n")
for (name in names(results)) {
  cat(name, ":\n", sep = "")
  print(results[[name]]$pool$decisions, row.names = FALSE, digits = 3)
}
