#!/bin/sh
# The coverage study's runs, two processes at a time (one per core), each on its own file;
# coverage_study.R resumes a stopped run. Stage "grid": one change at a time from the defaults,
# replicates 1 to 3 of every simulated design up to 2,000 observations. Stage "final": the
# chosen candidate paired with the defaults, 10 replicates (5 at 2,000 observations).
# Usage: sh bench/accuracy/coverage_run.sh grid|final "<candidate settings>"
here=$(dirname "$0")
designs=smooth,step,interaction,categorical,many_modifiers,mixed_N200,mixed_N2000
case "$1" in
grid)
  SETTINGS="default;n_trees=10;n_trees=20;tree_base=0.5;tree_base=0.25;tree_power=3;coef_sd=0.25;coef_sd=0.1;learn_coef_sd=0;sparse=0" \
    REPS=1:3 DESIGNS=$designs Rscript --vanilla "$here/coverage_study.R" "$here/coverage_grid_a.csv" &
  SETTINGS="n_trees=100;n_trees=200;n_burn=3000,n_draws=3000;tree_power=1;coef_mean=ols" \
    REPS=1:3 DESIGNS=$designs Rscript --vanilla "$here/coverage_study.R" "$here/coverage_grid_b.csv" &
  wait ;;
final)
  SETTINGS="default;$2" REPS=1:5 DESIGNS=$designs \
    Rscript --vanilla "$here/coverage_study.R" "$here/coverage_final_a.csv" &
  SETTINGS="default;$2" REPS=6:10 DESIGNS=$designs \
    Rscript --vanilla "$here/coverage_study.R" "$here/coverage_final_b.csv" &
  wait ;;
esac
# Stage "combos" (run as: sh coverage_run.sh combos): the grid's promising changes and their
# combinations, 10 replicates (5 at 2,000 observations), paired with the defaults.
if [ "$1" = combos ]; then
  SETTINGS="default;tree_base=0.25;tree_base=0.5;n_trees=20;coef_mean=ols;tree_base=0.25,tree_power=1;tree_base=0.35" \
    REPS=1:10 DESIGNS=$designs Rscript --vanilla "$here/coverage_study.R" "$here/coverage_combos_a.csv" &
  SETTINGS="n_trees=10;tree_base=0.25,n_trees=100;tree_base=0.5,n_trees=20;tree_base=0.25,coef_mean=ols;tree_base=0.5,tree_power=1;n_trees=20,coef_mean=ols;tree_base=0.25,tree_power=0.5" \
    REPS=1:10 DESIGNS=$designs Rscript --vanilla "$here/coverage_study.R" "$here/coverage_combos_b.csv" &
  wait
fi
# Stage "combos2": depth-prior changes combined with prior means at the least-squares values.
if [ "$1" = combos2 ]; then
  SETTINGS="tree_base=0.5,coef_mean=ols;tree_base=0.5,tree_power=1,coef_mean=ols;tree_base=0.35,coef_mean=ols;tree_base=0.5,tree_power=1.5;tree_base=0.5,tree_power=1.5,coef_mean=ols;tree_base=0.25,tree_power=1,coef_mean=ols;tree_base=0.25,tree_power=0.5,coef_mean=ols" \
    REPS=1:10 DESIGNS=$designs Rscript --vanilla "$here/coverage_study.R" "$here/coverage_combos2_a.csv" &
  SETTINGS="n_trees=30,coef_mean=ols;tree_base=0.35,tree_power=1,coef_mean=ols;tree_base=0.5,tree_power=0.5,coef_mean=ols;tree_base=0.5,tree_power=1,coef_mean=ols,n_trees=100;tree_base=0.5,tree_power=1,coef_mean=ols,n_burn=2000,n_draws=2000" \
    REPS=1:10 DESIGNS=$designs Rscript --vanilla "$here/coverage_study.R" "$here/coverage_combos2_b.csv" &
  wait
fi
# Stage "combos3": the settings that met the coverage target, with longer chains to win back
# the error they lose at 2,000 observations and on the categorical design.
if [ "$1" = combos3 ]; then
  SETTINGS="n_trees=20,coef_mean=ols,n_burn=2000,n_draws=2000;tree_base=0.25,coef_mean=ols,n_burn=2000,n_draws=2000;n_trees=20,tree_power=1,coef_mean=ols;n_trees=30,tree_base=0.5,coef_mean=ols" \
    REPS=1:10 DESIGNS=$designs Rscript --vanilla "$here/coverage_study.R" "$here/coverage_combos3_a.csv" &
  SETTINGS="tree_base=0.35,tree_power=1,coef_mean=ols,n_burn=2000;n_trees=20,coef_mean=ols,n_burn=3000;tree_base=0.25,coef_mean=ols,n_burn=3000;n_trees=30,coef_mean=ols,n_burn=2000,n_draws=2000" \
    REPS=1:10 DESIGNS=$designs Rscript --vanilla "$here/coverage_study.R" "$here/coverage_combos3_b.csv" &
  wait
fi
# Stage "combos4": around the best trade-off of combos3 (tree_base=0.35, tree_power=1,
# least-squares prior means, 2,000 warm-up iterations).
if [ "$1" = combos4 ]; then
  SETTINGS="tree_base=0.3,tree_power=1,coef_mean=ols,n_burn=2000;tree_base=0.25,tree_power=1,coef_mean=ols,n_burn=2000;tree_base=0.35,tree_power=1,coef_mean=ols,n_burn=3000;tree_base=0.35,tree_power=1,coef_mean=ols,n_burn=2000,n_trees=40" \
    REPS=1:10 DESIGNS=$designs Rscript --vanilla "$here/coverage_study.R" "$here/coverage_combos4_a.csv" &
  SETTINGS="tree_base=0.3,tree_power=1,coef_mean=ols,n_burn=3000;tree_base=0.35,tree_power=1.5,coef_mean=ols,n_burn=2000;n_trees=30,tree_base=0.5,tree_power=1,coef_mean=ols,n_burn=2000;tree_base=0.35,tree_power=1,n_burn=2000" \
    REPS=1:10 DESIGNS=$designs Rscript --vanilla "$here/coverage_study.R" "$here/coverage_combos4_b.csv" &
  wait
fi
# Stage "confirm": the three best trade-offs against the defaults on fresh data sets
# (replicates 11 to 20, the first five of them at 2,000 observations), which no choice above saw.
if [ "$1" = confirm ]; then
  SETTINGS="default;tree_base=0.35,tree_power=1,coef_mean=ols,n_burn=2000" \
    REPS=11:20 DESIGNS=$designs Rscript --vanilla "$here/coverage_study.R" "$here/coverage_confirm_a.csv" &
  SETTINGS="tree_base=0.35,tree_power=1.5,coef_mean=ols,n_burn=2000;n_trees=30,tree_base=0.5,tree_power=1,coef_mean=ols,n_burn=2000" \
    REPS=11:20 DESIGNS=$designs Rscript --vanilla "$here/coverage_study.R" "$here/coverage_confirm_b.csv" &
  wait
fi
