// Material specs: one material described by a dispersion-model name and a JSON
// object of parameters, evaluated into the index row n + ik on a wavelength
// grid (nm) by the models and mixing rules of materials/. This is the one
// description of a material by model: providers hold specs and evaluate them
// on request, folding group factors writes `Table` specs, and documents and
// Python dictionaries are read into specs.
//
// The 23 models, by name (case-sensitive):
//   Konstant Table Cauchy CauchyUrbach Sellmeier SellmeierUrbach Lorentz Drude
//   DrudeLorentz CodyLorentz ForouhiBloomerSingle ForouhiBloomerMulti
//   ForouhiBloomerMetal ForouhiBloomerMetal2021 TaucLorentz UBF
//   Bruggeman MaxwellGarnett Looyenga Lichtenecker MoriTanaka PowerLaw Roughness
// The last seven are composites: they hold nested specs ("host" and
// "inclusion", or "bottom" and "top") in the JSON form below and mix their
// rows. Nesting is bounded by MAX_SPEC_DEPTH so that no document can exhaust
// the stack.
//
// JSON form: {"model": "<name>", "params": {...}} (other keys ignored), or the
// two-element array ["<name>", {...}].
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/alloc.hpp"
#include "core/complex.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"

namespace qv::structure::specs {

// The models' complex type (core/complex.hpp), so rows pass to and from
// materials/ without a conversion.
using Nk = qv::StdComplex;
// One complex index per wavelength, in the order of the wavelengths.
using IndexRow = qv::vec<Nk>;

// Composite specs nested deeper than this are refused with an error text
// (the outermost spec is at depth 1).
inline constexpr std::size_t MAX_SPEC_DEPTH = 32;

// The model names in table order (also the order of the unknown-model list).
inline constexpr std::array<std::string_view, 23> MODEL_NAMES = {
    "Konstant",       "Table",          "Cauchy",
    "CauchyUrbach",   "Sellmeier",      "SellmeierUrbach",
    "Lorentz",        "Drude",          "DrudeLorentz",
    "CodyLorentz",    "ForouhiBloomerSingle", "ForouhiBloomerMulti",
    "ForouhiBloomerMetal", "ForouhiBloomerMetal2021", "TaucLorentz",
    "UBF",            "Bruggeman",      "MaxwellGarnett",
    "Looyenga",       "Lichtenecker",   "MoriTanaka",
    "PowerLaw",       "Roughness",
};

struct MaterialSpec {
    qv::str model;        // one of MODEL_NAMES (checked when evaluated)
    json::Object params;  // keys a model does not read are ignored

    bool operator==(const MaterialSpec&) const = default;

    // The index row on `wavelength_nm` (one value per wavelength, input
    // order), or the error text of the first failing read or model. Pure:
    // reads the material spec only and may run on any thread.
    Result<IndexRow> evaluate(std::span<const double> wavelength_nm) const;

    // The JSON form {"model": ..., "params": {...}}; never fails.
    json::Value to_json() const;
    // Reads the JSON form (object or two-element array) from a parsed value
    // or from text; expected-type text "struct MaterialSpec".
    static Result<MaterialSpec> read(json::Input& in);
    static Result<MaterialSpec> from_json(const json::Value& v);
};

}  // namespace qv::structure::specs
