// A needle pass: candidate sites laid inside the needle-flagged films of a
// design, and at each site the needle value P of one seed material, summed
// over every (angle, wavelength) point, polarisation and demand channel of a
// folded NeedleTargets. P is half the slope of the merit with respect to the
// thickness of a thin seed layer inserted there (see needle_targets.hpp): a
// negative P marks a site where such a layer lowers the merit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/alloc.hpp"
#include "core/complex.hpp"
#include "core/result.hpp"
#include "structure/expansion.hpp"
#include "synthesis/needle_targets.hpp"

namespace qv::synthesis {

struct ScanSite {
    std::size_t film_idx = 0;          // host film (0 = the top film)
    double depth_into_layer_nm = 0.0;  // below the host's top
    double z_nm = 0.0;                 // below the top of the first film
};

struct NeedlePassResult {
    qv::vec<ScanSite> sites;
    qv::vec<double> p;  // one needle value per site
};

// What the site builder reads of one film row.
struct SiteFilm {
    double thickness_nm = 0.0;
    bool needle = false;
};

// More sites than this are refused: a scan holds one value per site and
// chunk of points, and a step far below the films' scale is a mistake.
inline constexpr std::size_t kMaxScanSites = 1'000'000;

// Scans a needle cycle runs side by side (one per seed material, the rest
// waiting their turn): the run's working set allows for this many scans'
// outputs at once.
inline constexpr std::size_t kScansInFlight = 2;

// Sites k x step (k = 1 .. m - 1, m = thickness / step truncated) inside each
// film with a positive thickness, the needle flag, and a span of exactly one
// bulk row; z counts every film above. A step <= 0 is an internal error;
// more than kMaxScanSites sites an error text.
Result<qv::vec<ScanSite>> build_scan_sites(std::span<const SiteFilm> films,
                                           std::span<const structure::expansion::Span> spans, double scan_step_nm);

// The rows of a stack as the field kernels read them: ambient, films,
// substrate; indices wavelength-major (row r at wavelength w at 2 (w n_rows + r),
// real part first).
struct ScanStack {
    std::span<const double> indices;
    std::span<const double> thicknesses_nm;
    std::span<const std::int32_t> rough_types;
    std::span<const double> rough_vals_nm;
    std::size_t n_rows = 0;
};

struct ScanRequest {
    ScanStack stack;
    std::span<const double> wavelengths_nm;
    std::span<const double> sin_angles;
    const NeedleTargets* targets = nullptr;
    std::span<const qv::Complex> seed_index;  // one per wavelength
    std::span<const ScanSite> sites;
    std::size_t first_row = 0;
    std::size_t last_row = 0;
    bool calc_s = true;
    bool calc_p = true;
};

// The needle value of the seed at every site. Points run on the worker pool
// in fixed chunks whose sums are added in chunk order, so the result does not
// depend on the number of threads.
Result<NeedlePassResult> needle_pass_scan(const ScanRequest& request);

}  // namespace qv::synthesis
