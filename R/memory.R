# Memory: what the process can still allocate, and the size checks made
# before a result is allocated.

# Size checks, made before any result is allocated: the native routines count
# the elements of a matrix or array in 32 bits, and no result may need more
# memory than the process can still take.
max_native_elements <- 2^32 - 1

# Memory the process can still allocate, in bytes: the memory available on the
# machine, less what the address-space limit (ulimit -v) leaves. Inf where the
# system does not tell.
available_memory <- function() {
  read_field <- function(file, pattern) {
    lines <- tryCatch(readLines(file, warn = FALSE), error = function(e) character())
    value <- suppressWarnings(as.numeric(
      sub(pattern, "\\1", grep(pattern, lines, value = TRUE)[1])))
    if (length(value) && !is.na(value)) value else Inf
  }
  free <- 1024 * read_field("/proc/meminfo", "^MemAvailable:\\s+(\\d+) kB.*")
  limit <- read_field("/proc/self/limits", "^Max address space\\s+(\\d+)\\s.*")
  used <- 1024 * read_field("/proc/self/status", "^VmSize:\\s+(\\d+) kB.*")
  min(free, if (is.finite(limit)) limit - used else Inf)
}

# `results` and `working`: the element counts (doubles) of the results and of
# the working matrices of a call, each one matrix or array. A native routine
# (`native`) builds its results and then copies them into R objects, so they
# count twice. Refused with an error that names `args`, the arguments that set
# the size.
unchecked_bytes <- 64 * 2^20

check_result_size <- function(results, args, working = numeric(), native = TRUE) {
  verb <- if (length(args) > 1L) "ask" else "asks"
  elements <- c(results, working)
  if (native && any(elements > max_native_elements)) {
    stop_arg(args, sprintf(paste("%s for a result of %.4g elements, more than the",
                                 "%.0f that the native routines can hold."),
                           verb, max(elements), max_native_elements))
  }
  bytes <- 8 * (sum(elements) + native * sum(results))
  # Small requests skip the look-up of the free memory, which costs more than
  # a small kernel call.
  if (bytes <= unchecked_bytes) return(invisible(bytes))
  available <- available_memory()
  if (bytes > available) {
    stop_arg(args, sprintf("%s for results of %s, more than the %s of memory available.",
                           verb, format_bytes(bytes), format_bytes(available)))
  }
  invisible(bytes)
}

format_bytes <- function(bytes) {
  format(structure(bytes, class = "object_size"), units = "auto", standard = "SI",
         digits = 3L)
}
