// Offsets into the observation-major data are products of sizes (R_cont * i, p * i) that leave
// int's range once a data set holds more than 2^31 - 1 values. The data here are reserved, not
// allocated: the kernel maps the untouched pages to nothing, so a data set of tens of gigabytes
// costs a few pages of memory, and only the last observation, far beyond 2^31 values, is
// written and read.
#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "helpers.h"
#include "leaf_posterior.h"
#include "model_records.h"
#include "suff_stat.h"

using quorle::data_info;

namespace {

// Three values per observation and enough observations that the last one starts beyond
// 2^31 - 1 values.
constexpr int values_per_obs = 3;
constexpr int n_obs = 800000000;
static_assert(static_cast<long long>(values_per_obs) * (n_obs - 1) > INT_MAX,
              "the last observation must lie beyond int's range");

template <typename T>
class reserved_array {
 public:
  explicit reserved_array(std::size_t count) : bytes_(count * sizeof(T)) {
    void* at = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = at == MAP_FAILED ? nullptr : static_cast<T*>(at);
  }
  ~reserved_array() {
    if (data_) munmap(data_, bytes_);
  }
  reserved_array(const reserved_array&) = delete;
  reserved_array& operator=(const reserved_array&) = delete;
  T* data() const { return data_; }

 private:
  std::size_t bytes_;
  T* data_ = nullptr;
};

#define SKIP_UNLESS_RESERVED(array) \
  if (!(array).data()) GTEST_SKIP() << "the system would not reserve the address space"

const std::size_t last_row = static_cast<std::size_t>(values_per_obs) * (n_obs - 1);

}  // namespace

TEST(WideIndex, RowPointersOfTheLastObservationLieBeyondIntRange) {
  reserved_array<double> z_cont(static_cast<std::size_t>(values_per_obs) * n_obs);
  reserved_array<int> z_cat(static_cast<std::size_t>(values_per_obs) * n_obs);
  SKIP_UNLESS_RESERVED(z_cont);
  SKIP_UNLESS_RESERVED(z_cat);
  data_info di;
  di.N = n_obs;
  di.R_cont = values_per_obs;
  di.R_cat = values_per_obs;
  di.R = 2 * values_per_obs;
  di.z_cont = z_cont.data();
  di.z_cat = z_cat.data();
  // Compared as pointers first, so that a wrong offset fails here rather than faulting below.
  ASSERT_EQ(di.z_cont_row(n_obs - 1), z_cont.data() + last_row);
  ASSERT_EQ(di.z_cat_row(n_obs - 1), z_cat.data() + last_row);
  z_cont.data()[last_row + 2] = 0.75;
  z_cat.data()[last_row + 1] = 7;
  EXPECT_EQ(di.z_cont_row(n_obs - 1)[2], 0.75);
  EXPECT_EQ(di.z_cat_row(n_obs - 1)[1], 7);
}

// The leaf statistics read covariate j of observation i at p * i + j.
TEST(WideIndex, LeafPosteriorsReadTheCovariateOfTheLastObservation) {
  reserved_array<double> x(static_cast<std::size_t>(values_per_obs) * n_obs);
  reserved_array<double> rp(n_obs);
  SKIP_UNLESS_RESERVED(x);
  SKIP_UNLESS_RESERVED(rp);
  const int i = n_obs - 1, j = 2;
  x.data()[last_row + j] = 2.0;
  rp.data()[i] = 3.0;

  data_info di;
  di.N = n_obs;
  di.p = values_per_obs;
  di.x = x.data();
  di.rp = rp.data();
  quorle::tree_prior_info prior;
  prior.tau = 0.5;
  prior.mu0 = 0.0;

  // Independent errors with sigma = 2: P = 1/tau^2 + x^2/sigma^2, Theta = x r/sigma^2.
  const quorle::suff_stat_map leaves = {{1, {i}}};
  arma::mat P;
  arma::vec Theta;
  quorle::leaf_position_map leaf_map;
  quorle::compute_p_theta_ind(j, P, Theta, leaf_map, leaves, 2.0, di, prior);
  ASSERT_EQ(P.n_rows, 1u);
  EXPECT_EQ(P(0, 0), 4.0 + 1.0);
  EXPECT_EQ(Theta(0), 1.5);
}
