#include "synthesis/design_request.hpp"

#include "core/interrupt.hpp"

#include "config/builders.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/json/input.hpp"
#include "structure/validation.hpp"
#include "synthesis/design_config.hpp"

namespace qv::synthesis::design_config {

namespace {

constexpr std::string_view kFields[] = {"structure",      "library",      "contrast",      "film_flags",
                                        "per_film_flags", "ambient_name", "substrate_name"};
constexpr json::Record kRequest{"DesignRequest", kFields, 2};

// An object whose member values all pass `each` (the member's value kind).
template <class Each>
Status read_object(json::Input& in, std::string_view expected, Each&& each) {
    QV_ASSIGN_OR_RETURN(json::Value v, in.value());
    const json::Object* members = v.members();
    if (members == nullptr) return in.error(qv::format("invalid type, expected {}", expected));
    for (const auto& [key, value] : *members) QV_TRY(each(std::string(view(key)), value));
    return Status::success();
}

Status read_request(json::Input& in, DesignRequest& r) {
    return in.record(kRequest, [&](std::size_t f, json::Input& v) -> Status {
        switch (f) {
            case 0: { QV_ASSIGN_OR_RETURN(r.structure, config::StructureCfg::read(v)); break; }
            case 1: { QV_ASSIGN_OR_RETURN(r.library, config::MaterialDef::read_list(v)); break; }
            case 2:
                return read_object(v, "a map of strings", [&](std::string key, const json::Value& value) -> Status {
                    const qv::str* s = value.string();
                    if (s == nullptr) return v.error(qv::format("contrast {}: invalid type, expected a string", qv::quoted(key)));
                    r.contrast.insert_or_assign(std::move(key), std::string(view(*s)));
                    return Status::success();
                });
            case 3:
                return read_object(v, "a map of flags", [&](std::string key, const json::Value& value) -> Status {
                    r.film_flags.insert_or_assign(qv::str(key.data(), key.size()), value);
                    return Status::success();
                });
            case 4:
                return read_object(v, "a map of flag maps", [&](std::string key, const json::Value& value) -> Status {
                    const json::Object* flags = value.members();
                    if (flags == nullptr)
                        return v.error(qv::format("per_film_flags {}: invalid type, expected a map of flags", qv::quoted(key)));
                    r.per_film_flags.insert_or_assign(std::move(key), *flags);
                    return Status::success();
                });
            case 5: { QV_ASSIGN_OR_RETURN(qv::str s, v.string()); r.ambient_name = view(s); break; }
            default: { QV_ASSIGN_OR_RETURN(qv::str s, v.string()); r.substrate_name = view(s); break; }
        }
        return Status::success();
    });
}

// Index rows a build holds at once, per library entry and per design row:
// the library table, the structure road's own copy of it and its provider's
// entry (DesignStack::from_design); the expansion's arrays, the base rows and
// the stack's rows. A fourth allows for the evaluations' passing rows and
// pages the allocator has not yet handed back (measured: 3.05 copies at 250
// entries on 10^5 wavelengths).
constexpr std::size_t kRowCopies = 4;

// A film as a design request starts it: the row's code and thickness, the
// layer defaults otherwise.
structure::Layer start_film(const config::LayerRow& row) {
    structure::Layer film;
    film.material_name = view(row.material_code);
    film.thickness = row.thickness_nm;
    film.inh_delta = 0.1;
    return film;
}

}  // namespace

Result<DesignRequest> read_design_request(std::string_view text) {
    // A key repeated in any map of the request (a material's parameters, the
    // contrast, a flag map) is refused as program documents refuse it, not
    // read last-wins.
    DesignRequest r;
    QV_TRY(json::read_text_unique_keys(text, [&](json::Input& in) { return read_request(in, r); }));
    return r;
}

Result<BuiltDesign> build_design(const DesignRequest& req, std::span<const double> wl) {
    // Every library entry is evaluated and kept, used by the structure or
    // not (an entry's evaluation error ends the build either way): a library
    // whose rows cannot fit fails before the first is evaluated.
    const std::size_t n_rows = req.library.size() + req.structure.layers.size() + 2;
    qv::admit(
        "design_from_config", [&] { return qv::size_mul(n_rows, kRowCopies, wl.size(), sizeof(NkValue)); },
        [&] { return qv::format("for {} library entries on {} wavelengths", req.library.size(), wl.size()); });

    // Library rows on the grid, under code (else name); a repeated key replaces.
    LibraryTable library;
    for (const config::MaterialDef& def : req.library) {
        qv::poll_interrupt();  // a library may list tens of thousands, each evaluated on the grid
        QV_ASSIGN_OR_RETURN(structure::specs::MaterialSpec spec, config::spec_from_def(def));
        QV_ASSIGN_OR_RETURN(structure::specs::IndexRow row, spec.evaluate(wl));
        library.insert_or_assign(std::string(view(def.key())), NkRow(row.begin(), row.end()));
    }

    qv::vec<config::LayerRow> ambient_rows, film_rows, substrate_rows;
    for (const config::LayerRow& row : req.structure.layers) {
        switch (row.layer_type) {
            case 0: ambient_rows.push_back(row); break;
            case 1: film_rows.push_back(row); break;
            case 2: substrate_rows.push_back(row); break;
            default: return Error(qv::format("layer_type must be 0, 1 or 2 (got {})", row.layer_type));
        }
    }
    if (ambient_rows.size() > 1) return Error("at most one ambient (layer_type=0) row");
    if (substrate_rows.size() > 1) return Error("at most one substrate (layer_type=2) row");
    QV_ASSIGN_OR_RETURN(LayerSpec ambient,
                        half_space_spec(library, wl.size(), ambient_rows, req.ambient_name, NkValue(1.0, 0.0)));
    QV_ASSIGN_OR_RETURN(LayerSpec substrate,
                        half_space_spec(library, wl.size(), substrate_rows, req.substrate_name, NkValue(1.52, 0.0)));

    qv::vec<structure::Layer> films;
    qv::ordered_set<std::string> seen;
    for (const config::LayerRow& row : film_rows) {
        qv::poll_interrupt();
        const std::string code(view(row.material_code));
        if (!seen.insert(code).second)
            return Error(qv::format("duplicate film material code {} (film names key the nk table)", qv::quoted(code)));
        if (library.find(code) == library.end())
            return Error(qv::format("material code {} not found in library", qv::quoted(code)));
        structure::Layer film = start_film(row);
        // The film-wide flags are checked before the row, and take effect
        // after it: a row sets every field a flag can name, so applied first
        // they would never reach a film.
        structure::Layer probe = film;
        QV_TRY(apply_flag_map(req.film_flags, probe));
        QV_TRY(config::apply_row(row, film));
        QV_TRY(apply_flag_map(req.film_flags, film));
        if (auto it = req.per_film_flags.find(code); it != req.per_film_flags.end())
            QV_TRY(apply_flag_map(it->second, film));
        if (row.gradient) {
            const structure::Issues issues = film.property_issues(qv::format("film {}", qv::quoted(code)));
            QV_TRY(structure::ValidationIssue::gate("build_design", issues));
        }
        films.push_back(std::move(film));
    }

    ContrastMap contrast;
    for (const auto& [host, seed_code] : req.contrast) {
        QV_ASSIGN_OR_RETURN(NkRow row, library_row(library, seed_code));
        contrast.insert_or_assign(host, needle_seed(make_shared_name(host + "_seed"), make_shared_nk(row)));
    }

    structure::expansion::GroupMap groups;
    for (const config::GroupRow& row : req.structure.groups) {
        QV_ASSIGN_OR_RETURN(structure::Group g, config::build_group(row));
        groups.insert_or_assign(std::string(view(row.name)), std::move(g));
    }

    const qv::ordered_set<std::string> pinned = background_set(films);
    const qv::vec<std::string> background(pinned.begin(), pinned.end());
    NkTable table;
    for (auto& [key, row] : library) table.insert_or_assign(key, std::move(row));
    QV_ASSIGN_OR_RETURN(BuiltStack built, DesignStack::from_design(std::move(ambient), std::move(substrate), films, std::move(table),
                                                                   groups, wl, background));
    return BuiltDesign{std::move(built.stack), std::move(contrast), std::move(built.warnings)};
}

}  // namespace qv::synthesis::design_config
