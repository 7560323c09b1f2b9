/*
 * Implements the block chain: appending blocks, finding the distinct structure cells behind them,
 * merging their groups, expanding them into the logical layer sequence, and mapping global indices
 * and solver rows back to a block and a stored layer. Every method re-reads the blocks and borrows
 * each structure cell through read() or write() for one step only, so an edit made through any
 * shared cell shows in the next call. Validation, sub-layer counting and the bakes build on these
 * pieces. The bakes stage all their work on copies in bake_staged and commit only after every
 * structure has succeeded. State maps round-trip the chain: each distinct cell is written once,
 * and sharing is restored by position.
 */
#include "structure/architect.hpp"

#include <algorithm>
#include <limits>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "structure/group_state.hpp"
#include "structure/state_version.hpp"
#include "structure/structure_state.hpp"

namespace qv::structure {

namespace {

// Saturating arithmetic: an overflowing sum or product gives SIZE_MAX instead of wrapping, so a
// chain of huge blocks reports SIZE_MAX and is refused later rather than looking small. For
// example, SIZE_MAX - 1 plus 5 gives SIZE_MAX.
std::size_t sat_add(std::size_t a, std::size_t b) { return checked_add(a, b).value_or(SIZE_MAX); }
std::size_t sat_mul(std::size_t a, std::size_t b) { return checked_mul(a, b).value_or(SIZE_MAX); }

std::size_t repeats(const Block& b) {
    // push_shared caps the count far below SIZE_MAX; this only narrows.
    return static_cast<std::size_t>(b.repeat_count);
}

// Used by locate, so that its error names both the requested index and the current saturated layer
// count.
std::string out_of_bounds(std::size_t g, std::size_t total) {
    return format("Global index {} out of bounds (total logical layers: {})", g, total);
}

// A format pattern with one placeholder, which merged_groups fills with the conflicting group key.
const char* kMergeConflict =
    "Group name '{}' defined differently in two structures. Cannot merge automatically. Use unique group names or "
    "ensure consistency.";

// The non-negative integer of a JSON value, or none.
std::optional<std::uint64_t> non_negative(const json::Value* v) { return v ? v->uint() : std::nullopt; }

// A JSON integer that fits a signed 64-bit value, or none.
std::optional<std::int64_t> signed_integer(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (auto n = v->neg_int()) return *n;
    // Unsigned values above INT64_MAX do not fit and give none. For example, 2^63 gives none
    // rather than a wrapped negative number.
    if (auto u = v->uint(); u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

// Bakes every structure on a private copy, each against its groups as they
// were before the call, and commits only when all succeeded. `bake_one(i, s)`
// bakes the copy of structure i. After the bake, per original group cell:
// unchanged copies go back to the cell; copies that all agree become the
// cell's new value when only the baked structures hold it, or one new cell
// shared by them when anyone else holds it too; copies that disagree (one
// group renamed differently in two structures) stay private.
template <class BakeOne>
Status bake_staged(std::span<const SharedStructure> structures, BakeOne&& bake_one) {
    using CellKey = const GroupCell*;
    // Counts, per original cell, how many group-map entries across the baked structures point at
    // it. One structure may hold one cell under several keys, and each key counts.
    qv::hash_map<CellKey, std::size_t> refs;
    for (const SharedStructure& s : structures) {
        const auto r = s->read();
        for (const auto& entry : r->groups) ++refs[entry.second.get()];
    }
    // Before this function copies any handle: a cell held more often than the
    // baked structures' maps hold it is shared beyond them.
    qv::hash_map<CellKey, bool> beyond;
    for (const SharedStructure& s : structures) {
        const auto r = s->read();
        for (const auto& entry : r->groups) {
            // The use count includes every map entry plus any outside holder. For example, a cell
            // held under two keys of one baked structure and by one outside holder has refs 2 and
            // use count 3, so it is shared beyond them. This runs before originals and the copies
            // add handles, which would inflate the count.
            beyond[entry.second.get()] = static_cast<std::size_t>(entry.second.use_count()) > refs[entry.second.get()];
        }
    }

    // Keeps a handle to each original cell, keyed by address, so that the decision step can read
    // its old value and write to it.
    qv::hash_map<CellKey, SharedGroup> originals;
    qv::hash_map<CellKey, CellKey> origin_of;  // private copy -> original
    qv::vec<Structure> staged(structures.size());
    for (std::size_t i = 0; i < structures.size(); ++i) {
        const auto r = structures[i]->read();
        staged[i].layers = r->layers;
        // Keys that share one cell inside a structure also share one copy, which keeps that
        // sharing after the commit. Different structures get separate copies, so one structure's
        // bake cannot see another's edits.
        qv::hash_map<CellKey, SharedGroup> mine;  // one copy per cell and structure
        for (const auto& [key, cell] : r->groups) {
            SharedGroup& copy = mine[cell.get()];
            if (!copy) {
                // A deep copy of the group value, taken under a read borrow; the bake edits only
                // this copy.
                copy = make_shared_group(*cell->read());
                origin_of[copy.get()] = cell.get();
                originals.emplace(cell.get(), cell);
            }
            staged[i].groups.emplace(key, copy);
        }
    }

    // The first failing bake returns at once. Only the staged copies were touched, so the
    // structures and their group cells stay as they were.
    for (std::size_t i = 0; i < staged.size(); ++i) QV_TRY(bake_one(i, staged[i]));

    qv::hash_map<CellKey, qv::vec<SharedGroup>> copies_of;  // original -> its private copies
    for (const Structure& s : staged) {
        qv::hash_set<CellKey> seen;
        for (const auto& entry : s.groups) {
            // Each distinct copy is listed once under its original. origin_of.at expects every
            // cell in a staged map to be one of the copies made above.
            if (seen.insert(entry.second.get()).second) copies_of[origin_of.at(entry.second.get())].push_back(entry.second);
        }
    }
    qv::hash_map<CellKey, SharedGroup> final_cell;  // private copy -> cell kept by the structure
    qv::vec<std::pair<SharedGroup, Group>> writes;
    for (const auto& [orig, copies] : copies_of) {
        // Compared through the state map, so that NaN fields compare equal.
        const json::Value before = group_to_state(*originals.at(orig)->read());
        qv::vec<json::Value> after;
        for (const SharedGroup& c : copies) after.push_back(group_to_state(*c->read()));
        // Any copy that differs from the pre-bake value marks the original as changed. agree holds
        // when every copy equals the first; copies is never empty here.
        const bool changed = std::any_of(after.begin(), after.end(), [&](const json::Value& a) { return !(a == before); });
        const bool agree = std::all_of(after.begin(), after.end(), [&](const json::Value& a) { return a == after[0]; });
        SharedGroup keep;
        // Cases for an original X with copies A and B. If both are unchanged, X is kept. If both
        // are equal and changed while X is held elsewhere, A goes to both structures and X keeps
        // its value for the other holders. If both are equal and changed with no outside holder,
        // A's value is queued for X. If A and B differ, keep stays empty.
        if (!changed) {
            keep = originals.at(orig);
        } else if (agree && beyond.at(orig)) {
            keep = copies[0];
        } else if (agree) {
            keep = originals.at(orig);
            writes.emplace_back(keep, *copies[0]->read());
        }
        // An empty keep means the copies disagree, so each copy maps to itself and stays private
        // to its structure.
        for (const SharedGroup& c : copies) final_cell[c.get()] = keep ? keep : c;
    }

    // Rewrites every staged handle, including keys that share one copy, to the cell chosen above.
    // final_cell covers every copy because copies_of listed them all.
    for (Structure& s : staged) {
        for (auto& entry : s.groups) entry.second = final_cell.at(entry.second.get());
    }
    // The commit happens only here, after all bakes have succeeded. Group values are written
    // first, then each structure's layers and group map are replaced as a whole.
    for (auto& [cell, value] : writes) *cell->write() = std::move(value);
    for (std::size_t i = 0; i < structures.size(); ++i) *structures[i]->write() = std::move(staged[i]);
    return {};
}

}  // namespace

Status Architect::push_shared(SharedStructure structure, bool inverted, std::uint64_t repeat_count, std::string label,
                              BlockKind kind) {
    // Checks run in order: zero first, then the MAX_REPEAT_COUNT limit, both as returned errors. A
    // null structure throws InternalError instead of returning an error.
    if (repeat_count == 0) return Error("repeat_count must be >= 1");
    if (repeat_count > MAX_REPEAT_COUNT) {
        return Error(format("repeat_count {} exceeds the limit of {}.", repeat_count, MAX_REPEAT_COUNT));
    }
    if (!structure) throw InternalError("Architect::push_shared: no structure");
    blocks.push_back(Block{std::move(label), std::move(structure), repeat_count, kind, inverted});
    return {};
}

// Identity is the cell pointer, not the content, so two cells with equal layers are both listed.
// Index u of the result pairs with first_blocks()[u].
qv::vec<SharedStructure> Architect::unique_structures() const {
    qv::vec<SharedStructure> out;
    qv::hash_set<const StructureCell*> seen;
    for (const Block& b : blocks) {
        if (seen.insert(b.structure.get()).second) out.push_back(b.structure);
    }
    return out;
}

// Walks the blocks in the same order as unique_structures, so the two vectors line up position by
// position; optimization_entries relies on that.
qv::vec<std::size_t> Architect::first_blocks() const {
    qv::vec<std::size_t> out;
    qv::hash_set<const StructureCell*> seen;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (seen.insert(blocks[i].structure.get()).second) out.push_back(i);
    }
    return out;
}

qv::vec<qv::str> Architect::material_names() const {
    qv::vec<qv::str> out;
    // Deduplicates by text, through views into the layers' names. A name already seen in an
    // earlier structure is not listed again.
    qv::hash_set<std::string_view> seen;
    for (const SharedStructure& s : unique_structures()) {
        const auto r = s->read();
        for (const Layer& l : r->layers) {
            if (seen.insert(l.material_name).second) out.emplace_back(l.material_name.data(), l.material_name.size());
        }
    }
    return out;
}

Result<expansion::GroupMap> Architect::merged_groups() const {
    expansion::GroupMap out;
    for (const SharedStructure& s : unique_structures()) {
        const auto r = s->read();
        // Structures are visited in first-appearance order. The first definition of a key is
        // stored, and any later one must compare equal, or the whole merge fails with that key in
        // the message.
        for (const auto& [key, cell] : r->groups) {
            const auto g = cell->read();
            auto it = out.find(key);
            if (it == out.end()) {
                out.emplace(key, *g);
            } else if (!(it->second == *g)) {
                return Error(format(kMergeConflict, key));
            }
        }
    }
    return out;
}

std::size_t Architect::global_layer_count() const {
    std::size_t total = 0;
    // Example: a block of 3 layers x 4 repeats and a block of 2 layers x 1 repeat give 14. Any
    // overflow saturates at SIZE_MAX.
    for (const Block& b : blocks) total = sat_add(total, sat_mul(b.structure->read()->layers.size(), repeats(b)));
    return total;
}

Result<qv::vec<expansion::LogicalEntry>> Architect::iter_entries() const {
    const std::size_t total = global_layer_count();
    // Checked before reserve, so an oversized chain fails without allocating. A saturated total
    // means the true sum is unknown, so the message reports it as more than SIZE_MAX - 1.
    if (total > expansion::MAX_SOLVER_ROWS) {
        return Error(format("Quorvel_Architect: the chain holds {} logical layers; at most {} can be expanded.",
                            total == SIZE_MAX ? std::string("more than ") + std::to_string(SIZE_MAX - 1)
                                              : std::to_string(total),
                            expansion::MAX_SOLVER_ROWS));
    }
    qv::vec<expansion::LogicalEntry> out;
    out.reserve(total);
    for (const Block& b : blocks) {
        const auto r = b.structure->read();
        const qv::vec<Layer>& layers = r->layers;
        // Each repeat emits the whole layer list again. For example, stored [A, B, C], inverted,
        // with repeat 2 yields C, B, A, C, B, A, each flagged true.
        for (std::size_t rep = 0; rep < repeats(b); ++rep) {
            if (b.inverted) {
                for (auto it = layers.rbegin(); it != layers.rend(); ++it) out.push_back({*it, true});
            } else {
                for (const Layer& l : layers) out.push_back({l, false});
            }
        }
    }
    return out;
}

Result<GlobalPosition> Architect::locate(std::size_t g) const {
    std::size_t offset = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t e = blocks[b].structure->read()->layers.size();
        const std::size_t span = sat_mul(e, repeats(blocks[b]));
        // offset is the global index of the block's first entry, and the block covers [offset,
        // offset + span). A block without layers has span 0 and is never matched, so the modulo
        // below never divides by zero.
        if (g >= offset && g - offset < span) {
            // Worked example: block 0 holds 3 layers x 2 repeats (span 6), and block 1 holds 4
            // layers, inverted. g = 8 gives offset 6 and p = 2, so local = 4 - 1 - 2 = 1, because
            // inverted blocks read their stored layers from the last.
            const std::size_t p = (g - offset) % e;
            return GlobalPosition{b, blocks[b].inverted ? e - 1 - p : p};
        }
        offset = sat_add(offset, span);
    }
    // Any g at or past the total, including g equal to the total, is out of bounds, so a layer
    // cannot be added at the very end this way.
    return Error(out_of_bounds(g, global_layer_count()));
}

Status Architect::insert_at_global(std::size_t g, Layer layer) const {
    QV_ASSIGN_OR_RETURN(const GlobalPosition pos, locate(g));
    auto w = blocks[pos.block].structure->write();
    // Inserts before the stored layer at the located index; every repeat and every block holding
    // that cell sees the new layer. In an inverted block the new layer lands after the located one
    // in global order: stored [A, B, C, D] reads D, C, B, A; a g on C gives local 2, and the chain
    // then reads D, C, X, B, A.
    w->layers.insert(w->layers.begin() + static_cast<std::ptrdiff_t>(pos.local), std::move(layer));
    return {};
}

Issues Architect::validate(const providers::MaterialProvider* provider) const {
    Issues out;
    // Issues come out in a fixed order: merge conflict, then chain emptiness or STACK ends, then
    // per-block rules in chain order, then the structures' own issues.
    if (auto merged = merged_groups(); !merged.ok()) out.push_back(ValidationIssue::blocking(merged.error().message));
    if (blocks.empty()) {
        out.push_back(ValidationIssue::blocking("Quorvel_Architect chain is empty."));
    } else {
        if (blocks.front().kind != BlockKind::Stack) out.push_back(ValidationIssue::blocking("Chain must start with a STACK block."));
        if (blocks.back().kind != BlockKind::Stack) out.push_back(ValidationIssue::blocking("Chain must end with a STACK block."));
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const Block& b = blocks[i];
            const auto r = b.structure->read();
            const qv::vec<Layer>& layers = r->layers;
            auto issue = [&](const char* text) {
                out.push_back(ValidationIssue::blocking(format("Block {} ('{}'): {}", i, b.label, text)));
            };
            // An empty block gets one issue and skips its content rules.
            if (layers.empty()) {
                issue("empty structure.");
                continue;
            }
            const bool all_films = std::all_of(layers.begin(), layers.end(),
                                               [](const Layer& l) { return l.layer_type == LayerType::Film; });
            // A FILMS block needs film rows only. A STACK block made only of films raises nothing
            // here. Any other STACK block must open with AMBIENT, close with SUBSTRATE and hold
            // only films between them.
            if (b.kind == BlockKind::Films) {
                if (!all_films) issue("FILMS block must hold FILM rows only.");
            } else if (!all_films) {
                if (layers.front().layer_type != LayerType::Ambient) issue("STACK must open with an AMBIENT row.");
                if (layers.back().layer_type != LayerType::Substrate) issue("STACK must close with a SUBSTRATE row.");
                // With two rows or fewer there is no inner range to check.
                const bool markers_inside =
                    layers.size() > 2 && std::any_of(layers.begin() + 1, layers.end() - 1,
                                                     [](const Layer& l) { return l.layer_type != LayerType::Film; });
                if (markers_inside) issue("half-space markers inside the film sequence.");
            }
        }
    }
    for (const SharedStructure& s : unique_structures()) {
        for (ValidationIssue& i : s->read()->validate(provider)) {
            // A structure held by several blocks is validated once, and an issue equal to one
            // already listed is not repeated.
            if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(std::move(i));
        }
    }
    return out;
}

std::size_t Architect::total_sub_layers(const providers::MaterialProvider* provider,
                                        std::span<const double> wl) const {
    // The exact count needs a provider, a non-empty chain, no blocking issue (warnings are
    // allowed), mergeable groups, an expandable sequence and a successful expansion. Any failure
    // falls through to the estimate.
    if (provider != nullptr && !blocks.empty()) {
        const Issues issues = validate(provider);
        const bool blocked = std::any_of(issues.begin(), issues.end(), [](const ValidationIssue& i) { return !i.warning; });
        auto merged = merged_groups();
        auto entries = iter_entries();
        if (!blocked && merged.ok() && entries.ok()) {
            auto e = expansion::expand_with_recipe_inputs(*entries, *provider, wl, *merged, {});
            if (e.ok()) return e->arrays.n_rows();
        }
    }
    // Estimate block by block, without building the sequence: every layer its
    // sub-layer count, plus one for an interface flag except on the very
    // first logical layer.
    std::size_t rows = 0;
    bool first_seen = false;
    for (const Block& b : blocks) {
        const auto r = b.structure->read();
        const qv::vec<Layer>& layers = r->layers;
        if (layers.empty()) continue;
        std::size_t per_repeat = 0;
        for (const Layer& l : layers) {
            // sub_layer_count gives a 64-bit value; clamping it keeps it within size_t before the
            // saturating arithmetic.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sub_layer_count(l), SIZE_MAX));
            per_repeat = sat_add(per_repeat, sat_add(n, l.interface ? 1 : 0));
        }
        // Example: the first block stores [P with 1 sub-layer and interface, Q with 3 and
        // interface] with repeat 2, so per_repeat = 2 + 4 = 6 and rows = 12. The first logical
        // layer P carries an interface flag, so rows becomes 11.
        rows = sat_add(rows, sat_mul(per_repeat, repeats(b)));
        // Only the first block with layers holds the first logical layer, and an inverted block
        // starts from its last stored layer. A saturated total stays at SIZE_MAX.
        if (!first_seen) {
            first_seen = true;
            const Layer& first = b.inverted ? layers.back() : layers.front();
            if (first.interface && rows != SIZE_MAX) --rows;
        }
    }
    return rows;
}

qv::vec<std::pair<std::size_t, std::size_t>> Architect::optimization_entries() const {
    // A merge conflict falls back to no groups, so every optimisable layer is then listed.
    const expansion::GroupMap groups = merged_groups().ok() ? *merged_groups() : expansion::GroupMap{};
    qv::vec<std::pair<std::size_t, std::size_t>> out;
    const qv::vec<SharedStructure> uniq = unique_structures();
    const qv::vec<std::size_t> first = first_blocks();
    for (std::size_t u = 0; u < uniq.size(); ++u) {
        const auto r = uniq[u]->read();
        for (std::size_t i = 0; i < r->layers.size(); ++i) {
            const Layer& l = r->layers[i];
            if (!l.optimize) continue;
            auto it = groups.find(l.material_name);
            // A layer is listed unless its material has a merged group whose first mask entry is
            // zero. Entries name the first block holding the structure, so a shared structure's
            // layers are listed once however many blocks hold it.
            if (it == groups.end() || it->second.optimization_mask[0] != 0) out.emplace_back(first[u], i);
        }
    }
    return out;
}

Result<qv::vec<std::string>> Architect::gate(std::span<const ValidationIssue> issues) {
    // Only the error text is rewritten. For example, 'Quorvel_Structure invalid:\n...' becomes
    // 'Quorvel_Architect invalid:\n...'. A message without that prefix throws InternalError.
    auto r = Structure::gate(issues);
    if (r.ok()) return r;
    // The structure gate's text under the architect's name.
    constexpr std::string_view structure_name = "Quorvel_Structure";
    std::string message = std::move(r).error().message;
    if (message.compare(0, structure_name.size(), structure_name) != 0) {
        throw InternalError("Architect::gate: unexpected gate text");
    }
    return Error(message.replace(0, structure_name.size(), "Quorvel_Architect"));
}

Result<GlobalPosition> Architect::locate_row(std::span<const expansion::Span> spans, std::size_t row) const {
    for (const expansion::Span& s : spans) {
        // Spans are half-open, [start, end). The first span holding the row wins, and its logical
        // index goes through locate, whose out-of-bounds error can also surface here.
        if (s.start <= row && row < s.end) return locate(s.logical);
    }
    return Error(format("Solver index {} out of bounds.", row));
}

Result<std::size_t> bake_films_of(std::span<const SharedStructure> structures) {
    std::size_t count = 0;
    QV_TRY(bake_staged(structures, [&](std::size_t, Structure& s) -> Status {
        QV_ASSIGN_OR_RETURN(const std::size_t n, s.bake_films());
        // count sums across structures. On a failure the error is returned and the partial count
        // is dropped.
        count += n;
        return {};
    }));
    return count;
}

Result<qv::ordered_map<std::string, std::string>> bake_materials_of(std::span<const SharedStructure> structures,
                                                                     std::span<const double> wl,
                                                                     const providers::MaterialProvider& provider,
                                                                     providers::DictProvider& target) {
    // The bakes add materials to a copy of the target. target is replaced only after every
    // structure has baked, so a failure leaves it unchanged.
    providers::DictProvider shelf = target;
    qv::ordered_map<std::string, std::string> renamed;
    QV_TRY(bake_staged(structures, [&](std::size_t, Structure& s) -> Status {
        QV_ASSIGN_OR_RETURN(auto pairs, s.bake_materials(wl, provider, shelf));
        // When two structures rename the same old name, the later structure's new name wins.
        for (auto& [old_name, new_name] : pairs) renamed.insert_or_assign(old_name, std::move(new_name));
        return {};
    }));
    target = std::move(shelf);
    return renamed;
}

Result<std::size_t> Architect::bake_films() const {
    // Each distinct cell is baked once, so a structure repeated in several blocks is not baked
    // twice.
    const qv::vec<SharedStructure> uniq = unique_structures();
    return bake_films_of(uniq);
}

Result<qv::ordered_map<std::string, std::string>> Architect::bake_materials(std::span<const double> wl,
                                                                            const providers::MaterialProvider& provider,
                                                                            providers::DictProvider& target) const {
    const qv::vec<SharedStructure> uniq = unique_structures();
    return bake_materials_of(uniq, wl, provider, target);
}

std::size_t Architect::prune_thin_layers(double min_thickness) const {
    std::size_t removed = 0;
    for (const SharedStructure& s : unique_structures()) {
        auto w = s->write();
        const std::size_t before = w->layers.size();
        // NaN fails >= and is removed, as is any thinner film. For example, with min_thickness
        // 1.0, films of 0.5, NaN and 2.0 lose the first two.
        std::erase_if(w->layers, [&](const Layer& l) {
            // The half-spaces bound the stack whatever their nominal thickness.
            if (l.layer_type != LayerType::Film) return false;
            return !(l.thickness >= min_thickness);
        });
        // Each distinct cell is counted once, even when many blocks hold it.
        removed += before - w->layers.size();
    }
    return removed;
}

Result<json::Value> Architect::to_state() const {
    const qv::vec<SharedStructure> uniq = unique_structures();
    // position maps each distinct cell to its index in 'structures', which blocks store as
    // structure_ref. A failing structure_to_state aborts the whole map.
    qv::hash_map<const StructureCell*, std::size_t> position;
    json::Value structures = json::Value::array();
    for (std::size_t i = 0; i < uniq.size(); ++i) {
        position.emplace(uniq[i].get(), i);
        QV_ASSIGN_OR_RETURN(json::Value s, structure_to_state(*uniq[i]->read()));
        structures.push(std::move(s));
    }
    json::Value list = json::Value::array();
    for (const Block& b : blocks) {
        json::Value m = json::Value::object();
        m.set("structure_ref", position.at(b.structure.get()));
        m.set("inverted", b.inverted);
        m.set("repeat_count", b.repeat_count);
        m.set("label", b.label);
        m.set("kind", code_of(b.kind));
        list.push(std::move(m));
    }
    json::Value out = json::Value::object();
    out.set("schema_version", STATE_SCHEMA_VERSION);
    out.set("structures", std::move(structures));
    out.set("blocks", std::move(list));
    return out;
}

Result<qv::vec<SharedStructure>> read_structure_states(const json::Value& list) {
    qv::vec<SharedStructure> out;
    const json::Array* items = list.array_items();
    // A non-list throws InternalError rather than returning an error; from_state checks the type
    // first. Each item becomes a fresh cell, so no two items share one.
    if (items == nullptr) throw InternalError("read_structure_states: not a list");
    out.reserve(items->size());
    for (const json::Value& item : *items) {
        QV_ASSIGN_OR_RETURN(Structure s, structure_from_state(item));
        out.push_back(make_shared_structure(std::move(s)));
    }
    return out;
}

Result<Architect> Architect::from_state(const json::Value& state) {
    // The version check comes before any other field is read.
    QV_TRY(check_state_version("Quorvel_Architect", state));
    qv::vec<SharedStructure> structures;
    // A missing 'structures' leaves the list empty, so any block then fails its structure_ref
    // check, since 0 >= 0.
    if (const json::Value* list = state.find("structures")) {
        if (!list->is_array()) return Error("Quorvel_Architect: 'structures' must be an array.");
        QV_ASSIGN_OR_RETURN(structures, read_structure_states(*list));
    }
    const json::Value* blocks = state.find("blocks");
    if (blocks == nullptr || !blocks->is_array()) return Error("Quorvel_Architect: 'blocks' must be an array.");
    Architect out;
    const json::Array& items = *blocks->array_items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const json::Value& b = items[i];  // a block that is not a map reads as all defaults
        // Defaults apply when a field is missing or of another type: structure_ref 0, kind 0,
        // inverted false, repeat_count 1, label empty. A negative structure_ref also reads as 0.
        const std::uint64_t ref = non_negative(b.find("structure_ref")).value_or(0);
        if (ref >= structures.size()) return Error(format("from_state: block {} has out-of-range structure_ref {}.", i, ref));
        // kind goes through the shared discriminant check, so a code outside the BlockKind range
        // is an error that lists the valid codes.
        QV_ASSIGN_OR_RETURN(const BlockKind kind, block_kind_from_i64(signed_integer(b.find("kind")).value_or(0)));
        const json::Value* inverted = b.find("inverted");
        const json::Value* label = b.find("label");
        // Blocks with equal structure_ref receive one shared_ptr and so share a cell. A
        // repeat_count of 0, or one above MAX_REPEAT_COUNT, fails in push_shared and aborts the
        // read.
        QV_TRY(out.push_shared(structures[static_cast<std::size_t>(ref)], inverted ? inverted->boolean().value_or(false) : false,
                               non_negative(b.find("repeat_count")).value_or(1),
                               label && label->is_string() ? std::string(label->string()->data(), label->string()->size())
                                                           : std::string(),
                               kind));
    }
    return out;
}

}  // namespace qv::structure
