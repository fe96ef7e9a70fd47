// The sampler's only source of randomness. RNG keeps no state: every variate is built from R's
// own distribution functions on R's generator, so a chain is reproduced by set.seed. The exact
// sequence of R calls made by each method is part of its contract: changing it changes every
// chain for a given seed.
#ifndef QUORLE_RNG_H
#define QUORLE_RNG_H

#include <RcppArmadillo.h>

#include <vector>

namespace quorle {

class RNG {
 public:
  double uniform(double a = 0.0, double b = 1.0);
  double exponential(double scale);  // mean `scale`
  double log_uniform();              // log of a uniform(0, 1), as minus a unit exponential
  double gumbel();
  double normal(double mean = 0.0, double sd = 1.0);
  // A standard normal by Marsaglia and Tsang's ziggurat, for blocks that draw thousands per
  // iteration: one uniform of R's generator in nearly every case (its top byte picks the sign
  // and one of 128 layers, the rest the point within the layer), where R's normal generator
  // spends two uniforms and an inversion. Not part of any registered routine's chain.
  double fast_normal();
  double gamma(double shape, double scale);  // mean shape * scale
  double beta(double a, double b);
  double chi_square(double df);
  int categorical(const std::vector<double>& w);  // Gumbel-max choice, proportional to w
  int categorical(const std::vector<double>* w);
  // The same choice among n weights given their logs, log_w[i] = std::log(w[i]): the same
  // draws and the same result, for callers that choose among fixed weights many times.
  int categorical_log(const double* log_w, std::size_t n);
  // Total for every finite a (for a up to the largest double, with no squared a that could
  // overflow); a NaN or infinite bound fails rather than loop for ever.
  double lo_trunc_std_norm(double a);
  // The same distribution for the latent outcomes of a binary response, thousands per
  // iteration: rejection of fast_normal draws (of their absolute values for 0 <= a < 0.8), and
  // lo_trunc_std_norm from a = 0.8 up.
  double fast_lo_trunc_std_norm(double a);
  double lo_trunc_norm(double mean, double a);
  double hi_trunc_norm(double mean, double b);
  arma::vec std_norm_vec(int n);
  arma::mat std_norm_mat(int n_rows, int n_cols);
  void dirichlet(std::vector<double>& theta, const std::vector<double>& alpha);
  // One draw from the normal distribution with precision P and mean P^-1 m.
  arma::vec mvnormal(arma::vec m, arma::mat P);
};

}  // namespace quorle

#endif
