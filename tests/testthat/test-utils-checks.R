test_that("out-of-range arguments of the workflow are refused with the range that works", {
  set.seed(1)
  fit <- bayes_ets(Nile, model = "ANN")
  states <- ets_final_state_posterior(
    ets_design(as.numeric(Nile), cbind(alpha = 0.3)),
    ets_marginal_likelihood(ets_design(as.numeric(Nile), cbind(alpha = 0.3)),
                            mean(Nile), matrix(10), 1, var(Nile), length(Nile)),
    draw = 1)
  predictive <- function(sigma2) {
    ets_predictive(states, 1, alpha = 0.3, beta = 0, phi = 1, gamma = 0,
                   sigma2 = sigma2, horizon = 2)
  }
  mixture <- function(w = c(1, 1), location = c(0, 1), scale = c(1, 2)) {
    qtmix(0.5, w = w, location = location, scale = scale, df = 5)
  }
  # AirPassengers runs from 104 to 622: |lambda| * log(622) must stay below
  # log(1 / epsilon) = 36.04, so |lambda| below 5.6.
  cases <- list(
    list(quote(bayes_ets(numeric(0))), "^`y` has 0 observed values; at least 3 are needed\\.$"),
    list(quote(bayes_ets(AirPassengers, lambda = 1e6)),
         "^`lambda` = 1e\\+06 takes the series out of the range of double precision \\(its transformed values are not finite\\); values between -5.6 and 5.6 work"),
    list(quote(bayes_ets(AirPassengers, lambda = -1e6)),
         "^`lambda` = -1e\\+06 .*\\(its transformed values are all equal\\); values between -5.6 and 5.6 work"),
    list(quote(bayes_ets(Nile, lambda = NULL, prior = ets_prior(sigma_guess = 1e300))),
         "^`prior\\$sigma_guess` = 1e\\+300 is too far from the scale of the series \\(standard deviation 169,.*values between 1.69e-148 and 1.69e\\+152 work"),
    list(quote(bayes_ets(Nile, lambda = NULL, prior = ets_prior(sigma_guess = 1e-300))),
         "^`prior\\$sigma_guess` = 1e-300 is too far"),
    list(quote(bayes_ets(Nile, prior = structure(list(), class = "ets_prior"))),
         "^`prior` must be made by ets_prior\\(\\)\\.$"),
    list(quote(bayes_ets(Nile, prior = replace(ets_prior(), "level_var", list(-1)))),
         "^`level_var` must be a single finite positive number\\.$"),
    list(quote(predictive(sigma2 = -1000)),
         "^`sigma2` must hold finite numbers of at least 0\\.$"),
    list(quote(predictive(sigma2 = Inf)), "^`sigma2` must hold finite numbers"),
    list(quote(mixture(w = c(1, -1))), "^`w` must hold non-negative weights"),
    list(quote(mixture(scale = c(1, Inf))), "^`scale` must be finite\\.$"),
    list(quote(mixture(location = c(0, -Inf))), "^`location` must hold finite numbers\\.$"),
    list(quote(ets_design(cbind(rnorm(10), rnorm(10)), cbind(alpha = 0.1))),
         "^`y` must be a numeric vector\\.$")
  )
  for (case in cases) {
    message <- tryCatch({
      eval(case[[1]])
      "no error"
    }, error = conditionMessage)
    expect_match(message, case[[2]], label = deparse1(case[[1]]))
  }
  # A one-column matrix is still a series, and lambdas inside the range fit.
  expect_error(ets_design(matrix(as.numeric(Nile)), cbind(alpha = 0.1)), NA)
  expect_s3_class(bayes_ets(AirPassengers, model = "ANN", lambda = 5), "bayes_ets")
})
