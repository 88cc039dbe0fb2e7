# fable's workflow with BAYES_ETS() against fable::ETS() in the same run:
# 20 keyed monthly series (the first 20 monthly series of the tourism
# competition, Tcomp), forecast 24 months ahead; forecast(), hilo() at 80 and
# 95%, accuracy() with CRPS and the 95% Winkler score against the hold-out,
# report() of one series, and the size of the forecasts in memory and
# serialised. BAYES_ETS()'s full mixture (forecast(distribution = "full"))
# is timed for forecast(), hilo() and the size too; its CRPS on one series
# only (it takes minutes). Each call is timed by the fastest of `ROUNDS`
# (default 3) in wall-clock seconds.
# Run: Rscript bench/fable.R [ROUNDS]   (writes bench/results/fable.md)
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args) >= 1L) as.integer(args[[1]]) else 3L
for (package in c("fable", "fabletools", "tsibble", "distributional", "Tcomp")) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stop(sprintf("this benchmark needs the %s package", package))
  }
}
Sys.setenv(TZ = "UTC")
suppressPackageStartupMessages({
  library(Quorvial)
  library(fabletools)
})

data(tourism, package = "Tcomp")
monthly <- Filter(function(series) series$period == "MONTHLY", tourism)[1:20]
keyed <- function(part) {
  rows <- lapply(names(monthly), function(id) {
    frame <- tibble::as_tibble(tsibble::as_tsibble(monthly[[id]][[part]]))
    frame$id <- id
    frame
  })
  tsibble::as_tsibble(do.call(rbind, rows), key = "id", index = "index")
}
train <- keyed("x")
test <- keyed("xx")
actual <- tsibble::as_tsibble(rbind(tibble::as_tibble(train), tibble::as_tibble(test)),
                              key = "id", index = "index")
h <- 24

fastest <- function(call) {
  call <- substitute(call)
  frame <- parent.frame()
  seconds <- vapply(seq_len(rounds), function(i) {
    system.time(eval(call, frame))[["elapsed"]]
  }, 0)
  min(seconds)
}
megabytes <- function(x) {
  c(memory = as.numeric(utils::object.size(x)) / 2^20,
    serialised = length(serialize(x, NULL)) / 2^20)
}
measures <- list(crps = CRPS, winkler = winkler_score)

set.seed(1)
fits <- list(
  ETS = model(train, fit = fable::ETS(value ~ error("A") + trend("A") + season("A"))),
  BAYES_ETS = model(train, fit = BAYES_ETS(value))
)
rows <- list()
forecasts <- list()
for (name in names(fits)) {
  fit <- fits[[name]]
  fc <- forecast(fit, h = h)
  forecasts[[name]] <- fc
  sizes <- megabytes(fc)
  rows[[name]] <- data.frame(
    route = name,
    forecast = fastest(forecast(fit, h = h)),
    hilo = fastest(hilo(fc, c(80, 95))),
    accuracy = fastest(accuracy(fc, actual, measures)),
    report = fastest(utils::capture.output(report(fit[1, ]))),
    memory_mb = sizes[["memory"]], serialised_mb = sizes[["serialised"]]
  )
}

# The full mixture: forecast(), hilo() and the size for all 20 series, the
# accuracy scores on the first series alone.
full <- forecast(fits$BAYES_ETS, h = h, distribution = "full")
full_sizes <- megabytes(full)
first_series <- full[full$id == names(monthly)[1], ]
rows$full <- data.frame(
  route = "BAYES_ETS, full mixture",
  forecast = system.time(forecast(fits$BAYES_ETS, h = h, distribution = "full"))[["elapsed"]],
  hilo = system.time(hilo(full, c(80, 95)))[["elapsed"]],
  accuracy = system.time(accuracy(first_series, actual, measures))[["elapsed"]],
  report = NA_real_,
  memory_mb = full_sizes[["memory"]], serialised_mb = full_sizes[["serialised"]]
)
# The least that fabletools' CRPS costs for a distribution without its own
# closed form: the same fable with point masses (distributional's
# dist_degenerate(), whose quantile() returns its value), scored the same way.
point_masses <- forecasts$ETS
point_masses$value <- distributional::dist_degenerate(mean(forecasts$ETS$value))
rows$floor <- data.frame(
  route = "point masses (dist_degenerate)", forecast = NA_real_, hilo = NA_real_,
  accuracy = fastest(accuracy(point_masses, actual, measures)), report = NA_real_,
  memory_mb = NA_real_, serialised_mb = NA_real_
)
table <- do.call(rbind, rows)

# The compact distribution's intervals and scores against the full mixture's.
compact_ends <- hilo(forecasts$BAYES_ETS$value, 95)
full_ends <- hilo(full$value, 95)
scale <- sqrt(distributional::variance(full$value))
interval_gap <- max(abs(c(compact_ends$lower - full_ends$lower,
                          compact_ends$upper - full_ends$upper)) / scale)
score_first <- function(fc) {
  accuracy(fc[fc$id == names(monthly)[1], ], actual, measures)
}
compact_scores <- score_first(forecasts$BAYES_ETS)
full_scores <- accuracy(first_series, actual, measures)
scores <- accuracy(forecasts$BAYES_ETS, actual, measures)
ets_scores <- accuracy(forecasts$ETS, actual, measures)

ratio <- function(column) table[[column]][2] / table[[column]][1]
format_row <- function(row) {
  cells <- vapply(row[-1], function(value) {
    if (is.na(value)) "" else formatC(value, digits = 3, format = "fg", flag = "#")
  }, "")
  sprintf("| %s | %s |", row[[1]], paste(cells, collapse = " | "))
}
lines <- c(
  "# fable: BAYES_ETS() against ETS() in one run",
  "",
  sprintf(paste("20 monthly tourism series (Tcomp), h = %d; `Rscript bench/fable.R %d`",
                "(fastest of %d rounds, wall-clock seconds; %s, R %s)."),
          h, rounds, rounds, format(Sys.Date()), getRversion()),
  "ETS is `ETS(value ~ error(\"A\") + trend(\"A\") + season(\"A\"))`, BAYES_ETS is",
  "`BAYES_ETS(value)` at its defaults. accuracy() scores CRPS and the 95% Winkler score;",
  "report() prints one series' fit. The full mixture's accuracy() is for the first series alone.",
  "The point masses are ETS's fable with its distributions replaced by dist_degenerate(): the",
  "cost of fabletools' CRPS (1000 quantile() calls per distribution) for any distribution",
  "without a closed form of its own; ETS's normal distributions have one.",
  "",
  "| route | forecast() | hilo() | accuracy() | report() | size (MB) | serialised (MB) |",
  "|---|---:|---:|---:|---:|---:|---:|",
  vapply(seq_len(nrow(table)), function(i) format_row(table[i, ]), ""),
  "",
  sprintf("BAYES_ETS / ETS: forecast() %.2f, hilo() %.2f, accuracy() %.2f, report() %.2f, size %.2f.",
          ratio("forecast"), ratio("hilo"), ratio("accuracy"), ratio("report"),
          ratio("memory_mb")),
  "",
  sprintf(paste("Compact against full mixture: largest gap of the 95%% interval ends %.1e",
                "standard deviations; first series' CRPS %.6f (full %.6f), Winkler %.4f",
                "(full %.4f)."),
          interval_gap, compact_scores$crps, full_scores$crps,
          compact_scores$winkler, full_scores$winkler),
  sprintf("Mean over the 20 series: CRPS %.1f (ETS %.1f), 95%% Winkler %.1f (ETS %.1f).",
          mean(scores$crps), mean(ets_scores$crps), mean(scores$winkler),
          mean(ets_scores$winkler))
)
dir.create(file.path("bench", "results"), showWarnings = FALSE, recursive = TRUE)
writeLines(lines, file.path("bench", "results", "fable.md"))
writeLines(lines)
