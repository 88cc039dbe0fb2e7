# Box-Cox transformations and Guerrero's choice of their parameter. A NULL
# lambda means no transformation throughout.

# Guerrero's Box-Cox parameter on [0, 1]: the power that makes the standard
# deviations of consecutive blocks (one season long, at least two values) most
# nearly proportional to their means to the power 1 - lambda, measured by the
# coefficient of variation of the ratios. NULL, no transformation, where the
# method does not apply.
guerrero_lambda <- function(y, period) {
  n <- length(y)
  block <- max(2L, period)
  blocks <- n %/% block
  if (any(y <= 0, na.rm = TRUE) || n <= 2 * period || blocks < 2L) return(NULL)
  # The criterion is the same for the series times any constant. A series so
  # large or small that the squares in its spreads leave double precision is
  # taken in the unit of its largest value (see value_unit()), a power of two
  # that changes no digit.
  y <- y / value_unit(max(y, na.rm = TRUE))
  x <- matrix(y[(n - blocks * block + 1L):n], block, blocks)
  # Missing values leave their block's mean and spread to the observed ones.
  # The spreads of all blocks at once, as stats::sd() takes them: around the
  # mean refined by the mean deviation from it.
  counts <- colSums(!is.na(x))
  means <- colMeans(x, na.rm = TRUE)
  centers <- means + colSums(x - rep(means, each = block), na.rm = TRUE) / counts
  sds <- sqrt(colSums((x - rep(centers, each = block))^2, na.rm = TRUE) / (counts - 1))
  # Blocks of fewer than two observed values have no spread to compare.
  compared <- counts >= 2L
  sds <- sds[compared]
  means <- means[compared]
  # The coefficient of variation of the ratios, its mean refined as mean()
  # refines it.
  n_compared <- length(sds)
  variation <- function(lambda) {
    ratios <- sds / means^(1 - lambda)
    center <- sum(ratios) / n_compared
    center <- center + sum(ratios - center) / n_compared
    sqrt(sum((ratios - center)^2) / (n_compared - 1)) / center
  }
  # Blocks that are each constant leave nothing to compare.
  if (!is.finite(variation(0.5))) return(NULL)
  stats::optimize(variation, c(0, 1))$minimum
}

# lambda = "auto": Guerrero's parameter, or none where that power takes the
# series out of double precision (a series near its limits). At seasons of a
# day and more, a series with zeros and no negative values (solar power at
# night, counts of quiet hours), where Guerrero's method does not apply,
# takes lambda = 1: the models on the data's own scale, and their forecasts
# cut at 0 with the mass below it put at 0, so that the intervals of the
# hours that are always 0 do not reach far below it.
auto_lambda <- function(y, period) {
  lambda <- guerrero_lambda(y, period)
  if (is.null(lambda)) return(if (period >= long_season && zeros_not_negative(y)) 1)
  transformed <- box_cox(y, lambda)
  if (!representable(transformed, y) || !keeps_precision(transformed, y, lambda)) return(NULL)
  lambda
}

zeros_not_negative <- function(y) {
  observed <- y[!is.na(y)]
  any(observed == 0) && all(observed >= 0)
}

# Whether the Box-Cox values `transformed` of `y` keep the digits of the
# series' variation: as many as `y` itself holds, up to `kept_digits`. A
# power near 0 at a level far above the variation (3e13 plus a few hundred)
# leaves y^lambda within a few rounding errors of 1, so the transformed
# series, and the forecasts transformed back, would be rounding noise; such
# a series is all but linear under any power, and is better left as it is.
# Digits are counted as the spread over the rounding error of the values:
# eps times their size, and for a power lambda eps y^lambda / |lambda| from
# the rounding of y^lambda before 1 is taken off.
keeps_precision <- function(transformed, y, lambda) {
  eps <- .Machine$double.eps
  y <- y[!is.na(y)]
  transformed <- transformed[!is.na(transformed)]
  power <- box_cox_power(lambda)
  rounding <- max(abs(transformed),
                  if (power != 0) max(y^power) / abs(power)) * eps
  digits <- stats::sd(transformed) / rounding
  # The series' own digits, in its unit so that the squares stay in range.
  y <- y / value_unit(max(abs(y)))
  series_digits <- stats::sd(y) / (max(abs(y)) * eps)
  isTRUE(digits >= 0.5 * min(series_digits, kept_digits))
}

# The digits of a series' variation that an automatic transformation must keep.
kept_digits <- 1e8

# Box-Cox parameters closer to 0 than this are taken as 0, the logarithm:
# y^lambda - 1 then holds fewer than 8 of the digits of lambda * log(y), so
# the transformation would be the logarithm blurred by rounding.
log_lambda_bound <- 1e-8

# The Box-Cox parameter the transformations use for `lambda`.
box_cox_power <- function(lambda) {
  if (abs(lambda) < log_lambda_bound) 0 else lambda
}

box_cox <- function(y, lambda) {
  if (is.null(lambda)) return(y)
  lambda <- box_cox_power(lambda)
  if (lambda <= 0 && any(y <= 0, na.rm = TRUE)) {
    stop_arg("y", "must be positive for a Box-Cox transformation with lambda <= 0.")
  }
  if (lambda > 0 && any(y < 0, na.rm = TRUE)) {
    stop_arg("y", "must not be negative for a Box-Cox transformation.")
  }
  if (lambda == 0) log(y) else (y^lambda - 1) / lambda
}

# Which values on the transformed scale lie beyond the range of the Box-Cox
# transformation, past -1 / lambda, where its base lambda * x + 1 is negative
# (for lambda > 0) or not positive (for lambda < 0). A base of 0 with
# lambda > 0 is the value 0 itself, still in range.
beyond_box_cox_range <- function(x, lambda) {
  if (is.null(lambda) || box_cox_power(lambda) == 0) return(logical(length(x)))
  base <- lambda * x + 1
  !is.na(base) & (if (lambda > 0) base < 0 else base <= 0)
}

# The inverse of box_cox(), applied to quantiles and to quadrature points.
# Values beyond the transformation's range (see beyond_box_cox_range()) are
# cut to its limit: 0, the smallest value a non-negative series takes, for
# lambda > 0; Inf for lambda < 0. Such a value no longer follows from the fit,
# so callers that hand it out say so; the cut itself stays silent, since the
# points of an integral pass the range without any value handed out doing so.
inverse_box_cox <- function(x, lambda) {
  if (is.null(lambda)) return(x)
  lambda <- box_cox_power(lambda)
  if (lambda == 0) return(exp(x))
  base <- lambda * x + 1
  base[beyond_box_cox_range(x, lambda)] <- 0
  base^(1 / lambda)
}

# Upper bounds more than this many times the range of the data above its
# largest value are explosive (see explosive_bound()).
explosive_multiple <- 100

# Which horizons (rows of `upper`, the upper interval ends on the data's
# scale, one column per level) have an upper end more than `multiple` times
# the range of the observed `x` above their largest value. Under a Box-Cox
# transformation with lambda < 1 the back-transformation stretches the upper
# tail, so that an interval of moderate width on the transformed scale can
# reach far beyond anything observed.
explosive_bound <- function(upper, x, multiple = explosive_multiple) {
  observed <- range(x, na.rm = TRUE)
  limit <- observed[2] + multiple * diff(observed)
  rowSums(as.matrix(upper) > limit, na.rm = TRUE) > 0
}

# The unit in which values of about size x are held: 1, unless x or its
# square leaves the range of double precision, then the power of two next
# below x (0, the level of an all-zero series, has no size to keep: 1). Dividing by a power of two is exact, so a unit changes no digit.
value_unit <- function(x) {
  if (x == 0 || (x > 2^-400 && x < 2^400)) return(1)
  2^floor(log2(x))
}

# The series centred on its mean and divided by its standard deviation, so
# that the fit does not depend on the units or the level of the data. A series
# without spread is divided by the size of its level instead. Missing values
# stay missing and take no part in the centre and scale. `unit` (see
# value_unit()) is the unit of the series' largest value: the mean and the
# standard deviation are taken in it, so that neither overflows nor
# underflows, and the fit keeps its data-unit quantities in it.
standardise <- function(values) {
  unit <- value_unit(max(abs(values), na.rm = TRUE))
  values <- values / unit
  center <- mean(values, na.rm = TRUE)
  scale <- stats::sd(values, na.rm = TRUE)
  if (!is.finite(scale) || scale <= 0) scale <- max(abs(center), 1)
  list(values = (values - center) / scale, center = center * unit,
       scale = scale * unit, unit = unit)
}

# Log Jacobian of the map from the data to the standardised, transformed
# series that the models score: adding it to a log evidence of the
# standardised series gives the log density of the data on their own scale,
# so that evidences of different transformations and units compare.
log_jacobian <- function(x, lambda, data_scale) {
  box_cox_part <- if (is.null(lambda)) 0
                  else (box_cox_power(lambda) - 1) * sum(log(x), na.rm = TRUE)
  box_cox_part - sum(!is.na(x)) * log(data_scale)
}
