# Same seed, same forecasts: fits a table of series and models and either
# records the results (`write`) or compares them with a record (`check`), so a
# change in how results are computed can show that it keeps them.
# Usage: Rscript bench/same-forecasts.R write|check [record.rds] [tolerance]
# Cases pass the flat prior and their transformation explicitly, so that the
# record stays comparable when the defaults change; the "defaults" cases
# follow the defaults of the build that wrote the record.
args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1) args[[1]] else "check"
record <- if (length(args) >= 2) args[[2]] else "bench/results/same-forecasts.rds"
tolerance <- if (length(args) >= 3) as.numeric(args[[3]]) else 1e-10
suppressPackageStartupMessages(library(Quorvial))

cases <- list(
  list(label = "AirPassengers, log, auto", y = AirPassengers, lambda = 0),
  list(label = "AirPassengers, log, AAA", y = AirPassengers, model = "AAA", lambda = 0),
  list(label = "Nile, ANN", y = Nile, model = "ANN"),
  list(label = "Nile, auto", y = Nile),
  list(label = "co2 1980-1989, auto", y = window(co2, 1980, c(1989, 12))),
  list(label = "UKgas, lambda auto", y = UKgas, lambda = "auto"),
  list(label = "USAccDeaths, ANA", y = USAccDeaths, model = "ANA"),
  list(label = "WWWusage, AAdN", y = WWWusage, model = "AAdN"),
  list(label = "short yearly, auto", y = ts(c(12, 15, 14, 18, 21, 20, 24, 27, 26, 30), start = 1990)),
  list(label = "quarterly, AAdA", y = log(UKgas), model = "AAdA"),
  list(label = "Nile with gaps, auto", y = replace(Nile, c(20, 21, 60), NA)),
  list(label = "AirPassengers, log, auto, h = 1000", y = AirPassengers, lambda = 0, h = 1000),
  # The defaults: the shipped prior of the frequency and Guerrero's lambda.
  list(label = "AirPassengers, defaults", y = AirPassengers, defaults = TRUE),
  list(label = "UKgas with gaps, defaults", y = replace(UKgas, c(30, 31), NA), defaults = TRUE),
  list(label = "Nile, defaults", y = Nile, defaults = TRUE),
  # A stack over the shipped variants, each under the flat prior.
  list(label = "USAccDeaths, stack", y = USAccDeaths, model = "ANA", lambda = "stack"),
  list(label = "AirPassengers, stack", y = AirPassengers, lambda = "stack")
)

run_case <- function(case) {
  set.seed(20261231)
  model <- if (is.null(case$model)) "auto" else case$model
  fit <- if (isTRUE(case$defaults)) bayes_ets(case$y, model = model)
         else bayes_ets(case$y, model = model, lambda = case$lambda, prior = ets_prior())
  fc <- forecast(fit, h = case$h, level = c(80, 95))
  list(mean = as.numeric(fc$mean), lower = unclass(fc$lower), upper = unclass(fc$upper),
       log_evidence = fit$log_evidence, model_weights = fit$model_weights,
       quantiles = unname(quantile(fc, c(0.01, 0.25, 0.75, 0.99))))
}

results <- lapply(cases, run_case)
names(results) <- vapply(cases, `[[`, "", "label")

# The fable model's distributions, compact and full, where fable is installed:
# their quantiles, means and variances.
fable_cases <- list(
  list(label = "fable, log UKgas, AAA", y = UKgas, formula = log(value) ~ trend("A") + season("A")),
  list(label = "fable, Nile, lambda 0.5", y = Nile, formula = value ~ trend("N"), lambda = 0.5),
  list(label = "fable, co2, auto", y = window(co2, 1980, c(1989, 12)), formula = quote(value))
)
if (requireNamespace("fable", quietly = TRUE) && requireNamespace("tsibble", quietly = TRUE)) {
  for (case in fable_cases) {
    for (distribution in c("compact", "full")) {
      set.seed(20261231)
      data <- tsibble::as_tsibble(case$y)
      definition <- if (is.null(case$lambda)) BAYES_ETS(!!case$formula, prior = ets_prior())
                    else BAYES_ETS(!!case$formula, prior = ets_prior(), lambda = case$lambda)
      fit <- fabletools::model(data, b = definition)
      values <- fabletools::forecast(fit, h = 6, distribution = distribution)$value
      results[[paste(case$label, distribution)]] <- list(
        quantiles = unlist(quantile(values, 0.01)), median = unlist(quantile(values, 0.5)),
        upper = unlist(quantile(values, 0.99)), mean = mean(values))
    }
  }
}

if (mode == "write") {
  saveRDS(results, record)
  cat("recorded", length(results), "cases in", record, "\n")
} else {
  reference <- readRDS(record)
  # Structures whose weight cannot move a reported quantile leave a fit
  # (below 1e-12), so weights are compared over the structures both kept,
  # the rest of a case element by element.
  differences <- vapply(names(reference), function(label) {
    old <- reference[[label]]; new <- results[[label]]
    if (!is.null(old$model_weights)) {
      kept <- intersect(names(old$model_weights), names(new$model_weights))
      if (any(old$model_weights[setdiff(names(old$model_weights), kept)] > 1e-12)) return(Inf)
      old$model_weights <- old$model_weights[kept]
      new$model_weights <- new$model_weights[kept]
    }
    a <- unlist(old); b <- unlist(new)
    if (length(a) != length(b)) return(Inf)
    max(abs(a - b) / pmax(1, abs(a)))
  }, 0)
  print(data.frame(case = names(differences), max_relative_difference = signif(differences, 3)),
        row.names = FALSE)
  if (any(!(differences <= tolerance))) {
    stop(sprintf("%d cases differ by more than %g", sum(!(differences <= tolerance)), tolerance))
  }
  cat("all", length(differences), "cases agree to", tolerance, "\n")
}
