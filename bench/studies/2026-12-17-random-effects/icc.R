# Orthodont: the random-intercept model's intra-class correlation sd_b^2 / (sd_b^2 + sigma^2),
# draw by draw, against the compound-symmetry model's rho, constant coefficients, 4 chains of
# 5,000 draws each; the difference of posterior means with its Monte Carlo standard error.
suppressMessages(library(QUORLE))
data(Orthodont, package = "nlme")
orth <- as.data.frame(Orthodont)
orth$Subject <- factor(as.character(orth$Subject))
constant <- quorle_prior(tree_base = 1e-10)
control <- quorle_control(n_draws = 5000, convergence_warning = FALSE)
set.seed(1)
ri <- quorle(distance ~ age | age, data = orth, random = ~ 1 | Subject, prior = constant,
             control = control, chains = 4)
set.seed(2)
cs <- quorle(distance ~ age | age, data = orth, errors = "compound_symmetry",
             subject = orth$Subject, prior = constant, control = control, chains = 4)
d1 <- posterior::as_draws_df(ri)
d2 <- posterior::as_draws_df(cs)
icc <- posterior::rvar(array(d1$`sd[Subject:(Intercept)]`^2 /
                               (d1$`sd[Subject:(Intercept)]`^2 + d1$sigma^2),
                             c(5000, 4)), with_chains = TRUE)
rho <- posterior::rvar(array(d2$rho, c(5000, 4)), with_chains = TRUE)
s <- rbind(icc = posterior::summarise_draws(icc, "mean", "median", "sd", "mcse_mean",
                                            ~ quantile(.x, c(0.025, 0.975)))[, -1],
           rho = posterior::summarise_draws(rho, "mean", "median", "sd", "mcse_mean",
                                            ~ quantile(.x, c(0.025, 0.975)))[, -1])
s <- as.data.frame(lapply(s, function(x) signif(as.numeric(unclass(x)), 4)))
rownames(s) <- c("random intercept: ICC", "compound symmetry: rho")
print(s)
diff <- s$mean[1] - s$mean[2]
se <- sqrt(sum(s$mcse_mean^2))
cat(sprintf("difference of means %.4f, Monte Carlo standard error %.4f (%.1f se)\n",
            diff, se, diff / se))
