// The target-set document: spectral targets (a curve over wavelength at one
// angle), angular targets (a curve over angle at one wavelength) and colour
// targets, with the settings of the target store that compilation builds.
// The reader is strict (unknown, repeated and missing keys are refused, each
// record may be an object or an array in key order) and checks shapes and
// JSON types only; compilation and validation judge the values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "merit/band.hpp"
#include "merit/color_target.hpp"

namespace qv::synthesis {

// The options both target records carry after their first six keys.
struct TargetOptionsJson {
    qv::str kind = "e";
    qv::str normalization_mode = "auto";
    std::optional<Band> band;
    bool phase = false;
    double weight = 1.0;
    bool normalize_count = false;
    bool integral = false;
};

struct SpectralTarget : TargetOptionsJson {
    qv::vec<double> wavelengths;
    qv::vec<double> values;
    qv::vec<double> tolerances;
    double angle = 0.0;
    qv::str polarization;
    qv::str spectral;
};

struct AngularTarget : TargetOptionsJson {
    double wavelength = 0.0;
    qv::vec<double> angles;
    qv::vec<double> values;
    qv::vec<double> tolerances;
    qv::str polarization;
    qv::str spectral;
};

struct TargetSet {
    qv::vec<SpectralTarget> spectral;
    qv::vec<AngularTarget> angular;
    qv::vec<ColorTargetJson> color;
    std::uint64_t cache_size = 128;
    double tolerance_floor = 1e-12;
};

// The whole document, or the first error as "{} at line {} column {}".
Result<TargetSet> read_target_set(std::string_view text);

}  // namespace qv::synthesis
