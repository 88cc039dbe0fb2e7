# What plot() hands to the graphics functions: each call of the traced
# functions of the graphics package with the values of the arguments named
# for it ("..." for the arguments it passes on).
traced_arguments <- list(polygon = c("x", "y", "col"), lines = c("x", "..."),
                         legend = c("legend", "fill"), title = c("main", "xlab", "ylab"),
                         plot.xy = "xy")
drawn_by <- function(code, functions = names(traced_arguments)) {
  calls <- list()
  record <- function(name, arguments) {
    calls[[length(calls) + 1L]] <<- list(name = name, arguments = arguments)
  }
  graphics_namespace <- asNamespace("graphics")
  for (name in functions) {
    keep <- setdiff(traced_arguments[[name]], "...")
    values <- if ("..." %in% traced_arguments[[name]]) {
      bquote(c(mget(.(keep), envir = environment()), list(...)))
    } else {
      bquote(mget(.(keep), envir = environment()))
    }
    tracer <- bquote(.(record)(.(name), .(values)))
    suppressMessages(trace(name, tracer = tracer, where = graphics_namespace, print = FALSE))
  }
  on.exit(for (name in functions) {
    suppressMessages(untrace(name, where = graphics_namespace))
  })
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  force(code)
  calls
}
calls_of <- function(calls, name) {
  lapply(Filter(function(call) call$name == name, calls), `[[`, "arguments")
}

set.seed(6)
fc <- forecast(bayes_ets(log(UKgas), model = c("AAA", "ANA")), h = 8)

test_that("plot() draws the call's intervals as bands, the point forecast, labels and a legend", {
  calls <- drawn_by(expect_identical(plot(fc), fc))
  bands <- calls_of(calls, "polygon")
  # One band per level of the call, widest first, from the forecast's ends.
  expect_length(bands, 2L)
  for (i in 1:2) {
    column <- 3L - i
    expect_equal(bands[[i]]$y, c(as.numeric(fc$lower[, column]), rev(as.numeric(fc$upper[, column]))))
  }
  point <- calls_of(calls, "lines")
  point <- point[[length(point)]]
  expect_equal(point[[2]], as.numeric(fc$mean))
  legend <- calls_of(calls, "legend")[[1]]
  expect_identical(legend$legend, c("point forecast", "95%", "80%"))
  titles <- calls_of(calls, "title")[[1]]
  expect_identical(titles$xlab, "Time")
  expect_identical(titles$ylab, "log(UKgas)")
  expect_lte(nchar(titles$main), 50)
  expect_match(titles$main, "^Bayesian ETS: (AAA|ANA) \\(weight [01]\\.[0-9]+\\) and 1 other$")
})

test_that("fan = TRUE draws 17 bands whose ends are the mixture's quantiles, with a legend of five", {
  calls <- drawn_by(plot(fc, fan = TRUE))
  bands <- calls_of(calls, "polygon")
  expect_length(bands, 17L)
  widest <- bands[[1]]$y
  expect_equal(widest[1:8], as.numeric(quantile(fc, 0.005)))
  legend <- calls_of(calls, "legend")[[1]]$legend
  expect_identical(legend, c("point forecast", "99%", "87%", "75%", "63%", "51%"))
})

test_that("PI = FALSE draws no band; include keeps the last observations", {
  calls <- drawn_by(plot(fc, PI = FALSE, include = 12))
  expect_length(calls_of(calls, "polygon"), 0L)
  expect_identical(calls_of(calls, "legend")[[1]]$legend, "point forecast")
  history <- calls_of(calls, "plot.xy")[[1]]$xy
  expect_equal(history$y, as.numeric(utils::tail(log(UKgas), 12)))
})

test_that("autoplot() has axis titles, ribbons of the call's levels, and include and PI", {
  skip_if_not_installed("ggplot2")
  plot <- ggplot2::autoplot(fc, include = 24)
  expect_identical(plot$labels$x, "Time")
  expect_identical(plot$labels$y, "log(UKgas)")
  built <- ggplot2::ggplot_build(plot)
  ribbons <- built$data[[1]]
  expect_equal(sort(unique(ribbons$ymax)), sort(as.numeric(fc$upper)))
  history <- built$data[[2]]
  expect_equal(history$y, as.numeric(utils::tail(log(UKgas), 24)))
  bare <- ggplot2::ggplot_build(ggplot2::autoplot(fc, PI = FALSE))
  expect_false(any(vapply(bare$plot$layers, function(layer) {
    inherits(layer$geom, "GeomRibbon")
  }, NA)))
})

test_that("plot() draws the fit and the posteriors", {
  set.seed(12)
  fit <- bayes_ets(log(UKgas), model = "AAA")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
})

test_that("autoplot() of a fit draws the data and the fitted values", {
  skip_if_not_installed("ggplot2")
  set.seed(19)
  fit <- bayes_ets(Nile, model = "ANN", lambda = NULL)
  drawn <- ggplot2::layer_data(ggplot2::autoplot(fit))
  expect_equal(drawn$y, c(as.numeric(Nile), as.numeric(fitted(fit))))
  # A forecast without intervals draws the point forecast only.
  points <- forecast(fit, h = 3, PI = FALSE)
  expect_length(ggplot2::ggplot_build(ggplot2::autoplot(points))$data, 2L)
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(points), points)
})

test_that("plot() labels the scale sigma is on", {
  cases <- list(list(lambda = NULL, label = "in the data's units"),
                list(lambda = 0, label = "on the log scale"),
                list(lambda = 0.5, label = "on the Box-Cox scale, lambda 0.5"))
  for (case in cases) {
    set.seed(19)
    fit <- bayes_ets(AirPassengers, model = "ANA", lambda = case$lambda)
    titles <- calls_of(drawn_by(plot(fit), "title"), "title")
    sigma <- Filter(function(arguments) identical(arguments$main, "sigma"), titles)
    expect_length(sigma, 1L)
    expect_identical(sigma[[1]]$xlab, case$label)
  }
})
