# Peak memory and wall time of whole forecasts on long seasons, of the
# package before a change and after it, side by side in one run. Every fit
# runs in a child R whose peak resident size (VmHWM of /proc/self/status,
# Linux) it reports at the end. The children run under a cap on their
# address space (`ulimit -v`, default 5 GiB), so that the build before the
# change cannot take the machine's memory: a fit that needs more fails, and
# the table says so.
# Run: Rscript bench/memory.R BEFORE_LIBRARY [CAP_GIB]
# (BEFORE_LIBRARY as for bench/workflow.R; the build after the change is the
# one found first on the library path.)
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/memory.R BEFORE_LIBRARY [CAP_GIB]")
before_library <- normalizePath(args[[1]])
cap_gib <- if (length(args) >= 2L) as.numeric(args[[2]]) else 5
after_library <- dirname(find.package("Quorvial"))

cases <- list(
  list(label = "daily, period 365, n = 1095, ANA, h = 10",
       code = c("y <- ts(10 + rnorm(1095) + sin(2 * pi * (1:1095) / 365), frequency = 365)",
                "fc <- forecast(bayes_ets(y, model = 'ANA'), h = 10)")),
  list(label = "daily, period 365, n = 1000, auto, h = 10",
       code = c("y <- ts(10 + rnorm(1000) + sin(2 * pi * (1:1000) / 365), frequency = 365)",
                "fc <- forecast(bayes_ets(y), h = 10)")),
  list(label = "hourly, period 168, n = 2000, auto, h = 10",
       code = c("y <- ts(10 + rnorm(2000) + sin(2 * pi * (1:2000) / 168), frequency = 168)",
                "fc <- forecast(bayes_ets(y), h = 10)")),
  list(label = "period 120, n = 360, ANA, h = 5",
       code = c("y <- ts(10 + rnorm(360) + sin(2 * pi * (1:360) / 120), frequency = 120)",
                "fc <- forecast(bayes_ets(y, model = 'ANA'), h = 5)")),
  # The design builder alone, one draw, a season far longer than the series
  # (results: 288 MB and 648 MB).
  list(label = "ets_design, n = 100, period 6000, 1 draw, no final map",
       code = "d <- ets_design(rnorm(100), cbind(.3, .1), seasonal = TRUE, period = 6000, keep_final = FALSE)"),
  list(label = "ets_design, n = 100, period 9000, 1 draw, no final map",
       code = "d <- ets_design(rnorm(100), cbind(.3, .1), seasonal = TRUE, period = 9000, keep_final = FALSE)"),
  # A season shorter than the series, 3 draws (results: 2 x 65 MB).
  list(label = "ets_design, n = 2000, period 2000, 3 draws, final map",
       code = "d <- ets_design(rnorm(2000), cbind(c(.3, .2, .1), c(.1, .2, .3)), seasonal = TRUE, period = 2000)"),
  # Design and marginal likelihood with the posterior, 64 draws of p = 366.
  list(label = "ets_design + marginal likelihood, n = 730, period 365, 64 draws",
       code = c("d <- ets_design(rnorm(730), cbind(runif(64, .1, .5), runif(64, .05, .2)), seasonal = TRUE, period = 365, keep_final = FALSE)",
                "f <- ets_marginal_likelihood(d, numeric(366), diag(366), 3, 1, 730)"))
)

rscript <- file.path(R.home("bin"), "Rscript")
measure <- function(case, library) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(library)),
    "suppressPackageStartupMessages(library(Quorvial))",
    "set.seed(1)",
    "start <- proc.time()[['elapsed']]",
    case$code,
    "peak <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
    "cat('peak_kb', gsub('[^0-9]', '', peak), 'seconds', proc.time()[['elapsed']] - start, '\\n')"
  ), script)
  command <- sprintf("ulimit -v %d && %s --vanilla %s 2>&1", round(cap_gib * 2^20),
                     shQuote(rscript), shQuote(script))
  output <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE))
  result <- grep("^peak_kb", output, value = TRUE)
  if (length(result) == 0L) {
    failure <- grep("Error|bad_alloc|cannot allocate", output, value = TRUE)
    return(data.frame(peak_mib = NA, seconds = NA,
                      note = paste0("failed under the ", cap_gib, " GiB cap: ",
                                    trimws(failure[1]))))
  }
  fields <- strsplit(result, " ")[[1]]
  data.frame(peak_mib = as.numeric(fields[2]) / 1024, seconds = as.numeric(fields[4]),
             note = "")
}

cat(sprintf("before: %s\nafter: %s\ncap: %g GiB of address space per child\n\n",
            before_library, after_library, cap_gib))
cat("| case | before peak (MiB) | before (s) | after peak (MiB) | after (s) | note |\n")
cat("|---|---:|---:|---:|---:|---|\n")
for (case in cases) {
  before <- measure(case, before_library)
  after <- measure(case, after_library)
  note <- paste(c(if (nzchar(before$note)) paste("before", before$note),
                  if (nzchar(after$note)) paste("after", after$note)), collapse = "; ")
  cat(sprintf("| %s | %.0f | %.1f | %.0f | %.1f | %s |\n", case$label, before$peak_mib,
              before$seconds, after$peak_mib, after$seconds, note))
}
