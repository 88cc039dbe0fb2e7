# Tuning of the defaults of bayes_ets() on the M1 competition series, so that
# the M3 test periods (bench/m3.R) play no part in choosing them.
#
#   Rscript bench/m1-tune.R        (from the package root, Quorvial installed)
#
# Each setting changes one thing against the installed defaults (the last two
# combine the best of them; bench/m3.R evaluates the last one as
# "bayes_ets_tuned"): the
# Box-Cox choice for positive series, the priors of the initial states and of
# the error variance, and the number of parameter draws. The scores are those
# of bench/m3.R on the M1 test periods (horizons 6 yearly, 8 quarterly,
# 18 monthly), with forecast::ets() beside them for reference. Writes
# bench/results/m1-tune.md.
#
# Environment:
#   M1_SUBSET    number of series, evenly spaced (default: all 1001)
#   M1_WORKERS   number of parallel R sessions (default 2)
#   M1_SETTINGS  comma-separated names of the settings below (default all)

suppressPackageStartupMessages({
  library(future.apply)
})
source("bench/competition.R")

log_if_positive <- function(x) if (all(x > 0)) 0 else NULL

# Each setting maps a training series to extra arguments of bayes_ets().
settings <- list(
  default = function(x) list(),
  log = function(x) list(lambda = log_if_positive(x)),
  guerrero = function(x) list(lambda = "auto"),
  sigma_df_5 = function(x) list(prior = Quorvial::ets_prior(sigma_df = 5)),
  sigma_df_0.5 = function(x) list(prior = Quorvial::ets_prior(sigma_df = 0.5)),
  states_vague = function(x) {
    list(prior = Quorvial::ets_prior(level_var = 100, season_var = 100))
  },
  slope_tight = function(x) list(prior = Quorvial::ets_prior(slope_var = 0.1)),
  phi_wide = function(x) list(prior = Quorvial::ets_prior(phi_range = c(0.5, 1))),
  draws_half = function(x) {
    list(control = list(prior_draws = 128L, stage_draws = 256L, min_ess = 100))
  },
  draws_double = function(x) {
    list(control = list(prior_draws = 512L, stage_draws = 1024L, min_ess = 400))
  },
  # The winners of the one-at-a-time settings together (competition.R).
  guerrero_phi_wide = function(x) {
    list(lambda = "auto",
         prior = Quorvial::ets_prior(phi_range = c(0.5, 1)))
  },
  tuned = tuned_arguments
)

tuned_forecaster <- function(x, h, setting) {
  arguments <- setting(x)
  fit <- do.call(Quorvial::bayes_ets, c(list(x, model = "auto"), arguments))
  generics::forecast(fit, h = h, level = interval_levels)
}

collection <- Mcomp::M1
subset_size <- env_integer("M1_SUBSET", length(collection))
if (subset_size < length(collection)) {
  collection <- collection[unique(round(seq(1, length(collection),
                                            length.out = subset_size)))]
}
chosen <- strsplit(Sys.getenv("M1_SETTINGS", paste(names(settings), collapse = ",")),
                   ",")[[1]]
stopifnot(all(chosen %in% names(settings)))

plan(multisession, workers = env_integer("M1_WORKERS", 2L))
runs <- list()
for (name in chosen) {
  message(sprintf("%s on %d M1 series ...", name, length(collection)))
  runs[[name]] <- run_forecaster(collection, tuned_forecaster,
                                 setting = settings[[name]])
  message(sprintf("  %.0f s wall, %d failed", attr(runs[[name]], "wall_seconds"),
                  sum(!is.na(runs[[name]]$error))))
}
# forecast::ets() on the same series, as a reference point for the settings.
runs[["forecast::ets (reference)"]] <- run_forecaster(collection, forecasters$ets)
plan(sequential)
dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
saveRDS(runs, "bench/results/m1-tune.rds")

summary <- summarise_runs(runs)
wall <- vapply(runs, attr, 0, "wall_seconds")
format_number <- function(x, digits) formatC(x, digits = digits, format = "f")
table_rows <- sprintf(
  "| %s | %s | %d | %s | %s | %s | %s | %s | %s |",
  summary$category, summary$method, summary$series,
  format_number(summary$smape, 2), format_number(summary$mase, 3),
  format_number(100 * summary$coverage_80, 1),
  format_number(100 * summary$coverage_95, 1), format_number(summary$msis, 2),
  ifelse(summary$category == "overall", format_number(wall[summary$method], 0), "")
)
report <- c(
  "# Tuning bayes_ets() on the M1 competition",
  "",
  sprintf("%d M1 series (evenly spaced); scores as in bench/results/m3.md, means over series. Each setting changes one default of bayes_ets(model = \"auto\"), except the last two, which combine the best ones.",
          length(collection)),
  "",
  "| category | setting | series | sMAPE | MASE | 80% coverage | 95% coverage | MSIS | wall (s) |",
  "|---|---|---:|---:|---:|---:|---:|---:|---:|",
  table_rows,
  "",
  "Settings: log = lambda 0 for positive series; guerrero = Box-Cox lambda by Guerrero's method in [0, 1] for positive series; sigma_df_* = prior degrees of freedom of the error variance; states_vague = level and season prior variances 100 sigma^2; slope_tight = slope prior variance 0.1 sigma^2; phi_wide = phi uniform on (0.5, 1); draws_* = half or double the parameter draws and target effective sample size; guerrero_phi_wide = both together; tuned = guerrero_phi_wide with draws_half (the settings that bench/m3.R runs as \"M1-tuned settings\").",
  "Reproduce: `Rscript bench/m1-tune.R` from the package root with Quorvial installed."
)
writeLines(report, "bench/results/m1-tune.md")
writeLines(report)
