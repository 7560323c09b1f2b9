/*
 * Draws random manufacturing errors from a shared word source, as Gaussian or uniform deviates.
 * apply_error folds them into one perturbed value, and channel_draws returns an (absolute,
 * relative) pair for an index channel. Each call consumes the generator's words in a fixed order,
 * so the sequence of calls on one seeded source fixes every result.
 */
#include "structure/error_draws.hpp"

#include <cmath>

#include "core/random.hpp"

namespace qv::structure {

double gauss_draw(WordSource& gen, double mean, double sd) {
    if (!(std::isfinite(sd) && sd > 0.0)) return mean;
    return mean + sd * gen.standard_normal();
}

double uniform_draw(WordSource& gen, double h) {
    // The test is on 2h rather than h, so a finite h whose interval width overflows draws nothing.
    if (!(h > 0.0 && std::isfinite(2.0 * h))) return 0.0;
    return rng::Uniform::create(-h, h)->sample(gen);
}

double apply_error(ErrorType type, const ErrorParams& p, WordSource& gen, double x) {
    const double a_g = gauss_draw(gen, p.abs_mean_delta_g, p.abs_std_dev);
    switch (type) {
        case ErrorType::Gaussian: {
            const double r_g = gauss_draw(gen, p.rel_mean_delta_g, p.rel_std_dev);
            // The relative term scales the undrawn x: x = 10, a_g = 0.5, r_g = 0.02 gives 10.5 +
            // 0.2 = 10.7.
            return (x + a_g) + x * r_g;
        }
        case ErrorType::Uniform: {
            const double a_u = uniform_draw(gen, p.abs_variance);
            const double r_u = uniform_draw(gen, p.rel_variance);
            return (x + a_u) + x * r_u;
        }
        case ErrorType::Both: {
            const double r_g = gauss_draw(gen, p.rel_mean_delta_g, p.rel_std_dev);
            const double a_u = uniform_draw(gen, p.abs_variance);
            const double r_u = uniform_draw(gen, p.rel_variance);
            // The terms add left to right in this order; regrouping them would change the
            // rounding.
            return (((x + a_g) + x * r_g) + a_u) + x * r_u;
        }
    }
    // Reached only for a value outside the three enumerators, since every case returns.
    throw InternalError("apply_error: error type out of range");
}

std::pair<double, double> channel_draws(ErrorType type, const ErrorParams& p, WordSource& gen) {
    switch (type) {
        case ErrorType::Gaussian: {
            const double alpha = gauss_draw(gen, p.abs_mean_delta_g, p.abs_std_dev);
            const double rho = gauss_draw(gen, p.rel_mean_delta_g, p.rel_std_dev);
            return {alpha, rho};
        }
        case ErrorType::Uniform: {
            const double alpha = uniform_draw(gen, p.abs_variance);
            const double rho = uniform_draw(gen, p.rel_variance);
            return {alpha, rho};
        }
        case ErrorType::Both: {
            // Unlike apply_error's Both case, a_u is drawn here before r_g.
            const double a_g = gauss_draw(gen, p.abs_mean_delta_g, p.abs_std_dev);
            const double a_u = uniform_draw(gen, p.abs_variance);
            const double r_g = gauss_draw(gen, p.rel_mean_delta_g, p.rel_std_dev);
            const double r_u = uniform_draw(gen, p.rel_variance);
            return {a_g + a_u, r_g + r_u};
        }
    }
    throw InternalError("channel_draws: error type out of range");
}

}  // namespace qv::structure
