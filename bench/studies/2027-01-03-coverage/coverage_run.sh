#!/bin/sh
# The coverage study's runs, two processes at a time (one per core), each on its own file;
# coverage_study.R resumes a stopped run.
# Usage: sh bench/studies/2027-01-03-coverage/coverage_run.sh grid|final|combos|combos2|combos3|combos4|confirm
#          ["<candidate settings>" for final]
# Stages:
#   grid     one change at a time from the defaults, replicates 1 to 3 of every simulated
#            design up to 2,000 observations;
#   final    the candidate given paired with the defaults, 10 replicates (5 at 2,000);
#   combos   the grid's promising changes and their combinations, 10 replicates (5 at 2,000),
#            paired with the defaults;
#   combos2  depth-prior changes combined with prior means at the least-squares values;
#   combos3  the settings that met the coverage target, with longer chains to win back the
#            error they lose at 2,000 observations and on the categorical design;
#   combos4  around the best trade-off of combos3 (tree_base=0.35, tree_power=1, least-squares
#            prior means, 2,000 warm-up iterations);
#   confirm  the three best trade-offs against the defaults on fresh data sets (replicates 11
#            to 20, the first five of them at 2,000 observations), which no choice above saw.
here=$(dirname "$0")
designs=smooth,step,interaction,categorical,many_modifiers,mixed_N200,mixed_N2000

# One process in the background: settings (";"-separated), replicates, output file.
run() {
  SETTINGS="$1" REPS="$2" DESIGNS=$designs \
    Rscript --vanilla "$here/coverage_study.R" "$here/$3" &
}

case "$1" in
grid)
  run "default;n_trees=10;n_trees=20;tree_base=0.5;tree_base=0.25;tree_power=3;coef_sd=0.25;coef_sd=0.1;learn_coef_sd=0;sparse=0" 1:3 coverage_grid_a.csv
  run "n_trees=100;n_trees=200;n_burn=3000,n_draws=3000;tree_power=1;coef_mean=ols" 1:3 coverage_grid_b.csv ;;
final)
  run "default;$2" 1:5 coverage_final_a.csv
  run "default;$2" 6:10 coverage_final_b.csv ;;
combos)
  run "default;tree_base=0.25;tree_base=0.5;n_trees=20;coef_mean=ols;tree_base=0.25,tree_power=1;tree_base=0.35" 1:10 coverage_combos_a.csv
  run "n_trees=10;tree_base=0.25,n_trees=100;tree_base=0.5,n_trees=20;tree_base=0.25,coef_mean=ols;tree_base=0.5,tree_power=1;n_trees=20,coef_mean=ols;tree_base=0.25,tree_power=0.5" 1:10 coverage_combos_b.csv ;;
combos2)
  run "tree_base=0.5,coef_mean=ols;tree_base=0.5,tree_power=1,coef_mean=ols;tree_base=0.35,coef_mean=ols;tree_base=0.5,tree_power=1.5;tree_base=0.5,tree_power=1.5,coef_mean=ols;tree_base=0.25,tree_power=1,coef_mean=ols;tree_base=0.25,tree_power=0.5,coef_mean=ols" 1:10 coverage_combos2_a.csv
  run "n_trees=30,coef_mean=ols;tree_base=0.35,tree_power=1,coef_mean=ols;tree_base=0.5,tree_power=0.5,coef_mean=ols;tree_base=0.5,tree_power=1,coef_mean=ols,n_trees=100;tree_base=0.5,tree_power=1,coef_mean=ols,n_burn=2000,n_draws=2000" 1:10 coverage_combos2_b.csv ;;
combos3)
  run "n_trees=20,coef_mean=ols,n_burn=2000,n_draws=2000;tree_base=0.25,coef_mean=ols,n_burn=2000,n_draws=2000;n_trees=20,tree_power=1,coef_mean=ols;n_trees=30,tree_base=0.5,coef_mean=ols" 1:10 coverage_combos3_a.csv
  run "tree_base=0.35,tree_power=1,coef_mean=ols,n_burn=2000;n_trees=20,coef_mean=ols,n_burn=3000;tree_base=0.25,coef_mean=ols,n_burn=3000;n_trees=30,coef_mean=ols,n_burn=2000,n_draws=2000" 1:10 coverage_combos3_b.csv ;;
combos4)
  run "tree_base=0.3,tree_power=1,coef_mean=ols,n_burn=2000;tree_base=0.25,tree_power=1,coef_mean=ols,n_burn=2000;tree_base=0.35,tree_power=1,coef_mean=ols,n_burn=3000;tree_base=0.35,tree_power=1,coef_mean=ols,n_burn=2000,n_trees=40" 1:10 coverage_combos4_a.csv
  run "tree_base=0.3,tree_power=1,coef_mean=ols,n_burn=3000;tree_base=0.35,tree_power=1.5,coef_mean=ols,n_burn=2000;n_trees=30,tree_base=0.5,tree_power=1,coef_mean=ols,n_burn=2000;tree_base=0.35,tree_power=1,n_burn=2000" 1:10 coverage_combos4_b.csv ;;
confirm)
  run "default;tree_base=0.35,tree_power=1,coef_mean=ols,n_burn=2000" 11:20 coverage_confirm_a.csv
  run "tree_base=0.35,tree_power=1.5,coef_mean=ols,n_burn=2000;n_trees=30,tree_base=0.5,tree_power=1,coef_mean=ols,n_burn=2000" 11:20 coverage_confirm_b.csv ;;
*)
  echo "usage: sh $0 grid|final|combos|combos2|combos3|combos4|confirm [\"<settings>\"]" >&2
  exit 2 ;;
esac
wait
