/*
 * Checks a configuration document's top level and reduces it to a kind, an optional name and a
 * body. gate_document first handles legacy documents without "kind". Otherwise it checks the kind,
 * then the schema version, then the top-level keys, and returns the first failure. allowed_key
 * supplies the keys each kind may have, and literal renders strings for the messages.
 */
#include "config/gate.hpp"

#include <array>
#include <string_view>

#include "core/format.hpp"

namespace qv::config {

namespace {

constexpr std::array<std::string_view, 5> kKinds = {"materials", "groups", "structure", "architect", "program"};
constexpr std::uint64_t kSchemaVersion = 1;

bool allowed_key(std::string_view kind, std::string_view key) {
    // Keys common to every kind are accepted first; any kind not matched above falls through to
    // "program", and only known kinds reach this function.
    if (key == "kind" || key == "name" || key == "schema_version") return true;
    if (kind == "materials") return key == "materials";
    if (kind == "groups") return key == "groups";
    if (kind == "structure") return key == "label" || key == "layers" || key == "groups";
    if (kind == "architect") return key == "structures" || key == "blocks";
    return key == "sections";
}

// A missing member becomes an empty array; a present one is copied whatever its type.
json::Value copy_or_empty_list(const json::Value* v) { return v != nullptr ? *v : json::Value::array(); }

}  // namespace

std::string literal(std::string_view s) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        // Each NUL-free piece is quoted and loses its first and last characters; the pieces are
        // joined by the two characters \0 inside one pair of quotes.
        const std::size_t nul = s.find('\0', start);
        const std::string piece = qv::quoted(s.substr(start, nul == std::string_view::npos ? nul : nul - start));
        out.append(piece, 1, piece.size() - 2);
        if (nul == std::string_view::npos) break;
        out += "\\0";
        start = nul + 1;
    }
    return '"' + out + '"';
}

Result<GatedDocument> gate_document(const json::Value& document) {
    const json::Object* top = document.members();
    if (top == nullptr) return Error("document top level must be a mapping.");
    const json::Value* kind_v = document.find("kind");
    if (kind_v == nullptr) {
        // In a legacy document, "materials" wins over "layers"; no version or key checks run, and
        // no name is set.
        if (const json::Value* m = document.find("materials")) return GatedDocument{"materials", std::nullopt, *m};
        if (const json::Value* layers = document.find("layers")) {
            // A legacy stack gets the label "stack" and, when "groups" is absent, an empty group
            // list.
            json::Value body = json::Value::object();
            body.set("label", "stack");
            body.set("layers", *layers);
            body.set("groups", copy_or_empty_list(document.find("groups")));
            return GatedDocument{"structure", std::nullopt, std::move(body)};
        }
        return Error("legacy document needs 'materials' or 'layers' at top level.");
    }
    const qv::str* kind_s = kind_v->string();
    if (kind_s == nullptr) return Error("program kind must be a string.");
    const std::string_view kind(kind_s->data(), kind_s->size());
    bool known = false;
    for (std::string_view k : kKinds) known = known || k == kind;
    if (!known) {
        std::string list;
        // The expected kinds are listed in kKinds order, separated by commas.
        for (std::string_view k : kKinds) list += (list.empty() ? "" : ", ") + std::string(k);
        return Error(qv::format("program kind {} unknown (expected one of {}).", literal(kind), list));
    }
    const json::Value* version_v = document.find("schema_version");
    // A missing version, or one for which uint() yields nothing, is reported as None; version 2 is
    // reported as "Some(2)".
    const std::optional<std::uint64_t> version = version_v != nullptr ? version_v->uint() : std::nullopt;
    if (version != kSchemaVersion) {
        const std::string found = version ? qv::format("Some({})", *version) : std::string("None");
        return Error(qv::format("program schema_version {} unsupported (code reads {}).", found, kSchemaVersion));
    }
    std::string unknown;
    // Every unknown key is collected, in the object's iteration order, before the single error.
    for (const auto& [key, value] : *top) {
        const std::string_view k(key.data(), key.size());
        if (!allowed_key(kind, k)) unknown += (unknown.empty() ? "" : ", ") + literal(k);
    }
    if (!unknown.empty()) return Error(qv::format("unknown top-level keys: [{}].", unknown));
    GatedDocument out;
    out.kind = std::string(kind);
    if (kind == "program") {
        const json::Value* sections = document.find("sections");
        if (sections == nullptr || !sections->is_object()) return Error("program document needs a 'sections' mapping.");
        out.body = *sections;
    } else if (kind == "materials" || kind == "groups") {
        // For materials and groups, the body is the member named like the kind, so kind "groups"
        // reads "groups".
        out.body = copy_or_empty_list(document.find(kind));
    } else {
        // Structure and architect keep all other top-level keys, which the key check has already
        // limited to that kind's own.
        out.body = json::Value::object();
        for (const auto& [key, value] : *top) {
            const std::string_view k(key.data(), key.size());
            if (k != "kind" && k != "name" && k != "schema_version") out.body.set(k, value);
        }
    }
    // A name that is not a string is ignored rather than rejected.
    if (const json::Value* name = document.find("name"); name != nullptr && name->is_string())
        out.name = std::string(name->string()->data(), name->string()->size());
    return out;
}

}  // namespace qv::config
