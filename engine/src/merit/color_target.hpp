// Colour-target entries of a target-set document, as read from JSON (shape
// and JSON types only), and their check, which resolves names and defaults
// and builds the colour demand. The same check serves validation and
// compilation, so an entry meets the same texts in both.
#pragma once

#include <optional>
#include <variant>

#include "core/json/input.hpp"
#include "core/json/value.hpp"
#include "merit/band.hpp"
#include "merit/color_merit.hpp"

namespace qv::synthesis {

struct CmfTable {
    qv::vec<double> wavelengths;
    qv::vec<Triple> xyz;
};
struct IllumTable {
    qv::vec<double> wavelengths;
    qv::vec<double> values;
};

// A built-in table's name or an inline table.
using CmfJson = std::variant<qv::str, CmfTable>;
using IllumJson = std::variant<qv::str, IllumTable>;
// A number, pair or triple; anything else kept as the JSON value it was.
using ReferenceJson = std::variant<ColorReference, json::Value>;

struct ColorTargetJson {
    qv::str curve;
    double angle = 0.0;
    IllumJson illuminant;
    CmfJson observer;
    qv::str quantity;
    ReferenceJson reference;
    qv::str distance;
    std::optional<WavelengthRange> wavelength_range;
    double weight = 1.0;
    std::optional<double> yi_cx;
    std::optional<double> yi_cz;
    qv::str kind = "Exact";
    qv::str transform = "linear";
    bool integral = false;
    std::optional<double> count_norm;
    bool phase = false;
    std::optional<Band> band;
};

// Reads one entry (object or array form) at the input.
Status read_color_target(json::Input& in, ColorTargetJson& out);

// "{label}: weight must be finite and >= 0 (got {weight})." unless the weight
// is finite and not below zero (-0.0 passes).
Status check_weight(std::string_view label, double weight);

// Checks the entry (curve, fixed settings, weight, names, reference form,
// tables) and builds its demand; the key index stays unset.
Result<ColorDemand> check_color_demand(const ColorTargetJson& entry);

}  // namespace qv::synthesis
