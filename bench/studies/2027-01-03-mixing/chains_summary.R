# Table of bench/studies/2027-01-03-mixing/chains.txt: per data set and method, over seeds, the mean CPU seconds of
# 4 chains, the worst split R-hat (sigma, coefficient averages, monitored fits), bulk ESS (sum
# over the 4 chains of 1,000 draws) and ESS per CPU second, and the seeds whose every monitored
# quantity passed the fit's own check (R-hat <= 1.01 and bulk ESS >= 100 per chain).
#   Rscript bench/studies/2027-01-03-mixing/chains_summary.R [methods, comma-separated] [md]
# With methods, only those rows (in that order); with "md", a markdown table.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
r <- utils::read.table(file.path(here, "chains.txt"), sep = "\t", comment.char = "#",
                       na.strings = "NA", stringsAsFactors = FALSE,
                       col.names = c("data", "method", "seed", "cpu", "sigma_rhat", "sigma_ess",
                                     "fit_rhat", "fit_ess", "coef_rhat", "coef_ess", "max_rhat",
                                     "min_ess", "pass", "detail", "cpu_name"))
one <- function(d) {
  data.frame(data = d$data[1], method = d$method[1], seeds = nrow(d),
             cpu_s = mean(d$cpu),
             sigma_rhat = max(d$sigma_rhat), sigma_ess = mean(d$sigma_ess),
             sigma_ess_per_s = mean(d$sigma_ess / d$cpu),
             fit_rhat = max(d$fit_rhat), fit_ess = mean(d$fit_ess),
             fit_ess_per_s = mean(d$fit_ess / d$cpu),
             coef_rhat = max(d$coef_rhat), coef_ess = mean(d$coef_ess),
             passed = sum(d$pass))
}
groups <- split(r, list(r$data, r$method), drop = TRUE)
tab <- do.call(rbind, lapply(groups, one))
args <- commandArgs(TRUE)
order_of <- unique(r$method)
if (length(args) >= 1 && args[1] != "all") {
  order_of <- strsplit(args[1], ",")[[1]]
  tab <- tab[tab$method %in% order_of, ]
}
tab <- tab[order(tab$data, match(tab$method, order_of)), ]
if (length(args) >= 2 && args[2] == "md") {
  shown <- format(tab, digits = 3)
  cat("| ", paste(names(shown), collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep("---", ncol(shown)), collapse = "|"), "|\n", sep = "")
  for (i in seq_len(nrow(shown))) cat("| ", paste(trimws(unlist(shown[i, ])), collapse = " | "), " |\n", sep = "")
} else {
  print(format(tab, digits = 3), row.names = FALSE)
}
