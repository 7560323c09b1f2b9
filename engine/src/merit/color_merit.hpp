// Colour demands: the colour of one simulated front reflectance or
// transmittance curve, integrated under an illuminant and an observer into
// CIE XYZ (Y = 1 for a spectrum of ones), mapped to one of twelve colour
// quantities and compared with a reference by one of three distances. The
// evaluation also gives the derivative of the demand's objective with respect
// to every spectrum sample, for the needle fold of the optimisers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "color/common.hpp"
#include "core/alloc.hpp"
#include "core/result.hpp"

namespace qv::synthesis {

using color::Triple;

enum class ColorQuantity : std::uint8_t {
    Lab = 0, XyY = 1, LCh = 2, Oklab = 3, Y = 4, DomWl = 5, Srgb = 6, Luv = 7, Xyz = 8, Din99 = 9, White = 10,
    Yellow = 11,
};
enum class ColorDistance : std::uint8_t { DeltaE2000 = 0, DeltaE76 = 1, Channels = 2 };

std::string_view quantity_name(ColorQuantity q) noexcept;
std::string_view distance_name(ColorDistance d) noexcept;

// The value a demand aims at: a triple, a pair (first two values) or a
// scalar (first value).
struct ColorReference {
    enum class Form : std::uint8_t { Triple = 0, Pair = 1, Scalar = 2 };
    Form form = Form::Triple;
    Triple values{0.0, 0.0, 0.0};
};

inline constexpr std::uint32_t kUnsetKey = 4294967295u;

// A wavelength restriction lo <= lambda <= hi, nm.
using WavelengthRange = std::pair<double, double>;

// ASTM E313 yellowness YI = 100 (C_X X - C_Z Z) / Y: the coefficients the
// standard tabulates for D65 and the CIE 1931 2-degree observer, the built-in
// observer (the D65 / 10-degree pair is 1.3013 / 1.1498).
inline constexpr double kYellownessCx = 1.2985;
inline constexpr double kYellownessCz = 1.1335;

// One spectrum point of the spectral locus: chromaticity x, y and its wavelength.
struct LocusPoint {
    double x, y, wavelength_nm;
};

struct ColorDemand {
    std::optional<WavelengthRange> range;
    ColorReference reference;
    qv::vec<Triple> cmf;                // xbar, ybar, zbar per observer wavelength
    qv::vec<double> cmf_wavelengths;    // nm, strictly increasing, finite
    qv::vec<double> illuminant;         // relative spectral power
    qv::vec<double> illuminant_wavelengths;
    qv::vec<LocusPoint> locus;          // DomWl only
    Triple white{0.0, 0.0, 0.0};        // XYZ of the perfect reflector, Y = 1
    double yi_cx = kYellownessCx, yi_cz = kYellownessCz;  // ASTM E313 coefficients
    Triple scales{1.0, 1.0, 1.0};       // channel scales
    double weight = 1.0;
    std::uint32_t key_idx = kUnsetKey;
    ColorDistance distance = ColorDistance::Channels;
    ColorQuantity quantity = ColorQuantity::Lab;
};

struct ColorDemandInput {
    qv::vec<Triple> cmf;
    qv::vec<double> cmf_wavelengths;
    qv::vec<double> illuminant;
    qv::vec<double> illuminant_wavelengths;
    ColorQuantity quantity = ColorQuantity::Lab;
    double weight = 1.0;
    double yi_cx = kYellownessCx, yi_cz = kYellownessCz;
    ColorReference reference;
    ColorDistance distance = ColorDistance::Channels;
    std::optional<WavelengthRange> range;
};

// Checks the settings and tables and builds the demand (white point, locus).
Result<ColorDemand> make_color_demand(ColorDemandInput&& in);

// Linear interpolation of the table at x; none outside it (no extrapolation).
std::optional<double> resample(std::span<const double> xs, std::span<const double> ys, double x);

// The integration of one spectrum: kept grid points, their widths, the
// resampled tables, the normalisation and the tristimulus values.
struct XyzWorkspace {
    qv::vec<std::size_t> index;
    qv::vec<double> width;
    qv::vec<double> illuminant;
    qv::vec<Triple> cmf;
    double k = 0.0;
    Triple xyz{0.0, 0.0, 0.0};
};

struct ColorTables {
    std::span<const Triple> cmf;
    std::span<const double> cmf_wavelengths;
    std::span<const double> illuminant;
    std::span<const double> illuminant_wavelengths;
};

Result<XyzWorkspace> xyz_workspace(std::span<const double> spectrum, std::span<const double> grid_nm,
                                   const ColorTables& tables, const std::optional<WavelengthRange>& range);
Result<Triple> xyz_of_spectrum(std::span<const double> spectrum, std::span<const double> grid_nm,
                               const ColorTables& tables, const std::optional<WavelengthRange>& range);

// weight x squared distance of the colour (X, Y, Z) to the demand's reference.
Result<double> objective_of_xyz(const ColorDemand& d, const Triple& xyz);

// The residual sqrt(objective) of the spectrum (one value per grid
// wavelength) and, per kept grid point, d objective / d spectrum value.
struct ColorEvaluation {
    double residual = 0.0;
    qv::vec<std::pair<std::size_t, double>> gradient;
};
Result<ColorEvaluation> eval_color_covered(const ColorDemand& d, std::span<const double> spectrum,
                                           std::span<const double> grid_nm);
// The residual alone (no derivatives): what the residual vector needs.
Result<double> eval_color_residual(const ColorDemand& d, std::span<const double> spectrum,
                                   std::span<const double> grid_nm);

}  // namespace qv::synthesis
