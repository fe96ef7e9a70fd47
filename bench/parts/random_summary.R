# The table of random_cost.csv (in BENCH_OUT, default bench/results; written by
# bench/parts/random_cost.R): the marginal CPU per iteration with random effects (an intercept;
# an intercept and slope) over that without, per size, and the range of the per-repeat ratios.
options(width = 200)
cost <- utils::read.csv(file.path(Sys.getenv("BENCH_OUT", "bench/results"), "random_cost.csv"))
m <- aggregate(marginal_per_iteration ~ N + levels + model, cost, median)
w <- reshape(m, idvar = c("N", "levels"), timevar = "model", direction = "wide")
names(w) <- sub("marginal_per_iteration.", "", names(w), fixed = TRUE)
w$ratio_intercept <- round(w$intercept / w$independent, 2)
w$ratio_slope <- round(w$slope / w$independent, 2)
# the ratio of each repeat's fits (alternated), to show the spread the load gave
per_rep <- reshape(cost[, c("N", "levels", "model", "rep", "marginal_per_iteration")],
                   idvar = c("N", "levels", "rep"), timevar = "model", direction = "wide")
names(per_rep) <- sub("marginal_per_iteration.", "", names(per_rep), fixed = TRUE)
spread <- aggregate(cbind(slope = slope / independent, intercept = intercept / independent) ~
                      N + levels, per_rep, function(v) paste(round(range(v), 2), collapse = "-"))
print(w, row.names = FALSE)
cat("range of the per-repeat ratios:\n")
print(spread, row.names = FALSE)
