test_that("Halton points are scrambled radical inverses, drawn in the documented order", {
  for (case in list(c(n = 1, dim = 1), c(n = 12, dim = 3), c(n = 600, dim = 7))) {
    n <- case[["n"]]
    dim <- case[["dim"]]
    set.seed(21)
    points <- Quorvial:::halton_points(n, dim)
    after <- .Random.seed
    # First one uniform per digit value of every digit position, bases in
    # turn: a position's permutation maps digit v to the index, less one, of
    # the (v + 1)-th smallest of the position's uniforms. Then the shifts. Point i is the
    # radical inverse of i with every digit permuted, shifted modulo 1.
    set.seed(21)
    bases <- c(2, 3, 5, 7, 11, 13, 17)[seq_len(dim)]
    n_digits <- ceiling(log(n + 1, bases)) + 2
    keys <- lapply(seq_len(dim), function(j) {
      lapply(seq_len(n_digits[j]), function(digit) stats::runif(bases[j]))
    })
    shifts <- stats::runif(dim)
    expected <- matrix(0, n, dim)
    for (j in seq_len(dim)) {
      base <- bases[j]
      for (i in seq_len(n)) {
        value <- 0
        rest <- i
        for (digit in seq_len(n_digits[j])) {
          permutation <- order(keys[[j]][[digit]]) - 1
          value <- value + permutation[rest %% base + 1] / base^digit
          rest <- rest %/% base
        }
        expected[i, j] <- (value + shifts[j]) %% 1
      }
    }
    expect_equal(points, expected, tolerance = 1e-14, label = paste(n, dim))
    expect_identical(after, .Random.seed, label = paste(n, dim))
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
