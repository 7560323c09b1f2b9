/*
 * Turns program documents into core objects. load_program_json_prefixed parses the text, passes it
 * through the gate, then loads sections in order: materials into a SpecProvider, groups into a
 * library, then structures built against both, then an architect over the labelled structures
 * already filed. Every defined or referenced name goes through joined with the prefix, and
 * structure assembly looks materials up with the prefixed key first. Each per-item loop polls for
 * interruption. read_program_file reads a program from disk, refusing anything other than a
 * regular file within kMaxProgramFileBytes.
 */
#include "config/program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "config/builders.hpp"
#include "config/gate.hpp"
#include "config/material_def.hpp"
#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "structure/enums.hpp"

namespace qv::config {

namespace st = qv::structure;
namespace prov = qv::structure::providers;

namespace {

// With no prefix the name is returned unchanged. For example, prefix "lib." and name "SiO2" give
// "lib.SiO2".
std::string joined(Prefix prefix, std::string_view name) {
    std::string out(prefix ? *prefix : std::string_view());
    out += name;
    return out;
}

Error invalid_section(std::string_view section, const Error& e) {
    return Error(qv::format("{}: invalid section: {}", section, e.message));
}

// The material a reference names: the prefixed key when the provider holds
// it, else the reference as written when the provider holds that.
std::optional<std::string> resolve(const prov::MaterialProvider& provider, std::string_view code, Prefix prefix) {
    // For example, with prefix "p." and code "H": "p.H" is tried first, then "H", and if neither
    // is held there is no match.
    std::string key = joined(prefix, code);
    if (provider.contains(key)) return key;
    if (provider.contains(code)) return std::string(code);
    return std::nullopt;
}

}  // namespace

Result<StructureCfg> structure_from_json(const json::Value& section) {
    auto cfg = StructureCfg::from_json(section);
    if (!cfg.ok()) return invalid_section("structure", cfg.error());
    return cfg;
}

Result<prov::SpecProvider> load_materials(const json::Value& section, std::span<const double> wavelengths_nm,
                                          Prefix prefix) {
    // A non-array section gives a null pointer here and is refused.
    const json::Array* items = section.array_items();
    if (items == nullptr) return Error("materials section must be a list.");
    prov::EntryMap entries;
    for (const json::Value& item : *items) {
        qv::poll_interrupt();  // a library may list tens of thousands
        auto def = MaterialDef::from_json(item);
        if (!def.ok()) return invalid_section("material", def.error());
        // A failure from spec_from_def is returned as it stands, without the "invalid section"
        // wrapping used for read errors.
        QV_ASSIGN_OR_RETURN(st::specs::MaterialSpec spec, spec_from_def(def.value()));
        // Filed under the code if present, else the name. insert_or_assign lets a later item with
        // the same key replace an earlier one.
        const std::string key = joined(prefix, view(def.value().key()));
        entries.insert_or_assign(qv::str(key.data(), key.size()), prov::Entry::spec(std::move(spec)));
    }
    return prov::SpecProvider::create(std::move(entries), prov::Grid(wavelengths_nm.begin(), wavelengths_nm.end()));
}

Result<GroupLibrary> load_groups(const json::Value& section, Prefix prefix) {
    const json::Array* items = section.array_items();
    if (items == nullptr) return Error("groups section must be a list.");
    GroupLibrary out;
    for (const json::Value& item : *items) {
        qv::poll_interrupt();
        auto row = GroupRow::from_json(item);
        if (!row.ok()) return invalid_section("group", row.error());
        // The row's name is rewritten to its prefixed form before build_group, so the built group
        // carries the same name as its library key. A repeated name replaces the earlier group.
        const std::string name = joined(prefix, view(row.value().name));
        row.value().name = qv::str(name.data(), name.size());
        QV_ASSIGN_OR_RETURN(st::Group g, build_group(row.value()));
        out.insert_or_assign(name, std::move(g));
    }
    return out;
}

Result<st::Structure> assemble_named(const StructureCfg& cfg, const prov::MaterialProvider* provider,
                                     const GroupLibrary& library, Prefix prefix) {
    // Checked before the loop, so even a record with no layers needs a provider.
    if (provider == nullptr) return Error("structure section needs materials: no provider given.");
    st::Structure out;
    out.layers.reserve(cfg.layers.size());
    for (const LayerRow& row : cfg.layers) {
        const std::optional<std::string> material = resolve(*provider, view(row.material_code), prefix);
        // The message shows the prefixed form, although the unprefixed form was also tried.
        if (!material)
            return Error(qv::format("material code {} not found in provider",
                                    qv::quoted(joined(prefix, view(row.material_code)))));
        st::Layer layer;
        layer.material_name = *material;
        layer.thickness = row.thickness_nm;
        // The row's layer type reaches the structure, so a document can hold
        // the ambient and substrate rows an architect's STACK block needs.
        auto layer_type = st::layer_type_from_i32(row.layer_type);
        // Structure conversion needs the code to be valid even if the row was never validated.
        if (!layer_type.ok()) return Error(qv::format("layer_type must be 0, 1 or 2 (got {})", row.layer_type));
        layer.layer_type = layer_type.value();
        QV_TRY(apply_row(row, layer));
        // The gradient's materials follow the same lookup as the layer's own,
        // so a prefixed load mixes the materials an unprefixed one does.
        if (layer.gradient && prefix) {
            // Only with a prefix. A gradient material that resolves nowhere falls back to its
            // prefixed name and is not reported here; without a prefix the names stay as written.
            for (std::string* m : {&layer.gradient->material_a, &layer.gradient->material_b})
                *m = resolve(*provider, *m, prefix).value_or(joined(prefix, *m));
        }
        out.layers.push_back(std::move(layer));
    }
    // Library groups go in first, so a group in the record with the same prefixed name replaces
    // the library's one. Each structure gets its own cells.
    for (const auto& [name, group] : library) out.groups.insert_or_assign(name, st::make_shared_group(group));
    for (const GroupRow& row : cfg.groups) {
        GroupRow named = row;
        const std::string name = joined(prefix, view(row.name));
        named.name = qv::str(name.data(), name.size());
        QV_ASSIGN_OR_RETURN(st::Group g, build_group(named));
        out.groups.insert_or_assign(name, st::make_shared_group(std::move(g)));
    }
    return out;
}

Result<st::Structure> load_structure(const json::Value& body, const prov::MaterialProvider* provider,
                                     const GroupLibrary& library, Prefix prefix) {
    QV_ASSIGN_OR_RETURN(const StructureCfg cfg, structure_from_json(body));
    return assemble_named(cfg, provider, library, prefix);
}

Result<qv::hash_map<std::string, st::Structure>> load_named_structures(const json::Value& section,
                                                                       const prov::MaterialProvider* provider,
                                                                       const GroupLibrary& library, Prefix prefix) {
    const json::Array* items = section.array_items();
    if (items == nullptr) return Error("structures section must be a list.");
    qv::hash_map<std::string, st::Structure> out;
    for (const json::Value& item : *items) {
        qv::poll_interrupt();
        QV_ASSIGN_OR_RETURN(const StructureCfg cfg, structure_from_json(item));
        std::string key = joined(prefix, view(cfg.label));
        // Labels are compared after prefixing, and the duplicate is caught before any assembly
        // work is done for it.
        if (out.contains(key)) return Error(qv::format("duplicate structure label '{}'.", key));
        QV_ASSIGN_OR_RETURN(st::Structure s, assemble_named(cfg, provider, library, prefix));
        out.emplace(std::move(key), std::move(s));
    }
    return out;
}

Result<ProgramParts> load_program_json_prefixed(std::string_view text, std::span<const double> wavelengths_nm,
                                                Prefix prefix) {
    // A key repeated inside any object fails here, before the gate sees the document.
    auto doc = json::parse_unique_keys(text);
    if (!doc.ok()) return Error("program: invalid JSON: " + doc.error().message);
    QV_ASSIGN_OR_RETURN(GatedDocument gated, gate_document(doc.value()));
    // Section name -> value: a program's "sections", else one section named
    // after the kind.
    json::Value sections = json::Value::object();
    // A program's body is already a map from section name to value. Any other kind is wrapped as a
    // one-entry map keyed by its kind.
    if (gated.kind == "program") sections = std::move(gated.body);
    else sections.set(gated.kind, std::move(gated.body));

    ProgramParts out;
    out.name = gated.name;
    // Materials and groups load first because structure assembly below takes the provider pointer
    // and the group library from out.
    if (const json::Value* m = sections.find("materials")) {
        QV_ASSIGN_OR_RETURN(out.materials, load_materials(*m, wavelengths_nm, prefix));
    }
    if (const json::Value* g = sections.find("groups")) {
        QV_ASSIGN_OR_RETURN(out.groups, load_groups(*g, prefix));
    }
    // Null when there is no materials section, so any structure in such a document fails in
    // assemble_named.
    const prov::MaterialProvider* provider = out.materials ? &*out.materials : nullptr;
    // Uses insert_or_assign, so a label filed by a later list replaces the same label from an
    // earlier one. Repeats inside a single list are refused.
    auto file_named = [&](const json::Value& list) -> Status {
        QV_ASSIGN_OR_RETURN(auto named, load_named_structures(list, provider, out.groups, prefix));
        for (auto& [label, s] : named) out.structures.insert_or_assign(label, st::make_shared_structure(std::move(s)));
        return Status::success();
    };
    // The key "structure" was set from the kind just above, so this find cannot return null. A
    // "structures" entry in the body is not looked at for this kind.
    if (gated.kind == "structure") {
        const json::Value& body = *sections.find("structure");
        QV_ASSIGN_OR_RETURN(const StructureCfg cfg, structure_from_json(body));
        QV_ASSIGN_OR_RETURN(st::Structure s, assemble_named(cfg, provider, out.groups, prefix));
        out.structures.insert_or_assign(joined(prefix, view(cfg.label)), st::make_shared_structure(std::move(s)));
    } else if (const json::Value* list = sections.find("structures")) {
        QV_TRY(file_named(*list));
    }
    if (gated.kind == "architect") {
        // For this kind the "architect" entry was set from the kind, so the outer find is
        // non-null. Its nested structures are filed before the blocks refer to them.
        const json::Value* list = sections.find("architect")->find("structures");
        if (list == nullptr) return Error("standalone architect document needs 'structures' + 'blocks'.");
        QV_TRY(file_named(*list));
    }
    // Runs for any kind that has an architect section, and always after every structure list has
    // been filed.
    if (const json::Value* arch = sections.find("architect")) {
        QV_ASSIGN_OR_RETURN(out.architect, load_architect_shared(*arch, out.structures, prefix));
    }
    return out;
}

Result<std::string> read_program_file(std::string_view path) {
    auto fail = [&](std::string_view reason) {
        return Error(qv::format("program: cannot read {}: {}", path, reason));
    };
    auto os_error = [&](int err) {
        return fail(qv::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err));
    };
    // c_str() would end the path at an embedded NUL and open a different file, so such a path is
    // refused first.
    if (path.find('\0') != std::string_view::npos) return fail("file name contained an unexpected NUL byte");
    const std::string p(path);
    // Opened without blocking, so that a FIFO with no writer does not hang
    // the call; the kind of file is judged on what was opened.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    // Closes the descriptor on every return after a successful open.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return os_error(errno);
    // A directory is reported with the system's own text for EISDIR.
    if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
    // A FIFO, socket or device has no end to read up to (/dev/zero never
    // ends, a FIFO waits for its writer): a program is a regular file.
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    // Checked from the stat size before any reading, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxProgramFileBytes)
        return fail(qv::format("the file holds {} bytes, more than a program may ({})", info.st_size,
                               kMaxProgramFileBytes));
    std::string text;
    // The reservation comes from the stat size; reading still goes until end of file, not up to
    // that size.
    text.reserve(static_cast<std::size_t>(info.st_size));
    // The file is read in 64 KiB chunks held on the stack.
    char buf[1 << 16];
    for (;;) {
        qv::poll_interrupt();
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is simply retried.
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        // A zero-byte read marks the end of the file.
        if (n == 0) break;
        // The file may grow while it is read.
        if (text.size() + static_cast<std::size_t>(n) > kMaxProgramFileBytes)
            return fail(qv::format("the file holds more than the {} bytes a program may", kMaxProgramFileBytes));
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Encoding is checked once, over the whole text, after reading ends.
    if (!json::valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

}  // namespace qv::config
