// The probit model's latent-variable step.
#include "latent_outcome.h"

#include <Rmath.h>

#include <cmath>
#include <string>

#include "diagnostics.h"
#include "global_updates.h"

namespace quorle {

namespace {

// The latent loops poll for interrupts once per this many observations: a clock read costs
// about as much as a truncated-normal draw, and a block of them takes microseconds.
constexpr int rows_between_polls = 256;

// A standardised latent error given y: above `bound` for y = 1, below it for y = 0 (drawn as
// minus a draw above -bound, so that both directions consume the generator alike). A NaN bound,
// or an infinite one on the side of the outcome, leaves no value to draw: the latent mean has
// left the range of the numbers, which only an offset or a fit too large for the probit scale
// can do.
double draw_latent_error(bool y, double bound, int i, RNG& gen) {
  const double lower = y ? bound : -bound;
  if (!(lower < INFINITY))
    fail("the latent mean of observation " + std::to_string(i + 1) +
         (std::isnan(bound) ? " is not a number"
                            : " is infinite against its outcome: its offset or fit is too large "
                              "for the probit scale"));
  const double z = gen.fast_lo_trunc_std_norm(lower);
  return y ? z : -z;
}

}  // namespace

void start_latent_outcome(latent_outcome_block& block, const double* y, const double* shift,
                          double rho, data_info& di, RNG& gen) {
  const std::size_t N = static_cast<std::size_t>(di.N);
  block.y.assign(N, 0);
  block.shift.assign(shift, shift + N);
  for (std::size_t i = 0; i < N; ++i) {
    if (y[i] != 0.0 && y[i] != 1.0)
      fail("a binary outcome must be 0 or 1, but observation " + std::to_string(i + 1) + " is " +
           std::to_string(y[i]));
    if (!std::isfinite(shift[i]))
      fail("the latent shift of observation " + std::to_string(i + 1) + " is not finite");
    block.y[i] = y[i] == 1.0;
  }
  // With the trees at zero the target is the latent error itself.
  block.target.assign(N, 0.0);
  for (std::size_t i = 0; i < N; ++i) di.rp[i] = 0.0;
  update_latent_outcome(block, rho, di, gen);
}

// Within subject s (m observations, errors e ~ N(0, (1 - rho) I + rho J)), e_i given the other
// errors of the subject is normal with mean rho S / (1 + (m - 2) rho), where S is their sum, and
// variance (1 - rho)(1 + (m - 1) rho) / (1 + (m - 2) rho); for m = 1 or rho = 0 that is N(0, 1).
// y_i = 1 restricts u_i = shift_i + f_i + e_i to be positive, that is e_i > -shift_i - f_i, and
// y_i = 0 to the complement.
void update_latent_outcome(latent_outcome_block& block, double rho, data_info& di, RNG& gen) {
  const bool correlated = rho != 0.0;
  if (correlated) refresh_subject_sums(di);
  interrupt_clock clock;
  for (int i = 0; i < di.N; ++i) {
    if (i % rows_between_polls == 0) clock.poll();
    const double e_old = di.rp[i];
    const double fit = block.target[i] - e_old;
    double mean = 0.0, sd = 1.0;
    int s = 0;
    if (correlated) {
      s = di.subj_id[i];
      const double m = di.ni[s];
      const double others = di.r_sum[s] - e_old;
      const double denom = 1.0 + (m - 2.0) * rho;
      mean = rho * others / denom;
      sd = std::sqrt((1.0 - rho) * (1.0 + (m - 1.0) * rho) / denom);
    }
    const double z = draw_latent_error(block.y[i], (-block.shift[i] - fit - mean) / sd, i, gen);
    const double e = mean + sd * z;
    if (correlated) di.r_sum[s] += e - e_old;
    di.rp[i] = e;
    block.target[i] = fit + e;
  }
  // Under compound symmetry rho's update and the trees read the subject sums; independent
  // latent errors need none.
  if (correlated) refresh_subject_sums(di);
}

void update_latent_outcome_given_terms(latent_outcome_block& block, const std::vector<double>& b,
                                       double rho, data_info& di, RNG& gen) {
  const double sd = std::sqrt(1.0 - rho);
  interrupt_clock clock;
  for (int i = 0; i < di.N; ++i) {
    if (i % rows_between_polls == 0) clock.poll();
    const double term = b[di.subject_of(i)];
    const double fit = block.target[i] - di.rp[i] - term;
    const double z = draw_latent_error(block.y[i], (-block.shift[i] - fit - term) / sd, i, gen);
    const double e = sd * z;
    di.rp[i] = e;
    block.target[i] = fit + term + e;
  }
}

void draw_latent_outcome_data_given_terms(latent_outcome_block& block,
                                          const std::vector<double>& b, double rho, data_info& di,
                                          RNG& gen) {
  const double sd = std::sqrt(1.0 - rho);
  for (int i = 0; i < di.N; ++i) {
    const double term = b[di.subject_of(i)];
    const double fit = block.target[i] - di.rp[i] - term;
    di.rp[i] = gen.normal(0.0, sd);
    block.target[i] = fit + term + di.rp[i];
    block.y[i] = block.shift[i] + block.target[i] > 0.0;
  }
}

void draw_latent_outcome_data(latent_outcome_block& block, double rho, data_info& di, RNG& gen) {
  std::vector<double> fit(block.target.size());
  for (std::size_t i = 0; i < fit.size(); ++i) fit[i] = block.target[i] - di.rp[i];
  draw_errors(1.0, rho, di, gen);
  for (std::size_t i = 0; i < fit.size(); ++i) {
    block.target[i] = fit[i] + di.rp[i];
    block.y[i] = block.shift[i] + block.target[i] > 0.0;
  }
}

// Phi(x) = erfc(-x / sqrt(2)) / 2: the C library's erfc keeps full relative accuracy in the lower
// tail and costs less than R's pnorm, at every observation of every kept draw.
void outcome_probabilities(std::vector<double>& fit, const std::vector<double>& shift) {
  for (std::size_t i = 0; i < fit.size(); ++i)
    fit[i] = 0.5 * std::erfc(-(shift[i] + fit[i]) * M_SQRT1_2);
}

}  // namespace quorle
