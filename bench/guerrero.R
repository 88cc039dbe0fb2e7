# Time of Guerrero's choice of the Box-Cox parameter (the criterion over
# every block of the series at once) of the package before a change and
# after it, side by side in one run, on 20 yearly series of 28 values made
# as bench/workflow.R makes them and on four monthly series that R ships;
# and the parameters of both builds, which must agree to 1e-10.
# Each build runs in its own child process, which reports the median of
# bench::mark()'s timings of the whole set; the rounds alternate between the
# builds, and the fastest median over the rounds is reported.
#   Rscript bench/guerrero.R BEFORE_LIBRARY [ROUNDS]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/guerrero.R BEFORE_LIBRARY [ROUNDS]")
before_library <- normalizePath(args[[1]])
rounds <- if (length(args) >= 2L) as.integer(args[[2]]) else 3L
after_library <- dirname(find.package("Quorvial"))
for (package in "bench") {
  if (!requireNamespace(package, quietly = TRUE)) stop("this benchmark needs ", package)
}

child <- '
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[[1]], .libPaths()))
library(Quorvial)
set.seed(42)
yearly <- lapply(1:20, function(i) 50 + cumsum(rnorm(28, 0.5)))
monthly <- lapply(list(AirPassengers, nottem, co2, UKDriverDeaths), as.numeric)
guerrero <- Quorvial:::guerrero_lambda
sets <- list(yearly = list(series = yearly, period = 1L),
             monthly = list(series = monthly, period = 12L))
out <- lapply(sets, function(set) {
  run <- function() lapply(set$series, guerrero, set$period)
  timing <- bench::mark(run(), min_iterations = 50, check = FALSE)
  list(seconds = as.numeric(timing$median), lambda = unlist(lapply(run(), function(l) if (is.null(l)) NA else l)))
})
saveRDS(out, args[[2]])
'
child_file <- tempfile(fileext = ".R")
writeLines(child, child_file)
run_build <- function(library) {
  result <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"), c(child_file, library, result))
  if (status != 0) stop("the child of ", library, " failed")
  readRDS(result)
}
best <- list()
for (round in seq_len(rounds)) {
  for (build in c("before", "after")) {
    out <- run_build(if (build == "before") before_library else after_library)
    for (set in names(out)) {
      key <- paste(build, set)
      if (is.null(best[[key]]) || out[[set]]$seconds < best[[key]]$seconds) best[[key]] <- out[[set]]
    }
  }
}
for (set in c("yearly", "monthly")) {
  before <- best[[paste("before", set)]]
  after <- best[[paste("after", set)]]
  cat(sprintf(paste("%s: %d series, before %.3f ms, after %.3f ms, ratio %.2f;",
                    "largest difference of lambda %.2g (relative %.2g)\n"),
              set, length(after$lambda), 1e3 * before$seconds, 1e3 * after$seconds,
              after$seconds / before$seconds,
              max(abs(after$lambda - before$lambda), na.rm = TRUE),
              max(abs(after$lambda / before$lambda - 1), na.rm = TRUE)))
}
