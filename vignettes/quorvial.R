## ----include = FALSE----------------------------------------------------------
knitr::opts_chunk$set(collapse = TRUE, comment = "#>", fig.width = 7,
                      fig.height = 4)
has_fable <- requireNamespace("fabletools", quietly = TRUE) &&
  requireNamespace("tsibble", quietly = TRUE) &&
  requireNamespace("distributional", quietly = TRUE)

## -----------------------------------------------------------------------------
library(Quorvial)
set.seed(2024)
fit <- bayes_ets(AirPassengers, lambda = 0)
fit
summary(fit)

## -----------------------------------------------------------------------------
fc <- forecast(fit, h = 24, level = c(80, 95))
head(as.data.frame(fc))
quantile(fc, c(0.05, 0.5, 0.95))[1:3, ]

## ----fan, fig.alt = "Fan chart of the 24-month forecast of the airline passengers"----
plot(fc, main = "AirPassengers: 24-month forecast", ylab = "thousands")

## -----------------------------------------------------------------------------
ets_prior()

## -----------------------------------------------------------------------------
set.seed(1)
damped <- bayes_ets(log(UKgas), model = "AAdA",
                    prior = ets_prior(phi_range = c(0.9, 0.99)))
summary(damped)$parameters

## -----------------------------------------------------------------------------
set.seed(1)
fcs <- bayes_ets_many(list(nile = Nile, gas = log(UKgas)), h = 4)
fcs$nile

## ----eval = FALSE-------------------------------------------------------------
# future::plan(future::multisession, workers = 2)
# set.seed(1)
# fcs <- bayes_ets_many(series, h = 12)

## ----eval = FALSE-------------------------------------------------------------
# future::plan(future::cluster, workers = c("node1", "node2", "node2"))
# set.seed(1)
# fcs <- bayes_ets_many(series, h = 12)

## ----eval = FALSE-------------------------------------------------------------
# future::plan(future.batchtools::batchtools_slurm, template = "slurm.tmpl",
#              resources = list(ncpus = 1, walltime = 3600))
# set.seed(1)
# fcs <- progressr::with_progress(bayes_ets_many(series, h = 12))

## ----eval = has_fable---------------------------------------------------------
library(fabletools)
gas <- tsibble::as_tsibble(UKgas)
set.seed(1)
fits <- model(gas,
  auto = BAYES_ETS(log(value)),
  damped = BAYES_ETS(log(value) ~ trend("Ad") + season("A"))
)
fits
report(fits[, "damped"])
fc_gas <- forecast(fits, h = 8)
hilo(fc_gas[1:4, ], 95)

## ----eval = has_fable---------------------------------------------------------
glance(fits)
accuracy(fits)
generate(fits[, "auto"], h = 4, times = 2)

