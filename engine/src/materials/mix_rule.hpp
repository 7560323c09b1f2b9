// `MixRule`: one effective-medium mixing rule of ema.hpp with its own
// settings, as documents name it (the mixture profile of a graded layer), and
// its JSON form, externally tagged:
//   "MaxwellGarnett", "Looyenga", "Lichtenecker"      (or {"Looyenga": null})
//   {"Bruggeman": {"max_iter": 100, "tol": 1e-9}}      (from text also [100, 1e-9])
//   {"MoriTanaka": {"l": 0.3333333333333333}}          (from text also [0.333...])
//   {"PowerLaw": {"alpha": 0.5}}                       (from text also [0.5])
// Every field is required and no other key is allowed; max_iter is a
// non-negative JSON integer, the others any JSON number. The record itself
// carries no defaults and checks no ranges.
#pragma once

#include <cstdint>
#include <variant>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace qv::materials {

struct MixRule {
    struct Bruggeman {
        std::uint64_t max_iter;  // Newton iterations at most
        double tol;              // stop once a step is shorter than this
        bool operator==(const Bruggeman&) const = default;
    };
    struct MaxwellGarnett {
        bool operator==(const MaxwellGarnett&) const = default;
    };
    struct Looyenga {
        bool operator==(const Looyenga&) const = default;
    };
    struct Lichtenecker {
        bool operator==(const Lichtenecker&) const = default;
    };
    struct MoriTanaka {
        double l;  // depolarisation factor of the inclusions
        bool operator==(const MoriTanaka&) const = default;
    };
    struct PowerLaw {
        double alpha;  // exponent of the power mean
        bool operator==(const PowerLaw&) const = default;
    };
    // In the order of the JSON variant names.
    using Rule = std::variant<Bruggeman, MaxwellGarnett, Looyenga, Lichtenecker, MoriTanaka, PowerLaw>;

    Rule rule;

    bool operator==(const MixRule&) const = default;

    // The variant name as documents write it ("Bruggeman", ...).
    std::string_view name() const;

    // Reads the record from a parsed value or from text at a reader's cursor;
    // the errors are the JSON module's schema texts (positioned from text).
    static Result<MixRule> read(json::Input& in);
    // From a parsed JSON value (no array form, no positions).
    static Result<MixRule> deserialize(const json::Value& v);

    // The JSON form. A non-finite setting has no JSON number (the writer would
    // put null, which no reader accepts), so it is refused with an error.
    Result<json::Value> to_json() const;
};

}  // namespace qv::materials
