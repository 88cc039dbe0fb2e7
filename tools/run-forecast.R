# The main job: a Bayesian forecast of the airline passengers, fitted on the
# log scale (lambda = 0) and averaged over the additive models, 24 months
# ahead. Prints the intervals and draws the chart of the 80% and 95%
# intervals into the file given as the first argument, by default
# check/README-forecast.png (outside the tracked files; the README's chart
# is man/figures/README-forecast.png, redrawn by naming it).
args <- commandArgs(trailingOnly = TRUE)
figure <- if (length(args) >= 1L) args[[1]] else file.path("check", "README-forecast.png")
library(Quorvial)
set.seed(2024)
fit <- bayes_ets(AirPassengers, model = "auto", lambda = 0)
print(summary(fit))
fc <- forecast(fit, h = 24, level = c(80, 95))
cat("\n")
print(fc, digits = 5)

dir.create(dirname(figure), showWarnings = FALSE, recursive = TRUE)
grDevices::png(figure, width = 900, height = 500, res = 110)
plot(fc, main = "AirPassengers: 24-month Bayesian forecast",
     ylab = "passengers (thousands)")
invisible(grDevices::dev.off())
cat("\nchart written to", figure, "\n")
