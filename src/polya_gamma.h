// Exact draws from the Polya-Gamma distribution PG(b, c), the latent precision that turns a
// logistic or negative-binomial likelihood into a Gaussian one (Polson, Scott and Windle, 2013),
// built from the generator's uniform, normal, exponential and truncated-normal variates.
//
// The distribution. PG(b, c) is the law of (1 / (2 pi^2)) sum_k g_k / ((k - 1/2)^2 + c^2 / (4
// pi^2)) with g_k independent Gamma(b, 1); its Laplace transform is
//   E exp(-t w) = cosh(c / 2)^b / cosh(sqrt(c^2 / 4 + t / 2))^b,
// its mean b tanh(c / 2) / (2 c) (b / 4 at c = 0), its variance b (sinh c - c) / (4 c^3 cosh^2(c
// / 2)) (b / 24 at c = 0). It is even in c, and PG(b, c) is the sum of b independent PG(1, c).
//
// The method for b = 1 (Devroye's alternating series, as Polson, Scott and Windle use it). Write
// w = X / 4 with X ~ J*(1, z), z = |c| / 2, whose density is
//   f(x | z) = cosh(z) exp(-z^2 x / 2) sum_{n >= 0} (-1)^n a_n(x),
// with two expansions of the same series (one from the theta function, one from its Jacobi
// transform),
//   a_n(x) = pi (n + 1/2) (2 / (pi x))^(3/2) exp(-2 (n + 1/2)^2 / x)   for x <= t,
//   a_n(x) = pi (n + 1/2) exp(-(n + 1/2)^2 pi^2 x / 2)                  for x >  t.
// Both are exact for every x > 0; we use each where its terms decrease in n from the first:
// a_{n+1} / a_n = (2n + 3) / (2n + 1) exp(-4 (n + 1) / x) <= 1 for all n when x <= 4 / log 3, and
// (2n + 3) / (2n + 1) exp(-(n + 1) pi^2 x) <= 1 when x >= log 3 / pi^2, so any t between 0.112 and
// 3.64 works; t = 0.64 makes the envelope below tightest (its largest mass over z is 1.00080,
// against 1.00087 at t = 0.6 and 1.00097 at t = 0.7). With decreasing terms the partial sums
// S_0 >= S_2 >= ... >= f / (cosh(z) exp(-z^2 x / 2)) >= ... >= S_3 >= S_1 bracket the density.
//
// Proposal: S_0 = a_0, that is g(x) proportional to exp(-z^2 x / 2) a_0(x), a two-piece mixture:
//   x <= t: 2 exp(-z) IG(x; mean 1 / z, shape 1), an inverse Gaussian truncated to (0, t), of
//           mass p = 2 exp(-z) Phi((z t - 1) / sqrt t) + 2 exp(z) Phi(-(z t + 1) / sqrt t);
//   x >  t: (pi / 2) exp(-lambda x), lambda = pi^2 / 8 + z^2 / 2, an exponential beyond t, of
//           mass q = (pi / 2) exp(-lambda t) / lambda.
// (both masses before their common factor cosh(z)). The exponential piece is chosen with
// probability q / (p + q). The truncated inverse Gaussian is drawn, for z < 1 / t (mean beyond
// t), as x = 1 / Y^2 with Y a standard normal truncated to Y > 1 / sqrt t (the inverse Gaussian
// with z = 0, the Levy law, restricted to x < t) kept with probability exp(-z^2 x / 2); for
// z >= 1 / t, by Michael, Schucany and Haas's transformation of one normal and one uniform,
// redrawn until x < t.
//
// Acceptance: x is kept when U a_0(x) <= f(x) / (cosh(z) exp(-z^2 x / 2)), U uniform, which the
// alternating partial sums decide exactly: after an odd number of terms U a_0 <= S_n accepts,
// after an even number U a_0 > S_n rejects. Written with r_n = a_n / a_0, that is (2n + 1)
// exp(-2 n (n + 1) / x) on the left and (2n + 1) exp(-n (n + 1) pi^2 x / 2) on the right, so that
// nothing under- or overflows. The loop ends: r_n falls faster than geometrically, reaches 0 in
// double precision within 15 terms at the worst point x = t, and once it is 0 the comparison
// with the limit decides.
//
// Cost. The envelope's mass cosh(z) (p + q) is 1.0007 at z = 0, tends to 1 as z grows and is
// at most 1.0008 (near z = 1.38), so at least 99.92% of proposals are kept; a proposal costs one
// uniform for the piece, one for the series and, on the left, one truncated normal and one uniform
// per attempt (kept with probability at least exp(-1 / (2 t)) = 0.46) or one normal and one uniform
// per attempt (kept with probability at least 0.64); the series needs one or two terms nearly
// always. The exact PG(b, c) costs b such draws. Measured (one core of a shared machine, January
// 2027): a PG(1, c) draw 100 to 160 ns, each further term of an exact sum 55 to 90 ns (the piece
// probability is formed once per sum), the large-shape gamma below 45 to 90 ns; one of R's
// normal draws takes 19 ns there.
//
// Large shapes. From b = 50 trials up, PG(b, c) is drawn as a shifted gamma with its first three
// cumulants: theta = kappa_3 / (2 kappa_2), shape k = 4 kappa_2^3 / kappa_3^2, shift kappa_1 -
// k theta (between 1/6 and 1/3 of the mean, so the draws stay positive), one gamma draw whatever
// b. Its distribution function, set against the exact one (inverted from the characteristic
// function on a grid of standardised values from -4.5 to 6), is off by at most 1.7e-4 at b = 50
// (the worst tilt is near |c| = 7; 3.6e-5 at c = 0) and the error falls as 1 / b: about 1/25 of
// the 0.0043 Monte Carlo standard deviation of a 10,000-draw empirical distribution function
// where the error is largest, and 1/80 of the 0.0136 distance a Kolmogorov-Smirnov test of
// 10,000 draws needs at the 5% level. Where b < 50 the exact sum costs under 50 proposals. A gamma
// matched in two cumulants only would be at least 30 times further off (0.0048 against 1.5e-4 at
// b = 50, |c| = 5).
#ifndef QUORLE_POLYA_GAMMA_H
#define QUORLE_POLYA_GAMMA_H

#include "rng.h"

namespace quorle {

// One draw from PG(1, c); c must be finite.
double draw_polya_gamma_1(double c, RNG& gen);

// The shape from which draw_polya_gamma uses the three-cumulant gamma rather than the exact sum.
constexpr int polya_gamma_exact_below = 50;

// One draw from PG(b, c) for a whole number b >= 1: below polya_gamma_exact_below the sum of b
// independent PG(1, c) draws, in turn; from there the shifted gamma above, from one gamma draw.
// Fails on b < 1 or a c that is not finite (the sampler would never return for a NaN).
double draw_polya_gamma(int b, double c, RNG& gen);

// One draw from PG(b, c) for a real b > 0 (the negative binomial's y + r): from
// polya_gamma_exact_below the shifted gamma; below it the exact sum of floor(b) PG(1, c) draws
// plus, for the fractional part h, the first terms of PG(h, c)'s gamma series drawn and their
// remainder as a three-cumulant shifted gamma (within 1e-5 in distribution: polya_gamma.cpp).
// Whole b give the draws of draw_polya_gamma.
double draw_polya_gamma_real(double b, double c, RNG& gen);

// The exact sum of b PG(1, c) draws for any b >= 1, for callers that need exactness at any cost.
double draw_polya_gamma_sum(int b, double c, RNG& gen);

// Closed forms of the distribution's first three cumulants: the mean (wanted for the latent
// precision's starting value), the variance and the third cumulant.
double polya_gamma_mean(double b, double c);
double polya_gamma_variance(double b, double c);
double polya_gamma_third_cumulant(double b, double c);

// Two steps of the sampler of J*(1, z), open to their tests: the probability of the proposal's
// exponential piece, q / (p + q), and the series' decision whether u a_0(x) <= f(x) / (cosh(z)
// exp(-z^2 x / 2)) for a proposal x and a uniform u.
namespace polya_gamma_detail {
double exponential_piece_probability(double z);
bool series_accepts(double x, double u);
}  // namespace polya_gamma_detail

}  // namespace quorle

#endif
