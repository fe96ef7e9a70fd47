// Data and split-set intake: the sizes derived from the (transposed) training and testing
// matrices, the subject bookkeeping, the cutpoint / level-set / graph containers, and every
// documented console line and stop message, separators included.
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "helpers.h"
#include "intake.h"

using testing_r::capture_console;
using testing_r::stop_message;

namespace {

// Matrices as the host hands them over: one column per observation. The contents never matter
// to the intake's size checks, but are distinct so that a copy mix-up would show.
Rcpp::NumericMatrix num_mat(int nrow, int ncol) {
  // Linear indexing walks an R matrix column by column, so the entry at row r and column c is 0.1
  // * (r + nrow * c); in a 3 x 5 matrix, row 1 of column 2 holds 0.7. A shape with a zero
  // dimension has size 0 and the loop does not run, which the empty-matrix cases rely on.
  Rcpp::NumericMatrix m(nrow, ncol);
  for (R_xlen_t i = 0; i < m.size(); ++i) m[i] = 0.1 * i;
  return m;
}

Rcpp::IntegerMatrix int_mat(int nrow, int ncol) {
  Rcpp::IntegerMatrix m(nrow, ncol);
  // The codes cycle through 0, 1, 2 down the columns, so the values repeat from the fourth element
  // on. The cast is needed because R_xlen_t can be wider than the int that the matrix stores.
  for (R_xlen_t i = 0; i < m.size(); ++i) m[i] = static_cast<int>(i % 3);
  return m;
}

// A shape as written in the case tables: nrow is the number of modifiers or covariates, ncol the
// number of observations. {2, 5} is two modifiers on five observations, while {1, 1} is the
// length-one placeholder that stands for "no modifiers of this kind".
struct dims {
  int nrow, ncol;
};

bool starts_with(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares unequal rather than throwing, since compare clips the
  // range and position 0 is valid even in an empty string. The tests use this where only the
  // beginning of a message is fixed.
  return text.compare(0, prefix.size(), prefix) == 0;
}

struct training_sizes {
  // The outputs of parse_training_data start at -1, a value no count can have. An output left
  // unwritten therefore fails its check, even in the cases that expect R_cont or R_cat to be 0,
  // where a zero start would hide it.
  int N = -1, n = -1, p = -1, R = -1, R_cont = -1, R_cat = -1;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// parse_training_data

TEST(IntakeTraining, SizesComeFromTheTransposedMatrices) {
  struct ok_case {
    const char* name;
    dims z_cont, z_cat;
    int R_cont, R_cat;
  };
  // X_train is 3 x 5: p = 3 covariates, N = 5 observations; ni has 2 subjects.
  const std::vector<ok_case> cases = {
      {"continuous only, categorical placeholder", {2, 5}, {1, 1}, 2, 0},
      {"one continuous modifier", {1, 5}, {1, 1}, 1, 0},
      {"categorical only, continuous placeholder", {1, 1}, {4, 5}, 0, 4},
      {"both kinds", {2, 5}, {3, 5}, 2, 3},
  };
  // n is expected to be the length of this vector, 2. Its entries add up to 5, the same as N, so
  // taking the sum instead would give a visibly different n.
  const Rcpp::IntegerVector ni = {3, 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    training_sizes s;
    capture_console console;
    // The first six arguments are outputs, written by reference into a struct that is fresh for
    // each case. The last three are inputs: N must come from the 5 columns of the covariate matrix
    // and p from its 3 rows. For "both kinds" the modifier counts are the row counts 2 and 3, and
    // R is their sum, 5.
    quorle::parse_training_data(s.N, s.n, s.p, s.R, s.R_cont, s.R_cat, ni, num_mat(3, 5),
                                num_mat(c.z_cont.nrow, c.z_cont.ncol),
                                int_mat(c.z_cat.nrow, c.z_cat.ncol));
    EXPECT_EQ(s.N, 5);
    EXPECT_EQ(s.n, 2);
    EXPECT_EQ(s.p, 3);
    EXPECT_EQ(s.R_cont, c.R_cont);
    EXPECT_EQ(s.R_cat, c.R_cat);
    EXPECT_EQ(s.R, c.R_cont + c.R_cat);
    EXPECT_EQ(console.text(), "");
  }
}

TEST(IntakeTraining, MismatchesPrintTheDocumentedLinesAndStop) {
  // The printed text speaks of rows as the user's untransposed matrices have them, so it reports
  // ncol of the shapes given here: a {2, 4} matrix prints "has 4 rows". The text is compared
  // whole, so the order of the lines and each line end count as well.
  struct bad_case {
    const char* name;
    dims z_cont, z_cat;
    const char* printed;
    const char* message;
  };
  // X_train is 3 x 5 throughout: N = 5.
  const std::vector<bad_case> cases = {
      {"continuous only, wrong count",
       {2, 4},
       {1, 1},
       "Z_cont_train has 4 rows\nX_train has 5 rows\n",
       "Z_cont_train and X_train must have same number of rows!"},
      {"categorical only, wrong count",
       {1, 1},
       {3, 6},
       "Z_cat_train has 6 rows\nX_train has 5 rows\n",
       "Z_cat_train and X_train must have same number of rows!"},
      {"both kinds, continuous count wrong",
       {2, 4},
       {3, 5},
       "Z_cont_train has 4 rows\nZ_cat_train has 5 rows\nX_train has 5 rows\n",
       "Z_cont_train, Z_cat_train, and X_train must have same number of rows!"},
      {"both kinds, categorical count wrong",
       {2, 5},
       {3, 7},
       "Z_cont_train has 5 rows\nZ_cat_train has 7 rows\nX_train has 5 rows\n",
       "Z_cont_train, Z_cat_train, and X_train must have same number of rows!"},
      {"two placeholders",
       {1, 1},
       {1, 1},
       "Z_cont_train has 1 rows\nZ_cat_train has 1 rows\n",
       "No continuous or categorical modifiers are available!"},
      // A matrix with no columns has length 0: it is neither data nor a placeholder.
      {"empty categorical next to continuous",
       {2, 5},
       {3, 0},
       "Z_cont_train has 5 rows\nZ_cat_train has 0 rows\n",
       "No continuous or categorical modifiers are available!"},
      {"empty continuous next to categorical",
       {2, 0},
       {3, 5},
       "Z_cont_train has 0 rows\nZ_cat_train has 5 rows\n",
       "No continuous or categorical modifiers are available!"},
      {"both empty",
       {0, 0},
       {0, 0},
       "Z_cont_train has 0 rows\nZ_cat_train has 0 rows\n",
       "No continuous or categorical modifiers are available!"},
  };
  const Rcpp::IntegerVector ni = {5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    training_sizes s;
    // The capture must exist before the call, because the lines are printed before the stop
    // unwinds out of parse_training_data. Declaring it inside the loop gives each case its own
    // text, so output from one case cannot satisfy the next.
    capture_console console;
    const std::string message = stop_message([&] {
      quorle::parse_training_data(s.N, s.n, s.p, s.R, s.R_cont, s.R_cat, ni, num_mat(3, 5),
                                  num_mat(c.z_cont.nrow, c.z_cont.ncol),
                                  int_mat(c.z_cat.nrow, c.z_cat.ncol));
    });
    EXPECT_EQ(console.text(), c.printed);
    EXPECT_EQ(message, c.message);
  }
}

TEST(IntakeTraining, ResponseMustHaveOneValuePerObservation) {
  // One capture spans the accepted length and both refused ones, so the final check shows that
  // neither outcome prints anything; the stop message is the sole report of a wrong response
  // length.
  capture_console console;
  EXPECT_NO_THROW(quorle::check_response(Rcpp::NumericVector(4), 4));
  EXPECT_EQ(stop_message([] { quorle::check_response(Rcpp::NumericVector(3), 4); }),
            "Number of observations in Y_train does not match number of rows in matrix of "
            "training X's");
  EXPECT_EQ(stop_message([] { quorle::check_response(Rcpp::NumericVector(5), 4); }),
            "Number of observations in Y_train does not match number of rows in matrix of "
            "training X's");
  EXPECT_EQ(console.text(), "");
}

// ---------------------------------------------------------------------------------------------
// check_subjects

TEST(IntakeSubjects, ConsistentSubjectIndicesAndCountsPass) {
  // Observations need not be grouped by subject.
  const Rcpp::IntegerVector subj_id = {0, 2, 0, 1, 2, 2};
  // Subject 0 owns positions 0 and 2, subject 1 position 3, and subject 2 positions 1, 4 and 5,
  // which gives the counts 2, 1, 3. The order of ni is therefore by subject index, not by first
  // appearance, where subject 2 would come second.
  const Rcpp::IntegerVector ni = {2, 1, 3};
  EXPECT_NO_THROW(quorle::check_subjects(subj_id, ni, 6));
}

TEST(IntakeSubjects, SubjIdOfTheWrongLengthIsRefused) {
  const Rcpp::IntegerVector ni = {2, 1, 3};
  for (const Rcpp::IntegerVector& subj_id :
       {Rcpp::IntegerVector{0, 0, 1, 2, 2}, Rcpp::IntegerVector{0, 0, 1, 2, 2, 2, 2}}) {
    // The vectors have five and seven entries against six observations. Their subject counts
    // disagree with ni too (subject 2 has 2 or 4 entries, not 3), so the expected prefix also
    // requires the length problem to be reported ahead of the count problem.
    const std::string message = stop_message([&] { quorle::check_subjects(subj_id, ni, 6); });
    EXPECT_TRUE(starts_with(message, "subj_id")) << message;
    EXPECT_NE(message.find(std::to_string(subj_id.size())), std::string::npos) << message;
  }
}

TEST(IntakeSubjects, SubjectIndicesOutsideZeroToNAreRefused) {
  const Rcpp::IntegerVector ni = {2, 1, 3};
  struct bad_id {
    int value;
    const char* shown;
  };
  // With three subjects the valid indices are 0 to 2, so -1 and 3 are the nearest values outside
  // on either side. NA_INTEGER is stored as the smallest int; it would fail a plain range test as
  // well, but the message must show it as NA and not as that number.
  for (const bad_id& bad : {bad_id{-1, "-1"}, bad_id{3, "3"}, bad_id{NA_INTEGER, "NA"}}) {
    SCOPED_TRACE(bad.shown);
    Rcpp::IntegerVector subj_id = {0, 0, 1, 2, 2, 2};
    // Replacing an entry keeps the length at six, so the length check still passes. It also leaves
    // subject 2 with two observations where ni claims three; the message must nevertheless start
    // with subj_id, so an invalid index has to be reported before the counts are compared.
    subj_id[3] = bad.value;
    const std::string message = stop_message([&] { quorle::check_subjects(subj_id, ni, 6); });
    EXPECT_TRUE(starts_with(message, "subj_id")) << message;
    EXPECT_NE(message.find(bad.shown), std::string::npos) << message;
  }
}

TEST(IntakeSubjects, NiMustCountTheObservationsOfEachSubject) {
  const Rcpp::IntegerVector subj_id = {0, 0, 1, 2, 2, 2};
  // Wrong counts with the right total, a missing subject count, an extra subject with
  // observations claimed, and NA.
  for (const Rcpp::IntegerVector& ni :
       {Rcpp::IntegerVector{1, 2, 3}, Rcpp::IntegerVector{2, 1, 2}, Rcpp::IntegerVector{2, 1, 3, 1},
        Rcpp::IntegerVector{2, NA_INTEGER, 3}}) {
    // The indices are valid and of the right length, so ni is the only argument at fault. {1, 2,
    // 3} still adds up to 6, which means a check of the total alone would let it through; each
    // subject has to be counted.
    const std::string message = stop_message([&] { quorle::check_subjects(subj_id, ni, 6); });
    EXPECT_TRUE(starts_with(message, "ni")) << message;
  }
}

// ---------------------------------------------------------------------------------------------
// parse_testing_data

TEST(IntakeTesting, XTestOfLengthZeroOrOneMeansNoTestingData) {
  // The modifier test matrices are not looked at: here they would fail every check, and one of
  // them is not even a matrix.
  const Rcpp::NumericVector not_a_matrix = {1.0, 2.0, 3.0};
  // Wrapping the values as RObject lets plain vectors and a 1 x 1 matrix share one list. The
  // length decides, not the presence of dimensions: a bare vector of length one is accepted just
  // like the 1 x 1 matrix.
  for (const Rcpp::RObject& x_test :
       {Rcpp::RObject(Rcpp::NumericVector(0)), Rcpp::RObject(num_mat(1, 1)),
        Rcpp::RObject(Rcpp::NumericVector(1))}) {
    int N_test = -1;
    capture_console console;
    // The call claims 2 continuous and 4 categorical training modifiers, so converting the vector
    // or comparing the 1 x 1 matrix would stop. Getting through with N_test set to 0 shows that
    // the covariates are examined first and end the work early.
    quorle::parse_testing_data(N_test, 3, 2, 4, x_test, not_a_matrix, int_mat(1, 1));
    EXPECT_EQ(N_test, 0);
    EXPECT_EQ(console.text(), "");
  }
}

TEST(IntakeTesting, MatchingTestingDataGiveTheirObservationCount) {
  struct ok_case {
    const char* name;
    int R_cont, R_cat;
    // The modifier arguments are held as RObject because the empty ones are plain vectors without
    // dimensions, which could not be stored in a matrix type. Holding them this way also keeps the
    // R objects protected from garbage collection for as long as the table lives.
    Rcpp::RObject z_cont, z_cat;
  };
  const std::vector<ok_case> cases = {
      {"both kinds", 2, 1, num_mat(2, 4), int_mat(1, 4)},
      {"continuous only, categorical placeholder", 2, 0, num_mat(2, 4), int_mat(1, 1)},
      {"continuous only, categorical empty", 2, 0, num_mat(2, 4), Rcpp::IntegerVector(0)},
      {"categorical only, continuous placeholder", 0, 3, num_mat(1, 1), int_mat(3, 4)},
      {"categorical only, continuous empty", 0, 3, Rcpp::NumericVector(0), int_mat(3, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int N_test = -1;
    capture_console console;
    quorle::parse_testing_data(N_test, 3, c.R_cont, c.R_cat, num_mat(3, 4), c.z_cont, c.z_cat);
    EXPECT_EQ(N_test, 4);
    EXPECT_EQ(console.text(), "");
  }
}

TEST(IntakeTesting, MismatchesPrintTheDocumentedLinesAndStop) {
  // Apart from the case about checking order, each row breaks exactly one condition, so its
  // message can be traced to a single check. The "columns" in the printed lines are modifiers or
  // covariates, which are the rows of the transposed matrices: an x of {2, 4} prints "X_test has 2
  // columns".
  struct bad_case {
    const char* name;
    int R_cont, R_cat;  // training counts; p = 3 throughout
    dims x;
    Rcpp::RObject z_cont, z_cat;
    const char* printed;
    const char* message;
  };
  const std::vector<bad_case> cases = {
      // The covariate line has two blanks before "X_test has"; the modifier lines none.
      {"covariates",
       2,
       1,
       {2, 4},
       num_mat(2, 4),
       int_mat(1, 4),
       "X_train has 3 columns  X_test has 2 columns\n",
       "must have same number of covariates in training and testing data!"},
      {"covariates are checked before modifiers",
       2,
       1,
       {4, 4},
       num_mat(5, 1),
       int_mat(1, 1),
       "X_train has 3 columns  X_test has 4 columns\n",
       "must have same number of covariates in training and testing data!"},
      {"continuous modifier count",
       2,
       1,
       {3, 4},
       num_mat(1, 4),
       int_mat(1, 4),
       "Z_cont_train has 2 columnsZ_cont_test has 1 columns\n",
       "must have same number of continuous modifiers in training and testing data!"},
      {"continuous modifiers the training data lack",
       0,
       1,
       {3, 4},
       num_mat(2, 4),
       int_mat(1, 4),
       "Z_cont_train has 0 columnsZ_cont_test has 2 columns\n",
       "must have same number of continuous modifiers in training and testing data!"},
      {"continuous observation count",
       2,
       1,
       {3, 4},
       num_mat(2, 3),
       int_mat(1, 4),
       "Z_cont_test has 3 rows\nX_test has 4 rows\n",
       "Z_cont_test and X_test must have same number of rows!"},
      {"categorical modifier count",
       2,
       1,
       {3, 4},
       num_mat(2, 4),
       int_mat(2, 4),
       "Z_cat_train has 1 columnsZ_cat_test has 2 columns\n",
       "must have same number of categorical modifiers in training and testing data!"},
      {"categorical modifiers the training data lack",
       2,
       0,
       {3, 4},
       num_mat(2, 4),
       int_mat(2, 4),
       "Z_cat_train has 0 columnsZ_cat_test has 2 columns\n",
       "must have same number of categorical modifiers in training and testing data!"},
      {"categorical observation count",
       2,
       1,
       {3, 4},
       num_mat(2, 4),
       int_mat(1, 5),
       "Z_cat_test has 5 rows\nX_test has 4 rows\n",
       "Z_cat_test and X_test must have same number of rows!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int N_test = -1;
    capture_console console;
    const std::string message = stop_message([&] {
      quorle::parse_testing_data(N_test, 3, c.R_cont, c.R_cat, num_mat(c.x.nrow, c.x.ncol),
                                 c.z_cont, c.z_cat);
    });
    EXPECT_EQ(console.text(), c.printed);
    EXPECT_EQ(message, c.message);
  }
}

TEST(IntakeTesting, ModifierKindsOfTheTrainingDataMustBePresent) {
  // Without a real matrix of each kind the training data have, the samplers would read the
  // placeholder for N_test observations.
  struct missing_case {
    // Unlike the mismatch cases, these go wrong by offering a placeholder or an empty vector for a
    // kind whose training count is positive. The same placeholder is fine for a kind with a
    // training count of 0, as the continuous one in the last row shows.
    const char* name;
    int R_cont, R_cat;
    Rcpp::RObject z_cont, z_cat;
    const char* prefix;
  };
  // Only the beginning of these two messages is fixed, enough to tell which kind is absent; the
  // rest of the wording can change without breaking the test.
  const char* cont = "Z_cont_test must hold the continuous modifiers";
  const char* cat = "Z_cat_test must hold the categorical modifiers";
  const std::vector<missing_case> cases = {
      {"continuous placeholder", 2, 0, num_mat(1, 1), int_mat(1, 1), cont},
      {"continuous empty", 2, 1, Rcpp::NumericVector(0), int_mat(1, 4), cont},
      {"categorical placeholder", 2, 1, num_mat(2, 4), int_mat(1, 1), cat},
      {"categorical empty", 0, 2, num_mat(1, 1), Rcpp::IntegerVector(0), cat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int N_test = -1;
    const std::string message = stop_message([&] {
      quorle::parse_testing_data(N_test, 3, c.R_cont, c.R_cat, num_mat(3, 4), c.z_cont, c.z_cat);
    });
    EXPECT_TRUE(starts_with(message, c.prefix)) << message;
  }
}

TEST(IntakeTesting, TestingDataThatAreNotMatricesAreRefused) {
  // The length 4 equals the number of observations used here and is above one, so as covariates
  // the vector is not taken for "no testing data". What makes it unusable is the lack of a dim
  // attribute, which Rcpp's matrix conversion reports with the text expected below.
  const Rcpp::NumericVector vec = {1.0, 2.0, 3.0, 4.0};
  int N_test = -1;
  capture_console console;
  EXPECT_EQ(stop_message([&] {
              quorle::parse_testing_data(N_test, 3, 2, 0, vec, num_mat(2, 4), int_mat(1, 1));
            }),
            "Not a matrix.");
  EXPECT_EQ(stop_message([&] {
              quorle::parse_testing_data(N_test, 3, 2, 0, num_mat(3, 4), vec, int_mat(1, 1));
            }),
            "Not a matrix.");
  // The continuous placeholder is acceptable because the training count for that kind is 0, so the
  // stop has to come from converting the categorical vector.
  EXPECT_EQ(stop_message([&] {
              quorle::parse_testing_data(N_test, 3, 0, 1, num_mat(3, 4), num_mat(1, 1),
                                         Rcpp::IntegerVector{0, 1, 2, 0});
            }),
            "Not a matrix.");
  EXPECT_EQ(console.text(), "");
}

// ---------------------------------------------------------------------------------------------
// parse_cutpoints

TEST(IntakeCutpoints, UniformModifiersAreSkippedAndSetsCollapseRepeats) {
  // TRUE and NA both mean uniform cutpoints; their list elements are never read (NULL would
  // otherwise fail the two-cutpoint minimum).
  // A logical initializer list would turn NA into TRUE, so NA is set afterwards.
  Rcpp::LogicalVector unif_cuts = {true, false, false, false};
  unif_cuts[2] = NA_LOGICAL;
  // The last element supplies two values but only one distinct one. It passes the two-cutpoint
  // minimum and still ends as the single-element set {0.3}, so the minimum applies to the supplied
  // values, before the set removes repeats.
  const Rcpp::List list = Rcpp::List::create(R_NilValue, Rcpp::NumericVector{0.5, -0.5, 0.5},
                                             R_NilValue, Rcpp::NumericVector{0.3, 0.3});
  // The container starts with more sets than there are modifiers, each holding a stale 9.0. The
  // result must shrink to 4 sets with no 9.0 left, and uniform modifiers must end with an empty
  // set.
  std::vector<std::set<double>> cutpoints(7, std::set<double>{9.0});
  capture_console console;
  quorle::parse_cutpoints(cutpoints, 4, list, unif_cuts);
  const std::vector<std::set<double>> expected = {{}, {-0.5, 0.5}, {}, {0.3}};
  EXPECT_EQ(cutpoints, expected);
  EXPECT_EQ(console.text(), "");
}

TEST(IntakeCutpoints, ListsOfTheWrongLengthPrintBothSizesAndStop) {
  // The cases break the list length, the flag length and then both. In the last one the two sizes
  // agree with each other at 0, so comparing them only with one another would miss it; each has to
  // equal R_cont = 2.
  struct bad_case {
    int list_size, unif_size;
    const char* printed;
  };
  const std::vector<bad_case> cases = {
      {1, 2, "R_cont = 2  cutpoints_list.size() = 1\n  unif_cuts.size() = 2\n"},
      {2, 3, "R_cont = 2  cutpoints_list.size() = 2\n  unif_cuts.size() = 3\n"},
      {0, 0, "R_cont = 2  cutpoints_list.size() = 0\n  unif_cuts.size() = 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    Rcpp::List list(c.list_size);
    // Each element gets two valid cutpoints, so the wrong length is the only thing that can stop
    // the call.
    for (int j = 0; j < c.list_size; ++j) list[j] = Rcpp::NumericVector{-0.5, 0.5};
    Rcpp::LogicalVector unif_cuts(c.unif_size, false);
    std::vector<std::set<double>> cutpoints(5, std::set<double>{1.0});
    capture_console console;
    const std::string message =
        stop_message([&] { quorle::parse_cutpoints(cutpoints, 2, list, unif_cuts); });
    EXPECT_EQ(console.text(), c.printed);
    EXPECT_EQ(message, "cutpoints_list & unif_cuts needs to have length R_cont!");
    // The container is reset before the check.
    EXPECT_EQ(cutpoints, std::vector<std::set<double>>(2));
  }
}

TEST(IntakeCutpoints, FewerThanTwoCutpointsNameTheModifierAndStop) {
  // One value and no values are the two ways to fall below the minimum. The first modifier is
  // valid, so the loop inside parse_cutpoints has to get past it, and the second, at index 1, is
  // named in the R manner, counting from one, as Z_cont[,2].
  for (const Rcpp::NumericVector& short_one : {Rcpp::NumericVector{0.1}, Rcpp::NumericVector(0)}) {
    const Rcpp::List list = Rcpp::List::create(Rcpp::NumericVector{-0.5, 0.5}, short_one);
    Rcpp::LogicalVector unif_cuts = {false, false};
    std::vector<std::set<double>> cutpoints;
    capture_console console;
    const std::string message =
        stop_message([&] { quorle::parse_cutpoints(cutpoints, 2, list, unif_cuts); });
    EXPECT_EQ(console.text(), "Only " + std::to_string(short_one.size()) +
                                  " cutpoints supplied for variable Z_cont[,2]\n");
    EXPECT_EQ(message, "[parse_cutpoints]: Not enough cutpoints supplied!");
  }
}

// ---------------------------------------------------------------------------------------------
// parse_cat_levels

TEST(IntakeCatLevels, LevelSetsAreTheCodesAndKCountsThem) {
  const Rcpp::List list = Rcpp::List::create(
      Rcpp::IntegerVector{0, 2, 1}, Rcpp::IntegerVector{4, 0, 2, 1, 3}, Rcpp::IntegerVector{0});
  // Both containers start with the wrong size and stale contents, one too long and one too short.
  // They must come back with exactly R_cat = 3 entries, so the function has to replace what they
  // held and not add to it.
  std::vector<std::set<int>> cat_levels(5, std::set<int>{42});
  std::vector<int> K = {7, 7};
  // R_cat is passed as a variable and compared again afterwards, so a call that altered it would
  // be noticed.
  int R_cat = 3;
  capture_console console;
  quorle::parse_cat_levels(cat_levels, K, R_cat, list);
  EXPECT_EQ(cat_levels, (std::vector<std::set<int>>{{0, 1, 2}, {0, 1, 2, 3, 4}, {0}}));
  EXPECT_EQ(K, (std::vector<int>{3, 5, 1}));
  EXPECT_EQ(R_cat, 3);
  EXPECT_EQ(console.text(), "");
}

TEST(IntakeCatLevels, ACodeListedTwiceIsRefused) {
  // K counts the supplied codes and a stored rule at the top of a tree holds K levels, so a
  // repeated code would make every such rule look one level short.
  struct twice_case {
    // The repeated codes all lie within the range the tree encoding permits, so the repeat is what
    // gets refused. In {3, 0, 3} the two equal codes are not neighbours, which a check of adjacent
    // entries would miss. The [[2]] in the message counts list elements from one.
    Rcpp::IntegerVector levels;
    const char* message;
  };
  const std::vector<twice_case> cases = {
      {{0, 1, 1, 2}, "cat_levels_list[[2]] lists level code 1 more than once"},
      {{3, 0, 3}, "cat_levels_list[[2]] lists level code 3 more than once"},
      {{2, 2}, "cat_levels_list[[2]] lists level code 2 more than once"},
  };
  for (const twice_case& c : cases) {
    const Rcpp::List list = Rcpp::List::create(Rcpp::IntegerVector{0, 1}, c.levels);
    std::vector<std::set<int>> cat_levels;
    std::vector<int> K;
    int R_cat = 2;
    const std::string message =
        stop_message([&] { quorle::parse_cat_levels(cat_levels, K, R_cat, list); });
    EXPECT_TRUE(starts_with(message, c.message)) << message;
  }
}

TEST(IntakeCatLevels, ListOfTheWrongLengthPrintsWithoutSeparatorsAndStops) {
  const Rcpp::List list =
      Rcpp::List::create(Rcpp::IntegerVector{0, 1}, Rcpp::IntegerVector{0, 1, 2});
  std::vector<std::set<int>> cat_levels;
  std::vector<int> K;
  int R_cat = 3;
  capture_console console;
  const std::string message =
      stop_message([&] { quorle::parse_cat_levels(cat_levels, K, R_cat, list); });
  // No separator between the two pieces and no end of line.
  EXPECT_EQ(console.text(), "R_cat = 3cat_levels_list.size() = 2");
  EXPECT_EQ(message, "cat_levels_list must have size equal to R_cat!");
  // Both containers are sized to R_cat before the length check stops the call: three empty level
  // sets and three zero counts, even though the list holds only two elements.
  EXPECT_EQ(cat_levels, std::vector<std::set<int>>(3));
  EXPECT_EQ(K, std::vector<int>(3, 0));
}

TEST(IntakeCatLevels, CodesMustFitTheStoredTreeEncoding) {
  // Stored trees hold the codes 0 .. 4 floor(K/4) + 3 of a modifier with K levels.
  struct level_case {
    // K is the number of supplied codes, not the largest code, and the division drops the
    // remainder. For K = 3 the limit is 4 * 0 + 3 = 3, for K = 4 it is 4 * 1 + 3 = 7, and for K =
    // 8 it is 4 * 2 + 3 = 11. Codes within the limit may have gaps or start above 0, as {4, 5, 6,
    // 7} does.
    const char* name;
    Rcpp::IntegerVector levels;
    const char* refused;  // the offending code as printed, or null when accepted
  };
  const std::vector<level_case> cases = {
      {"K = 3 allows 3", {0, 1, 3}, nullptr},
      {"K = 3 refuses 4", {0, 1, 4}, "4"},
      {"K = 4 allows 7", {4, 5, 6, 7}, nullptr},
      {"K = 4 refuses 8", {0, 1, 2, 8}, "8"},
      {"K = 8 allows 11", {0, 1, 2, 3, 4, 5, 6, 11}, nullptr},
      {"K = 8 refuses 12", {0, 1, 2, 3, 4, 5, 6, 12}, "12"},
      {"negative code", {-1, 0, 1}, "-1"},
      {"NA", {0, NA_INTEGER, 1}, "NA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's levels are those of the second modifier, after a valid first one.
    const Rcpp::List list = Rcpp::List::create(Rcpp::IntegerVector{0, 1}, c.levels);
    std::vector<std::set<int>> cat_levels;
    std::vector<int> K;
    int R_cat = 2;
    if (c.refused == nullptr) {
      EXPECT_NO_THROW(quorle::parse_cat_levels(cat_levels, K, R_cat, list));
      EXPECT_EQ(cat_levels[1], std::set<int>(c.levels.begin(), c.levels.end()));
    } else {
      const std::string message =
          stop_message([&] { quorle::parse_cat_levels(cat_levels, K, R_cat, list); });
      EXPECT_NE(message.find(c.refused), std::string::npos) << message;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// parse_graphs and parse_edge_mat

namespace {

Rcpp::NumericMatrix edge_matrix(int nrow, int ncol, const std::vector<double>& by_row) {
  Rcpp::NumericMatrix m(nrow, ncol);
  // The values are given row by row for readability, whereas R stores a matrix by columns, so each
  // one is placed through its (i, j) index. In a 2 x 3 matrix, by_row[5] lands in row 1, column 2.
  // The vector must hold nrow * ncol values, since its length is not checked here.
  for (int i = 0; i < nrow; ++i)
    for (int j = 0; j < ncol; ++j) m(i, j) = by_row[ncol * i + j];
  return m;
}

void expect_edges(const quorle::edge_list& got, const std::vector<quorle::edge>& want) {
  // The assertion leaves this helper when the lengths differ, so the loop cannot index past the
  // shorter list. It returns only from the helper; the calling test goes on with its remaining
  // checks.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].source, want[i].source) << "edge " << i;
    EXPECT_EQ(got[i].sink, want[i].sink) << "edge " << i;
    // Exact comparison suits these weights because they are either the constant 1.0 or copied from
    // the matrix without arithmetic.
    EXPECT_EQ(got[i].weight, want[i].weight) << "edge " << i;
  }
}

}  // namespace

TEST(IntakeGraphs, OnlyModifiersWithGraphSplitTrueGetEdgesInRowOrder) {
  // Elements of unselected modifiers are not converted: a string here would fail conversion.
  const Rcpp::List list = Rcpp::List::create(
      edge_matrix(4, 2, {0, 1, 1, 2, 2, 3, 3, 0}), Rcpp::CharacterVector{"not a graph"},
      Rcpp::CharacterVector{"not a graph"}, edge_matrix(2, 3, {2, 0, 0.25, 0, 1, 4.0}));
  Rcpp::LogicalVector graph_split = {true, false, false, true};
  // NA counts as "no graph" here, the opposite of unif_cuts, where NA counts as selected. It is
  // assigned separately because a logical initializer list would turn it into TRUE, and the string
  // element would then be converted and fail.
  graph_split[2] = NA_LOGICAL;
  std::vector<quorle::edge_list> edges(6, quorle::edge_list{{9, 9, 9.0}});
  int R_cat = 4;
  capture_console console;
  quorle::parse_graphs(edges, R_cat, list, graph_split);
  ASSERT_EQ(edges.size(), 4u);
  // Two columns describe an unweighted graph, so each edge gets weight 1.0; the matrix with three
  // columns supplies its own weights. The edges keep the order of the rows, including the closing
  // edge from 3 back to 0.
  expect_edges(edges[0], {{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}, {3, 0, 1.0}});
  EXPECT_TRUE(edges[1].empty());
  EXPECT_TRUE(edges[2].empty());
  expect_edges(edges[3], {{2, 0, 0.25}, {0, 1, 4.0}});
  EXPECT_EQ(console.text(), "");
}

TEST(IntakeGraphs, ListOfTheWrongLengthPrintsOneLineAndStops) {
  const Rcpp::List list = Rcpp::List::create(edge_matrix(1, 2, {0, 1}), edge_matrix(1, 2, {0, 1}));
  // The flags have the correct length 3, so the two-element list is the only mismatch. The edge
  // container must already have been sized to R_cat when the call stops.
  Rcpp::LogicalVector graph_split = {true, true, true};
  std::vector<quorle::edge_list> edges;
  int R_cat = 3;
  capture_console console;
  const std::string message =
      stop_message([&] { quorle::parse_graphs(edges, R_cat, list, graph_split); });
  EXPECT_EQ(console.text(),
            "[parse_graphs]: detected 3 categorical variables edge_mat_list has length 2\n");
  EXPECT_EQ(message, "edge_mat_list must have length equal to R_cat!");
  EXPECT_EQ(edges.size(), 3u);
  for (const auto& e : edges) EXPECT_TRUE(e.empty());
}

TEST(IntakeGraphs, GraphSplitMustHaveOneEntryPerCategoricalModifier) {
  const Rcpp::List list = Rcpp::List::create(edge_matrix(1, 2, {0, 1}), edge_matrix(1, 2, {0, 1}));
  for (const Rcpp::LogicalVector& graph_split :
       {Rcpp::LogicalVector{true}, Rcpp::LogicalVector{true, true, false},
        Rcpp::LogicalVector(0)}) {
    std::vector<quorle::edge_list> edges;
    int R_cat = 2;
    const std::string message =
        stop_message([&] { quorle::parse_graphs(edges, R_cat, list, graph_split); });
    EXPECT_TRUE(starts_with(message, "graph_split")) << message;
  }
}

TEST(IntakeGraphs, BadColumnCountStopsAfterEarlierModifiersWereConverted) {
  const std::string documented =
      "[parse_edge_mat]: The matrix edge_mat must have 2 columns (unweighted graph) or 3 "
      "columns (weighted graph)";
  for (int ncol : {4, 1}) {
    SCOPED_TRACE(std::to_string(ncol) + " columns");
    // The second matrix is filled with zeros; the stop has to be about its column count, 4 or 1,
    // not its contents. The first modifier's edges remain in place afterwards, so a failed call
    // does not roll back what it has converted.
    const Rcpp::List list =
        Rcpp::List::create(edge_matrix(1, 2, {0, 1}), Rcpp::NumericMatrix(2, ncol));
    Rcpp::LogicalVector graph_split = {true, true};
    std::vector<quorle::edge_list> edges;
    int R_cat = 2;
    const std::string message =
        stop_message([&] { quorle::parse_graphs(edges, R_cat, list, graph_split); });
    EXPECT_EQ(message, documented);
    ASSERT_EQ(edges.size(), 2u);
    expect_edges(edges[0], {{0, 1, 1.0}});
    EXPECT_TRUE(edges[1].empty());
  }
}

TEST(IntakeEdgeMat, VerticesAreTruncatedTowardZeroAndTheListIsReplaced) {
  quorle::edge_list edges = {{5, 6, 7.0}, {8, 9, 10.0}};
  // Truncation differs from rounding down for negative values: -0.5 becomes 0 and not -1, and -1.7
  // becomes -1 and not -2. A negative vertex is accepted at this stage. The two edges already in
  // the list must disappear.
  quorle::parse_edge_mat(edges, edge_matrix(3, 2, {2.9, -0.5, -1.7, 3.0, 0.999, 1.0}));
  expect_edges(edges, {{2, 0, 1.0}, {-1, 3, 1.0}, {0, 1, 1.0}});

  // Weights are taken as they are, without truncation.
  quorle::parse_edge_mat(edges, edge_matrix(1, 3, {1.5, 2.5, 0.125}));
  expect_edges(edges, {{1, 2, 0.125}});

  // A matrix without rows gives an empty list.
  quorle::parse_edge_mat(edges, Rcpp::NumericMatrix(0, 2));
  EXPECT_TRUE(edges.empty());
}

TEST(IntakeEdgeMat, WeightsThatAreNoPositiveFiniteNumbersAreRefused) {
  // A walk over the graph takes an edge with probability proportional to its weight.
  const double inf = std::numeric_limits<double>::infinity();
  struct weight_case {
    double weight;
    const char* printed;
  };
  // NA_REAL is itself a NaN, so no numeric comparison separates it from quiet_NaN; printing "NA"
  // for one and "nan" for the other depends on R's own marking of the missing value. All
  // comparisons with NaN are false, so a bare test for weight <= 0 would let both through.
  const std::vector<weight_case> cases = {{0.0, "0"},     {-0.5, "-0.5"}, {inf, "inf"},
                                          {-inf, "-inf"}, {NA_REAL, "NA"},
                                          {std::numeric_limits<double>::quiet_NaN(), "nan"}};
  for (const weight_case& c : cases) {
    quorle::edge_list edges;
    // The first edge has a valid weight and the bad one sits in the second row, so the expected
    // "edge 2" fixes that edges are numbered from one in the message.
    const std::string message = stop_message(
        [&] { quorle::parse_edge_mat(edges, edge_matrix(2, 3, {0, 1, 1.0, 1, 2, c.weight})); });
    EXPECT_EQ(message, std::string("[parse_edge_mat]: edge weights must be positive finite "
                                   "numbers, but edge 2 has weight ") +
                           c.printed);
  }
  quorle::edge_list edges;
  // A tiny weight is still positive and finite, so it must be kept unchanged; the check has no
  // tolerance around zero.
  quorle::parse_edge_mat(edges, edge_matrix(1, 3, {0, 1, 1e-300}));
  expect_edges(edges, {{0, 1, 1e-300}});
}

TEST(IntakeEdgeMat, VerticesThatAreNoIntegersAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 3e9 and -3e9 are finite but lie outside the range of a 32-bit int, whose largest value is
  // 2147483647. Converting such a double, a NaN or an infinity to int is undefined in C++, so the
  // value has to be tested before the cast, not after it.
  for (double bad : {nan, NA_REAL, inf, -inf, 3e9, -3e9}) {
    SCOPED_TRACE(bad);
    for (int column : {0, 1}) {
      std::vector<double> rows = {0, 1, 1, 2};
      // Indices 2 and 3 are the source and sink of the second edge. Both columns are tried because
      // each vertex needs its own check.
      rows[2 + column] = bad;
      quorle::edge_list edges;
      const std::string message =
          stop_message([&] { quorle::parse_edge_mat(edges, edge_matrix(2, 2, rows)); });
      EXPECT_TRUE(starts_with(message, "[parse_edge_mat]")) << message;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// check_cat_values

TEST(IntakeCatValues, EveryValueMustBeALevelOfItsOwnModifier) {
  // Two modifiers, three observations, observation-major: modifier k of observation i at
  // k + 2 i. The level sets do not overlap, so reading the wrong modifier would be noticed.
  const std::vector<std::set<int>> levels = {{0, 1, 2}, {5, 6}};
  const std::vector<int> good = {0, 5, 1, 6, 2, 5};
  EXPECT_NO_THROW(quorle::check_cat_values(good.data(), 2, 3, levels, "Z_cat_train"));

  struct bad_case {
    // The position follows the layout above: 5 is modifier 1 of observation 2 and gets 2, valid
    // only for modifier 0; 2 is modifier 0 of observation 1 and gets 6, valid only for modifier 1.
    // A check against the union of the level sets would accept both.
    int position;
    int value;
    const char* shown;
  };
  // A code valid for the other modifier, a code of no modifier, and NA.
  for (const bad_case& c : {bad_case{5, 2, "2"}, bad_case{2, 6, "6"}, bad_case{3, 9, "9"},
                            bad_case{0, NA_INTEGER, "NA"}}) {
    SCOPED_TRACE(c.shown);
    // Each case changes a fresh copy of the valid data, so exactly one entry is wrong when the
    // check runs.
    std::vector<int> z = good;
    z[c.position] = c.value;
    // The last argument is the label that the message must begin with, so the same check can name
    // whichever matrix the caller is examining.
    const std::string message =
        stop_message([&] { quorle::check_cat_values(z.data(), 2, 3, levels, "Z_cat_test"); });
    EXPECT_TRUE(starts_with(message, "Z_cat_test")) << message;
    EXPECT_NE(message.find(c.shown), std::string::npos) << message;
  }
}

TEST(IntakeCatValues, NothingToCheckWithoutObservationsOrModifiers) {
  const std::vector<std::set<int>> levels = {{0}};
  // A null data pointer is acceptable when either count is 0, since there is then no element to
  // read. The second call has five observations but no modifiers, and an empty list of level sets
  // to match.
  EXPECT_NO_THROW(quorle::check_cat_values(nullptr, 1, 0, levels, "Z_cat_test"));
  EXPECT_NO_THROW(quorle::check_cat_values(nullptr, 0, 5, {}, "Z_cat_test"));
}
