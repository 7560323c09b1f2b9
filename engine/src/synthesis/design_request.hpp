// A design request: one JSON document that describes a whole starting design
// for the needle optimisation (the structure rows, a material library
// evaluated on the caller's grid, the needle contrast, film flags, the
// half-space names), its strict reader, and the build that turns it into a
// design stack and the contrast map.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config/material_def.hpp"
#include "config/structure_cfg.hpp"
#include "core/alloc.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "synthesis/design_stack.hpp"
#include "synthesis/needle_cycle.hpp"

namespace qv::synthesis::design_config {

struct DesignRequest {
    config::StructureCfg structure;
    qv::vec<config::MaterialDef> library;
    qv::ordered_map<std::string, std::string> contrast;  // host film code -> seed library key
    json::Object film_flags;                              // for every film
    qv::ordered_map<std::string, json::Object> per_film_flags;
    std::string ambient_name = "air";
    std::string substrate_name = "sub";
};

// Strict: unknown and missing keys refused, a key repeated in any object of
// the document refused, every value of its kind, nothing but whitespace after
// the document; messages end with the position " at line {} column {}".
Result<DesignRequest> read_design_request(std::string_view text);

struct BuiltDesign {
    DesignStack stack;
    ContrastMap contrast;
    qv::vec<std::string> warnings;
};

// Library rows evaluated on the grid, half-spaces, films (row values, then the
// film-wide flags, then the film's own flags), seeds, groups, the background
// of pinned graded films, then the structure road.
Result<BuiltDesign> build_design(const DesignRequest& request, std::span<const double> wavelengths_nm);

}  // namespace qv::synthesis::design_config
