# A compact predictive distribution: per horizon, the quantile function of
# the full Student-t mixture as a piecewise Chebyshev interpolant, a few dozen
# numbers in place of a thousand or more components.
#
# The quantile function is taken on the scale z of the mixture's own Student-t
# (p = pt(z, df)): there a single component's quantile is linear in z and the
# mixture's is smooth and close to linear, so a polynomial of modest degree
# matches it to the tolerance of the mixture quantiles. The interpolant covers
# z in [-z_max, z_max], the probabilities compact_tail to 1 - compact_tail,
# first as one panel of compact_nodes Chebyshev points; a panel whose last
# Chebyshev coefficients are not negligible is halved, and all panels of one
# round are solved in one call of the mixture quantile routine. Beyond the
# covered range the quantile function goes on linearly in z with its slope at
# the end.

# Chebyshev points per panel; the probabilities the panels cover; the most
# halvings of a panel.
compact_nodes <- 33L
compact_tail <- 5e-4
compact_max_splits <- 8L

# A panel is kept when its last two Chebyshev coefficients are below this
# fraction of the mixture's mean scale, a thirtieth of the tolerance of the
# interval ends (interval_tolerance): the coefficients can understate the
# interpolation error about tenfold where a component of small weight bends
# the quantile function (a 12-quarter fit's mixture missed by 1.1e-8 at a
# tenth). Its nodes are solved three times tighter still.
compact_tolerance <- 3e-10
compact_node_tolerance <- 1e-10

# Components whose weights add to less than this fraction of the total are
# left out of the compact distribution: they move no quantile in 0.001 to
# 0.999 by more than about 1e-9 of the scale.
negligible_share <- 1e-12

# Chebyshev points of the second kind on [-1, 1], increasing, their
# barycentric weights, the rows of the map from values to the last two
# Chebyshev coefficients, and the differentiation matrix at the points.
chebyshev_basis_of <- function(n) {
  j <- seq_len(n) - 1L
  points <- -cos(pi * j / (n - 1L))
  weights <- (-1)^j
  weights[c(1L, n)] <- weights[c(1L, n)] / 2
  # c_k = 2 / (n - 1) * sum_j'' v_j T_k(x_j), halved for k = n - 1.
  tail_degree <- c(n - 2L, n - 1L)
  polynomials <- cos(outer(tail_degree, acos(points)))
  end_halves <- rep(1, n)
  end_halves[c(1L, n)] <- 0.5
  tail_rows <- 2 / (n - 1L) * polynomials * rep(end_halves, each = 2L)
  tail_rows[2L, ] <- tail_rows[2L, ] / 2
  differences <- outer(points, points, "-")
  diag(differences) <- 1
  differentiation <- outer(1 / weights, weights) / differences
  diag(differentiation) <- 0
  diag(differentiation) <- -rowSums(differentiation)
  list(points = points, weights = weights, tail_rows = tail_rows,
       differentiation = differentiation)
}
chebyshev_basis <- chebyshev_basis_of(compact_nodes)

# The compact form of a predictive mixture as predictive_mixture() makes it
# (class "compact_mixture"): per horizon, `center` (the mixture's mean),
# `breaks` (the panels' ends on the z scale) and `values` (one column of node
# quantiles per panel, relative to `center`), with the mixture's `mean` and
# `variance`; all on the scale the models are fitted on and in units of
# `unit`, with the shared `df` and the fit's `lambda`. Quantiles relative to
# the mean keep the precision of the polynomials and their slopes at any
# level, and values in units of `unit` stay far from overflow.
compact_mixture <- function(distribution) {
  weight <- distribution$weight / sum(distribution$weight)
  order <- order(weight)
  kept <- sort(order[cumsum(weight[order]) > negligible_share])
  df <- distribution$df
  panels <- list()
  moments <- by_blocks(distribution, 2L, function(location, scale, horizons) {
    mean <- colSums(weight * location)
    centred <- location - rep(mean, each = nrow(location))
    panels <<- c(panels, compact_block(weight[kept], centred[kept, , drop = FALSE],
                                       scale[kept, , drop = FALSE], df, mean))
    spread <- if (df > 2) df / (df - 2) else Inf
    cbind(mean, colSums(weight * (centred^2 + spread * scale^2)))
  })
  structure(list(horizons = panels, mean = moments[, 1], variance = moments[, 2],
                 df = df, lambda = distribution$lambda, unit = distribution$unit),
            class = "compact_mixture")
}

# The panels of every horizon (columns of location and scale, relative to
# `center`) of one block, a few horizons at a time. Neighbouring horizons
# need about the same panels, so each group starts from the halvings that
# every horizon of the group before it needed.
compact_block <- function(weight, location, scale, df, center) {
  groups <- consecutive_blocks(ncol(location), compact_group)
  depth <- 0L
  horizons <- list()
  for (columns in groups) {
    group <- compact_panels(weight, location[, columns, drop = FALSE],
                            scale[, columns, drop = FALSE], df, depth)
    depth <- min(vapply(group, `[[`, 0L, "depth"))
    horizons <- c(horizons, group)
  }
  Map(function(horizon, center) {
    list(center = center, breaks = horizon$breaks, values = horizon$values)
  }, horizons, center)
}

# Horizons solved together, as one group of compact_block().
compact_group <- 24L

# The panels of the horizons (columns), each of z_max * 2^(1 - depth) wide at
# first: panels are halved until their last Chebyshev coefficients are
# negligible, every round solving each panel's nodes for the horizons that
# need it in one call of the mixture quantiles. Per horizon, the ends of its
# panels (`breaks`), their node quantiles (`values`, a column per panel) and
# the fewest halvings of its panels (`depth`).
compact_panels <- function(weight, location, scale, df, depth) {
  z_max <- stats::qt(compact_tail, df, lower.tail = FALSE)
  mean_scale <- colSums(weight * scale)
  basis <- chebyshev_basis
  n <- compact_nodes
  found <- replicate(ncol(location), list(), simplify = FALSE)
  ends <- seq(-z_max, z_max, length.out = 2^depth + 1)
  pending <- data.frame(horizon = rep(seq_len(ncol(location)), each = 2^depth),
                        lower = ends[-length(ends)], upper = ends[-1L], depth = depth)
  while (nrow(pending)) {
    halves <- list()
    panel_of <- paste(pending$lower, pending$upper)
    for (panel in unique(panel_of)) {
      rows <- which(panel_of == panel)
      lower <- pending$lower[rows[1]]
      upper <- pending$upper[rows[1]]
      z <- (upper + lower) / 2 + basis$points * (upper - lower) / 2
      columns <- pending$horizon[rows]
      quantiles <- kernel_mixture_quantiles(weight, location[, columns, drop = FALSE],
                                            scale[, columns, drop = FALSE], df,
                                            stats::pt(z, df), compact_node_tolerance,
                                            args = "h")
      tails <- abs(quantiles %*% t(basis$tail_rows))
      for (i in seq_along(rows)) {
        h <- columns[i]
        level <- pending$depth[rows[i]]
        if (level == compact_max_splits ||
            max(tails[i, ]) <= compact_tolerance * mean_scale[h]) {
          found[[h]][[length(found[[h]]) + 1L]] <- list(lower = lower, upper = upper,
                                                        values = quantiles[i, ],
                                                        depth = level)
        } else {
          middle <- (lower + upper) / 2
          halves[[length(halves) + 1L]] <- data.frame(
            horizon = h, lower = c(lower, middle), upper = c(middle, upper),
            depth = level + 1L)
        }
      }
    }
    pending <- do.call(rbind, c(list(pending[0, ]), halves))
  }
  lapply(found, function(panels) {
    panels <- panels[order(vapply(panels, `[[`, 0, "lower"))]
    list(breaks = c(vapply(panels, `[[`, 0, "lower"), panels[[length(panels)]]$upper),
         values = vapply(panels, `[[`, numeric(n), "values"),
         depth = min(vapply(panels, `[[`, 0L, "depth")))
  })
}

# The quantile function of one horizon at z (and, with `slope = TRUE`, its
# derivative dx/dz): the panel's polynomial in barycentric form inside the
# panels, a straight line with the end slope outside.
compact_quantile_z <- function(horizon, z, slope = FALSE) {
  breaks <- horizon$breaks
  values <- horizon$values
  panel <- if (length(breaks) == 2L) rep(1L, length(z))
           else findInterval(z, breaks, all.inside = TRUE)
  lower <- breaks[panel]
  half_width <- (breaks[panel + 1L] - lower) / 2
  s <- (z - lower) / half_width - 1
  outside <- s < -1 | s > 1
  any_outside <- any(outside)
  if (any_outside) s <- pmin(pmax(s, -1), 1)
  x <- barycentric(s, values, panel)
  if (!slope && !any_outside) return(x)
  dx <- barycentric(s, chebyshev_basis$differentiation %*% values, panel) / half_width
  if (any_outside) {
    edge <- ifelse(z < breaks[1L], breaks[1L], breaks[length(breaks)])
    x[outside] <- x[outside] + dx[outside] * (z[outside] - edge[outside])
  }
  if (slope) list(x = x, slope = dx) else x
}

# The polynomials through the Chebyshev points with the values in the
# columns of `values`, at the positions s in [-1, 1], point i on the
# polynomial of column panel[i].
barycentric <- function(s, values, panel) {
  basis <- chebyshev_basis
  if (length(s) == 1L) {
    node_values <- values[, panel]
    distance <- s - basis$points
    if (any(distance == 0)) return(node_values[distance == 0])
    terms <- basis$weights / distance
    return(sum(terms * node_values) / sum(terms))
  }
  node_values <- t(values)[panel, , drop = FALSE]
  distance <- s - rep(basis$points, each = length(s))
  dim(distance) <- c(length(s), compact_nodes)
  hit <- distance == 0
  distance[hit] <- 1
  terms <- rep(basis$weights, each = length(s)) / distance
  value <- rowSums(terms * node_values) / rowSums(terms)
  on_node <- which(hit, arr.ind = TRUE)
  value[on_node[, 1]] <- node_values[on_node]
  value
}

# Quantiles of one horizon at probabilities p, relative to its center and in
# its units, as all the horizon's values are.
compact_quantile <- function(horizon, df, p) {
  x <- rep(NA_real_, length(p))
  inside <- !is.na(p) & p > 0 & p < 1
  x[inside] <- compact_quantile_z(horizon, stats::qt(p[inside], df))
  x[!is.na(p) & p == 0] <- -Inf
  x[!is.na(p) & p == 1] <- Inf
  x
}

# The z of the quantile function at the values x (relative to the center,
# in the horizon's units; its inverse): the panel
# from the quantiles at the breaks, then safeguarded Newton steps on the
# panel's polynomial, bisection where a step would leave the bracket.
compact_inverse <- function(horizon, x) {
  breaks <- horizon$breaks
  n_breaks <- length(breaks)
  edges <- c(horizon$values[1L, ], horizon$values[compact_nodes, n_breaks - 1L])
  panel <- findInterval(x, edges, all.inside = TRUE)
  lower <- breaks[panel]
  upper <- breaks[panel + 1L]
  # Outside the panels the quantile function is linear: one Newton step
  # from the end is exact there.
  z <- ifelse(x < edges[1L], breaks[1L], ifelse(x > edges[n_breaks], breaks[n_breaks],
              lower + (upper - lower) * (x - edges[panel]) /
                (edges[panel + 1L] - edges[panel])))
  outside <- x < edges[1L] | x > edges[n_breaks]
  if (any(outside)) {
    end <- compact_quantile_z(horizon, z[outside], slope = TRUE)
    z[outside] <- z[outside] + (x[outside] - end$x) / end$slope
  }
  inside <- which(!outside)
  tolerance <- 1e-14 * (breaks[n_breaks] - breaks[1L])
  for (iteration in seq_len(60L)) {
    if (!length(inside)) break
    at <- compact_quantile_z(horizon, z[inside], slope = TRUE)
    high <- at$x > x[inside]
    upper[inside][high] <- z[inside][high]
    lower[inside][!high] <- z[inside][!high]
    step <- (x[inside] - at$x) / at$slope
    next_z <- z[inside] + step
    bisect <- !is.finite(next_z) | next_z <= lower[inside] | next_z >= upper[inside]
    next_z[bisect] <- (lower[inside][bisect] + upper[inside][bisect]) / 2
    done <- abs(next_z - z[inside]) <= tolerance
    z[inside] <- next_z
    inside <- inside[!done]
  }
  z
}

# The z of the data-scale values `y` at horizon `h`: NA for NA, -Inf at
# -Inf and below the range of the transformation, Inf at Inf.
compact_z <- function(compact, h, y) {
  horizon <- compact$horizons[[h]]
  compact_z_of(horizon, to_model_scale(compact, y) - horizon$center)
}

# The same for values `x` relative to the horizon's center, in its units.
compact_z_of <- function(horizon, x) {
  z <- x
  finite <- is.finite(x)
  z[finite] <- compact_inverse(horizon, x[finite])
  z
}

# The log density of one horizon at the z of values: the Student-t density of
# z over the slope of the quantile function there, in the horizon's units;
# -Inf at the ends, NA for NA.
compact_log_density_z <- function(horizon, z, df) {
  out <- z
  finite <- is.finite(z)
  out[!is.na(z) & !finite] <- -Inf
  slope <- compact_quantile_z(horizon, z[finite], slope = TRUE)$slope
  out[finite] <- stats::dt(z[finite], df, log = TRUE) - log(slope)
  out
}

#' @export
quantile.compact_mixture <- function(x, probs, ...) {
  values <- vapply(x$horizons, function(horizon) {
    horizon$center + compact_quantile(horizon, x$df, probs)
  }, numeric(length(probs)))
  to_data_scale(x, t(matrix(values, length(probs))))
}

# The mean on the data's scale; under a Box-Cox transformation that of the
# quantile function at the nodes of truncated_t_quadrature(), as
# mean.predictive_mixture() cuts each component.
#' @export
mean.compact_mixture <- function(x, ...) {
  if (is.null(x$lambda)) return(x$mean * x$unit)
  quadrature <- truncated_t_quadrature(x$df)
  vapply(x$horizons, function(horizon) {
    values <- horizon$center + compact_quantile_z(horizon, quadrature$node)
    sum(quadrature$weight * to_data_scale(x, matrix(values)))
  }, 0)
}

# The compact form keeps the mixture's quantile function, not its
# components, so it cannot rescale them: only `factors = 1`.
#' @export
predictive_cdf.compact_mixture <- function(distribution, y, factors = 1) {
  if (!identical(factors, 1)) {
    stop_arg("factors", "must be 1: the compact form keeps no components to rescale.")
  }
  matrix(vapply(seq_along(y), function(h) {
    stats::pt(compact_z(distribution, h, y[h]), distribution$df)
  }, 0))
}

#' @export
predictive_log_density.compact_mixture <- function(distribution, y) {
  out <- vapply(seq_along(y), function(h) {
    compact_log_density_z(distribution$horizons[[h]], compact_z(distribution, h, y[h]),
                          distribution$df)
  }, 0)
  reached <- is.finite(out)
  if (!is.null(distribution$lambda)) {
    out[reached] <- out[reached] + (distribution$lambda - 1) * log(y[reached])
  }
  out - log(distribution$unit)
}
