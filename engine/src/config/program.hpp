// Program documents: the section loaders (materials into a SpecProvider,
// groups into a library, structure bodies and named structures into core
// structures) and the whole-document loader that gates a text and loads its
// sections in the fixed order materials, groups, structures.
//
// A prefix P is written directly in front of every name a document defines
// or refers to: material keys, group names, structure labels, the material
// codes of layer rows and the material names inside their gradients. A layer
// reference found without the prefix (a material of the caller's own provider)
// is taken as written. The architect section chains labelled structures
// (shared cells, never copied) into an architect.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/structure_cfg.hpp"
#include "core/alloc.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"
#include "structure/architect.hpp"
#include "structure/group.hpp"
#include "structure/providers.hpp"
#include "structure/structure.hpp"

namespace qv::config {

using Prefix = std::optional<std::string_view>;
using GroupLibrary = qv::hash_map<std::string, structure::Group>;
using structure::SharedStructure;
// Label (prefixed) -> shared structure cell.
using LabelledStructures = qv::hash_map<std::string, SharedStructure>;

struct ProgramParts {
    std::optional<std::string> name;
    std::optional<structure::providers::SpecProvider> materials;
    GroupLibrary groups;
    LabelledStructures structures;
    std::optional<structure::Architect> architect;
};

// "{section}: invalid section: {reader's text}" on failure.
Result<StructureCfg> structure_from_json(const json::Value& section);

Result<structure::providers::SpecProvider> load_materials(const json::Value& section,
                                                          std::span<const double> wavelengths_nm, Prefix prefix);
Result<GroupLibrary> load_groups(const json::Value& section, Prefix prefix);

// A record into a structure: layers looked up in `provider` (required), the
// library's groups copied into cells of their own, then the record's rows.
Result<structure::Structure> assemble_named(const StructureCfg& cfg, const structure::providers::MaterialProvider* provider,
                                            const GroupLibrary& library, Prefix prefix);
Result<structure::Structure> load_structure(const json::Value& body, const structure::providers::MaterialProvider* provider,
                                            const GroupLibrary& library, Prefix prefix);
// Label (prefixed) -> structure; a repeated label is refused.
Result<qv::hash_map<std::string, structure::Structure>> load_named_structures(
    const json::Value& section, const structure::providers::MaterialProvider* provider, const GroupLibrary& library,
    Prefix prefix);

// The "blocks" of an architect section, in array order, each over the cell of
// its (prefixed) structure label; the first failing block, by its position
// from 0, ends the load.
Result<structure::Architect> load_architect_shared(const json::Value& section, const LabelledStructures& structures,
                                                   Prefix prefix);

// The text of a whole document. A key repeated inside any object is refused
// by name, with its position.
Result<ProgramParts> load_program_json_prefixed(std::string_view text, std::span<const double> wavelengths_nm,
                                                Prefix prefix);
// The largest program file read: 1 GiB. The largest real programs (libraries
// of tens of thousands of materials) are tens of megabytes, and the parsed
// document takes several times the text in memory, so a file beyond this is
// not a program worth trying; the bound also keeps a file that grows while it
// is read from filling memory.
inline constexpr std::uint64_t kMaxProgramFileBytes = std::uint64_t{1} << 30;

// The whole file at `path` as UTF-8 text ("program: cannot read {}: {}" with
// the system's reason); only a regular file of at most kMaxProgramFileBytes is
// read ("not a regular file", or the size, as the reason otherwise).
Result<std::string> read_program_file(std::string_view path);

}  // namespace qv::config
