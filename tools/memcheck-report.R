# Reads memcheck's XML log and stops when an error's stacks (where it
# happened, or where an uninitialised value came from) pass through the
# package's shared library.  Errors entirely inside R or its libraries are
# only counted: they are not the package's to fix.
xml_file <- commandArgs(trailingOnly = TRUE)[[1]]
text <- paste(readLines(xml_file, warn = FALSE), collapse = "\n")
pieces <- function(x, name) {
  regmatches(x, gregexpr(sprintf("<%s>.*?</%s>", name, name), x))[[1]]
}
inner <- function(x, name) {
  hit <- pieces(x, name)
  if (length(hit) == 0) return("")
  sub(sprintf("^<%s>(.*)</%s>$", name, name), "\\1", hit[[1]])
}
describe_frame <- function(frame) {
  fn <- inner(frame, "fn")
  place <- if (nzchar(inner(frame, "file"))) {
    paste0(inner(frame, "file"), ":", inner(frame, "line"))
  } else {
    basename(inner(frame, "obj"))
  }
  fn <- gsub("&amp;", "&", gsub("&gt;", ">", gsub("&lt;", "<", fn)))
  sprintf("    %s (%s)", if (nzchar(fn)) fn else "?", place)
}

errors <- pieces(text, "error")
in_package <- grepl("<obj>[^<]*Quorvial\\.so</obj>", errors)
cat(sprintf("memcheck: %d error(s) in the package's code, %d elsewhere\n",
            sum(in_package), sum(!in_package)))
for (error in errors[in_package]) {
  what <- inner(error, "what")
  if (!nzchar(what)) what <- inner(inner(error, "xwhat"), "text")
  cat(inner(error, "kind"), ": ", what, "\n", sep = "")
  for (stack in pieces(error, "stack")) {
    frames <- vapply(pieces(stack, "frame"), describe_frame, character(1))
    cat(utils::head(frames, 8), sep = "\n")
    cat("  --\n")
  }
}
if (any(in_package)) quit(status = 1)
