# What a warm period-168 fit (n = 1000, `bayes_ets()` defaults plus
# `forecast(h = 48)`, the series of bench/long-season-fits.R, forecast loaded)
# leaves to R's garbage collector, for builds taking turns in child
# processes:
#
#   taskset -c N Rscript bench/fit-garbage.R LIBRARY_A LIBRARY_B [ROUNDS]
#
# Per round and build, a child fits once (filling the session's tables), then
# times three fits, and reports per fit: the median elapsed seconds, the
# seconds in collections (gc.time()), the collections of each level (from
# gcinfo()'s lines), the seconds and collection seconds of the kept draws'
# final-state posteriors (keep_draws()), and the megabytes of the native
# routines' results by routine (one more fit, traced). Prints a markdown
# table of the medians over the rounds.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/fit-garbage.R LIBRARY_A LIBRARY_B [ROUNDS]")
libraries <- normalizePath(args[1:2])
rounds <- if (length(args) >= 3L) as.integer(args[3]) else 3L

child_code <- '
suppressPackageStartupMessages(library(Quorvial, lib.loc = library_path))
set.seed(168)
hourly_y <- 100 + 10 * sin(2 * pi * (1:1000) / 24) + 4 * sin(2 * pi * (1:1000) / 168) +
  cumsum(rnorm(1000, 0, 0.3)) + rnorm(1000)
y <- ts(hourly_y, frequency = 168)
invisible(forecast::msts(hourly_y, c(24, 168)))
ns <- asNamespace("Quorvial")
keep_seconds <- c(elapsed = 0, gc = 0)
original_keep <- get("keep_draws", ns)
assignInNamespace("keep_draws", function(...) {
  started <- c(proc.time()[["elapsed"]], gc.time()[1])
  on.exit(keep_seconds <<- keep_seconds +
            c(proc.time()[["elapsed"]], gc.time()[1]) - started)
  original_keep(...)
}, "Quorvial")
run <- function() {
  set.seed(1)
  Quorvial::forecast(Quorvial::bayes_ets(y), h = 48)
}
invisible(run())
keep_seconds[] <- 0
messages <- textConnection("gc_lines", "w", local = TRUE)
sink(messages, type = "message")
invisible(gcinfo(TRUE))
gc_before <- gc.time()[1]
elapsed <- vapply(1:3, function(i) system.time(run())[["elapsed"]], 0)
gc_seconds <- (gc.time()[1] - gc_before) / 3
invisible(gcinfo(FALSE))
sink(type = "message")
close(messages)
levels <- vapply(0:2, function(level) {
  sum(grepl(sprintf("(level %d)", level), gc_lines, fixed = TRUE)) / 3
}, 0)
routines <- c("build_design_and_c_batch", "marginal_likelihood_rb",
              "final_states_posterior_rb")
result_bytes <- stats::setNames(numeric(length(routines)), routines)
for (routine in routines) {
  local({
    name <- routine
    original <- get(name, ns)
    assignInNamespace(name, function(...) {
      result <- original(...)
      result_bytes[[name]] <<- result_bytes[[name]] + as.numeric(utils::object.size(result))
      result
    }, "Quorvial")
  })
}
invisible(run())
cat(stats::median(elapsed), gc_seconds, levels, keep_seconds / 3, result_bytes / 1e6)
'
child <- function(library_path) {
  file <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               sprintf("library_path <- '%s'", library_path), child_code), file)
  scan(text = system2(file.path(R.home("bin"), "Rscript"), file, stdout = TRUE),
       quiet = TRUE)
}
columns <- c("warm fit (s)", "collections (s)", "level 0", "level 1", "level 2",
             "kept draws (s)", "their collections (s)", "design results (MB)",
             "marginal likelihood results (MB)", "final-state results (MB)")
figures <- lapply(seq_len(rounds), function(round) lapply(libraries, child))
medians <- lapply(seq_along(libraries), function(i) {
  apply(vapply(figures, `[[`, numeric(length(columns)), i), 1, stats::median)
})
cat(sprintf("%d rounds, per warm fit; A: %s; B: %s", rounds, libraries[1], libraries[2]), "",
    paste("| build |", paste(columns, collapse = " | "), "|"),
    paste0("|---|", strrep("---:|", length(columns))),
    vapply(seq_along(libraries), function(i) {
      sprintf("| %s | %s |", c("A", "B")[i],
              paste(formatC(medians[[i]], format = "f", digits = 3), collapse = " | "))
    }, ""), sep = "\n")
