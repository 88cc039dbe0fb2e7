# The main job: a Bayesian forecast of the airline passengers, fitted on the
# log scale (lambda = 0) and averaged over the additive models, 24 months
# ahead. Prints the intervals and writes the fan chart that the README shows.
library(Quorvial)
set.seed(2024)
fit <- bayes_ets(AirPassengers, model = "auto", lambda = 0)
print(summary(fit))
fc <- forecast(fit, h = 24, level = c(80, 95))
cat("\n")
print(fc, digits = 5)

figure <- file.path("man", "figures", "README-forecast.png")
dir.create(dirname(figure), showWarnings = FALSE, recursive = TRUE)
grDevices::png(figure, width = 900, height = 500, res = 110)
plot(fc, main = "AirPassengers: 24-month Bayesian forecast (fan 50% to 95%)",
     ylab = "passengers (thousands)")
invisible(grDevices::dev.off())
cat("\nfan chart written to", figure, "\n")
