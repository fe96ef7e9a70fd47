# Runs every help page's examples and the demo, and lists the warnings each ends with (a
# convergence warning in particular), with its CPU time.
#   R_LIBS=.lib Rscript bench/studies/2027-01-05-certify/examples.R
suppressPackageStartupMessages(library(QUORLE))
pages <- list.files("man", pattern = "[.]Rd$", full.names = TRUE)
for (page in pages) {
  ex <- tempfile(fileext = ".R")
  tools::Rd2ex(page, ex)
  if (!file.exists(ex)) next
  warnings <- character()
  cpu <- system.time(withCallingHandlers(
    tryCatch(source(ex, local = new.env(), echo = FALSE),
             error = function(e) warnings <<- c(warnings, paste("ERROR:", conditionMessage(e)))),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))
  grDevices::graphics.off()
  convergence <- grepl("mix too slowly|disagree", warnings)
  cat(sprintf("%-32s %5.1f s  convergence warnings: %d  other: %d\n", basename(page),
              cpu[["user.self"]] + cpu[["sys.self"]], sum(convergence), sum(!convergence)))
  for (w in warnings) cat("    ", substr(w, 1, 300), "\n")
}
