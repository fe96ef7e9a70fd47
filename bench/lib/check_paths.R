# Lists every file path cited in the documents a reader follows into bench/ (the Markdown files
# under bench/, README.md, the vignettes and the roxygen comments in R/) that does not exist.
# Cited are repository paths (bench/..., R/..., tests/..., ...; not those after "<commit>:", which
# name a file in git's history), Markdown links, and bare file names in backticks, which resolve
# against the citing document's folder, bench/results, src/ or tests/testthat. Run from anywhere:
#   Rscript bench/lib/check_paths.R        (exit status 1 when a path dangles)
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                   value = TRUE))), "..", ".."))
docs <- c(list.files(file.path(root, "bench"), "\\.md$", recursive = TRUE, full.names = TRUE),
          file.path(root, "README.md"),
          list.files(file.path(root, "vignettes"), "\\.Rmd$", full.names = TRUE),
          list.files(file.path(root, "R"), "\\.R$", full.names = TRUE))
top <- "(bench|R|src|tests|vignettes|man|dev|inst)/"
ext <- "\\.(R|sh|md|csv|txt|gz|cpp|h|rds|Rmd)"
missing <- character()
for (doc in docs) {
  lines <- readLines(doc, warn = FALSE)
  if (grepl("\\.R$", doc)) lines <- lines[grepl("^#'", lines)]
  text <- paste(lines, collapse = "\n")
  # Repository paths, wherever they appear (a trailing full stop or comma ends a sentence).
  repo <- regmatches(text, gregexpr(paste0("(?<![A-Za-z0-9_./:-])", top, "[A-Za-z0-9_./*-]*"),
                                    text, perl = TRUE))[[1]]
  repo <- sub("[.,:;]+$", "", repo)
  repo <- repo[!grepl("[*]", repo)]
  # Markdown links and backticked file names, relative to the document.
  links <- regmatches(text, gregexpr("\\]\\(([^)#[:space:]]+)\\)", text))[[1]]
  links <- sub("^\\]\\((.*)\\)$", "\\1", links)
  links <- links[!grepl("^[a-z]+:", links)]
  ticks <- regmatches(text, gregexpr(paste0("`[A-Za-z0-9_.-]+", ext, "`"), text))[[1]]
  ticks <- gsub("`", "", ticks)
  local <- unique(c(links[!grepl(paste0("^", top), links)], ticks))
  found <- c(file.exists(file.path(root, repo)),
             Reduce(`|`, lapply(c(dirname(doc), file.path(root, c("bench/results", "src",
                                                                 "tests/testthat"))),
                                function(dir) file.exists(file.path(dir, local)))))
  cited <- c(repo, local)
  if (any(!found))
    missing <- c(missing, paste0(sub(paste0(root, "/"), "", doc), ": ", unique(cited[!found])))
}
if (length(missing)) {
  cat(missing, sep = "\n")
  quit(status = 1)
}
cat("every cited path exists\n")
