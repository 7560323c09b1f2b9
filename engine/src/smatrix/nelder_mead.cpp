/*
 * Refines a complex starting point by a Nelder–Mead simplex in the plane of its real and imaginary
 * parts, minimising char_func_xy for the given stack and polarisation. Three vertices are kept
 * with their values in P and F. Each pass orders them, then tries reflection, expansion, inside
 * contraction or a shrink toward the best vertex. Trial points are clamped to a square of
 * half-width box_radius. The loop stops when the simplex perimeter falls below tol or after
 * max_iter passes, and the lowest vertex and its value are returned.
 */
#include "smatrix/nelder_mead.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/interrupt.hpp"
#include "core/internal_error.hpp"

namespace qv::smatrix {

namespace {

struct Point {
    double x, y;
};

}  // namespace

RefinedMode nelder_refine(const StackColumn& stack, Complex start, Polarisation pol, const SimplexOptions& options) {
    const double x0 = start.re, y0 = start.im, step = options.step, tol = options.tol;
    const std::uint64_t max_iter = options.max_iter;
    qv::check(!stack.n.empty(), "nelder_refine: the stack has no layer");
    const qv::vec<Complex> inv = inverse_column(stack.n);
    const double R = box_radius(stack.n);

    // Trial points stay inside the box where modes can lie; a coordinate that
    // is not finite restarts from the box centre line.
    auto clamp = [R](double c) { return std::isfinite(c) ? std::min(R, std::max(-R, c)) : 0.0; };
    auto clamped = [&](Point p) { return Point{clamp(p.x), clamp(p.y)}; };
    auto f = [&](Point p) { return char_func_xy(stack, inv, p.x, p.y, pol); };

    // The first simplex is the start, a point one step along the real axis and a point a tenth of
    // a step along the imaginary axis.
    std::array<Point, 3> P = {clamped({x0, y0}), clamped({x0 + step, y0}), clamped({x0, y0 + 0.1 * step})};
    std::array<double, 3> F = {f(P[0]), f(P[1]), f(P[2])};

    std::uint64_t iterations = 0;
    for (;;) {
        // max_iter and tol are the caller's: the loop may run for good.
        qv::poll_interrupt();
        // Stable order by value: equal values keep the lower vertex first.
        std::array<int, 3> order = {0, 1, 2};
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return F[a] < F[b]; });
        const int b = order[0], m = order[1], w = order[2];

        // Centroid of the two better vertices, the face opposite the worst.
        const Point c = {0.5 * (P[b].x + P[m].x), 0.5 * (P[b].y + P[m].y)};
        // The worst vertex reflected through the centroid: c = (0, 0) and worst (1, 2) give (-1,
        // -2).
        const Point pr = clamped({(c.x - P[w].x) + c.x, (c.y - P[w].y) + c.y});
        const double fr = f(pr);
        if (fr < F[b]) {
            // Expansion goes twice as far past the centroid, and is kept only if it beats the
            // reflection.
            const Point pe = clamped({2.0 * (pr.x - c.x) + c.x, 2.0 * (pr.y - c.y) + c.y});
            const double fe = f(pe);
            if (fe < fr) {
                P[w] = pe;
                F[w] = fe;
            } else {
                P[w] = pr;
                F[w] = fr;
            }
        } else if (fr < F[m]) {
            P[w] = pr;
            F[w] = fr;
        } else {
            // Contraction halfway from the centroid toward the worst vertex.
            const Point pc = clamped({(P[w].x - c.x) * 0.5 + c.x, (P[w].y - c.y) * 0.5 + c.y});
            const double fc = f(pc);
            if (fc < F[w]) {
                P[w] = pc;
                F[w] = fc;
            } else {
                // Shrink: every vertex but the best moves halfway toward it and is evaluated
                // again.
                for (int j = 0; j < 3; ++j) {
                    if (j == b) continue;
                    P[j] = {(P[j].x - P[b].x) * 0.5 + P[b].x, (P[j].y - P[b].y) * 0.5 + P[b].y};
                    F[j] = f(P[j]);
                }
            }
        }

        // Perimeter of the simplex. At least one pass always runs, because the test follows the
        // update, and max_iter = 0 stops after that first pass.
        const double size = std::hypot(P[0].x - P[1].x, P[0].y - P[1].y) +
                            std::hypot(P[1].x - P[2].x, P[1].y - P[2].y) +
                            std::hypot(P[2].x - P[0].x, P[2].y - P[0].y);
        if (tol > size) break;
        ++iterations;
        if (iterations >= max_iter) break;
    }

    // Ties keep the lowest index.
    int best = 0;
    for (int j = 1; j < 3; ++j)
        if (F[j] < F[best]) best = j;
    return {P[best].x, P[best].y, F[best]};
}

}  // namespace qv::smatrix
