test_that("the Halton sequence holds the radical inverses of the indices, digits permuted", {
  # Faure's permutations, digit v to the (v + 1)-th value: worked by hand
  # from his rule (twice half the even base's, then plus one; the odd base's
  # from the even one below, its middle digit inserted in the middle).
  faure <- list(`2` = 0:1, `3` = 0:2, `5` = c(0, 3, 2, 1, 4), `7` = c(0, 2, 5, 3, 1, 4, 6),
                `11` = c(0, 7, 4, 2, 9, 5, 1, 8, 6, 3, 10),
                `13` = c(0, 4, 9, 2, 7, 11, 6, 1, 5, 10, 3, 8, 12),
                `17` = c(0, 9, 4, 13, 2, 11, 6, 15, 8, 1, 10, 5, 14, 3, 12, 7, 16))
  for (base in names(faure)) {
    expect_identical(Quorvial:::faure_permutation(as.integer(base)), as.integer(faure[[base]]))
  }
  for (case in list(c(span = 1, dim = 1), c(span = 12, dim = 3), c(span = 600, dim = 7))) {
    span <- case[["span"]]
    dim <- case[["dim"]]
    bases <- c(2, 3, 5, 7, 11, 13, 17)[seq_len(dim)]
    # Point i in base b: the permuted digits of i, least significant first,
    # as b^-1, b^-2, ... of the value.
    expected <- outer(seq_len(span), bases, Vectorize(function(i, base) {
      digits <- integer(0)
      while (i > 0) {
        digits <- c(digits, faure[[as.character(base)]][i %% base + 1])
        i <- i %/% base
      }
      sum(digits / base^seq_along(digits))
    }))
    expect_equal(Quorvial:::halton_sequence(span, dim), expected, tolerance = 1e-14,
                 label = paste(span, dim))
  }
})

test_that("a window is a run of consecutive points from one uniform", {
  cases <- data.frame(n = c(1, 256, 300, 100000), span = c(16, 4096, 8192, 200000))
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[i]
    span <- cases$span[i]
    expect_identical(Quorvial:::halton_span(n), span)
    set.seed(8)
    rows <- Quorvial:::halton_window(n, span)
    after <- .Random.seed
    set.seed(8)
    start <- floor(stats::runif(1) * (span - n + 1))
    expect_identical(rows, start + seq_len(n))
    expect_identical(after, .Random.seed)
    expect_true(min(rows) >= 1 && max(rows) <= span)
  }
})

test_that("tabulated quantiles are R's Beta and chi-squared quantiles", {
  set.seed(4)
  u <- c(stats::runif(2000), stats::plogis(seq(-27.6, 27.6, length.out = 400)))
  for (shape in list(c(0.5, 0.5), c(0.7, 3.4), c(2, 2), c(9.65, 3.44), c(20, 0.5))) {
    expect_equal(Quorvial:::fast_quantile(u, "beta", shape), stats::qbeta(u, shape[1], shape[2]),
                 tolerance = 1e-12, label = paste(shape, collapse = ", "))
  }
  # Far in the upper tail R's qchisq() itself leaves 1e-10 of the tail
  # probability; there the quantile is checked through the upper tail.
  bulk <- u < 1 - 1e-9
  for (df in c(1, 5, 30)) {
    q <- Quorvial:::fast_quantile(u, "chisq", df)
    expect_equal(q[bulk], stats::qchisq(u[bulk], df), tolerance = 1e-12, label = df)
    expect_equal(stats::pchisq(q[!bulk], df, lower.tail = FALSE), 1 - u[!bulk],
                 tolerance = 1e-12, label = df)
  }
})

test_that("a fit draws the same from the session's tables as from tables made afresh", {
  tables <- Quorvial:::halton_tables
  fit_forecast <- function() {
    set.seed(1)
    forecast(bayes_ets(WWWusage, model = c("ANN", "AAdN")), h = 5)[c("mean", "lower", "upper")]
  }
  rm(list = ls(tables), envir = tables)
  fresh <- fit_forecast()
  # Other fits fill the tables with other sizes and shapes, and with the same.
  set.seed(2)
  bayes_ets(Nile, model = "ANN", control = list(prior_draws = 100, stage_draws = 300))
  bayes_ets(WWWusage, prior = ets_prior())
  expect_gt(length(ls(tables)), 2L)
  expect_identical(fit_forecast(), fresh)
  # Past the most tables the cache starts again, and draws the same.
  with_package_value("halton_max_tables", 1L, expect_identical(fit_forecast(), fresh))
})
