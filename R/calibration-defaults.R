# Placeholder until bench/learn-calibration.R writes the learned table.
default_calibration <- structure(list(factors = list(yearly = 1, quarterly = 1, monthly = 1, other = 1),
  table = data.frame()), class = "bayes_ets_calibration")
