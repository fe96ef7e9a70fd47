# Table of bench/studies/2027-01-03-mixing/results.txt: mean over seeds of bulk ESS per 1,000 kept draws and of
# ESS per second, per label, data set and quantity.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
r <- read.table(file.path(here, "results.txt"), sep = "\t", comment.char = "#",
                col.names = c("label", "data", "seed", "quantity", "ess_per_1000", "ess_per_s",
                              "seconds", "mean", "sd"))
labels <- commandArgs(TRUE)
if (length(labels)) r <- r[r$label %in% labels, ]
agg <- aggregate(cbind(ess_per_1000, ess_per_s, seconds, mean, sd) ~ label + data + quantity,
                 data = r, FUN = mean)
agg$seeds <- aggregate(seed ~ label + data + quantity, data = r, FUN = length)$seed
agg <- agg[order(agg$data, agg$quantity, match(agg$label, unique(r$label))), ]
print(format(agg, digits = 3), row.names = FALSE)
