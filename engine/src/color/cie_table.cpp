/*
 * Parses CIE table documents into columns and picks the colour-matching x, y, z columns among
 * them. The text goes through a recursive strict reader that builds a json::Value tree and refuses
 * duplicate keys. parse_cie_tables then requires each member of 'data' to hold a non-empty
 * 'values' array of finite numbers, with all lengths equal. xyz_column_names groups normalised
 * column names by label and axis. cie_xyz_triplet copies the 'lambda' column and the single
 * complete group into owned vectors.
 */
#include "color/cie_table.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "core/json/reader.hpp"
#include "core/text_case.hpp"

namespace qv::color::tables {
namespace {

// Reads one value at the cursor, refusing a key repeated within an object
// (a table with two columns of one name would otherwise lose one silently).
Result<json::Value> read_strict(json::Reader& r) {
    // Only objects and arrays need the duplicate check, so any other value falls through to the
    // reader's own value().
    int c = r.peek();
    if (c == '{') {
        QV_TRY(r.begin_object("a map"));
        json::Object members;
        for (;;) {
            // An empty key ends the object; reader errors return through the macro.
            QV_ASSIGN_OR_RETURN(std::optional<qv::str> key, r.next_key());
            if (!key) break;
            // The repeat is refused at its second occurrence, before its value is parsed.
            if (members.count(*key) != 0) return r.fail(format("duplicate key `{}`", *key));
            QV_TRY(r.colon());
            QV_ASSIGN_OR_RETURN(json::Value v, read_strict(r));
            members.emplace(std::move(*key), std::move(v));
        }
        QV_TRY(r.end_object());
        return json::Value(std::move(members));
    }
    if (c == '[') {
        QV_TRY(r.begin_array("a sequence"));
        json::Array items;
        for (;;) {
            QV_ASSIGN_OR_RETURN(bool more, r.next_element());
            if (!more) break;
            QV_ASSIGN_OR_RETURN(json::Value v, read_strict(r));
            items.push_back(std::move(v));
        }
        QV_TRY(r.end_array());
        return json::Value(std::move(items));
    }
    return r.value();
}

Result<json::Value> parse_strict(std::string_view text) {
    json::Reader r(text);
    QV_ASSIGN_OR_RETURN(json::Value v, read_strict(r));
    // After the single top-level value, the reader's end() check must also pass before the tree is
    // returned.
    QV_TRY(r.end());
    return v;
}

std::string join(std::span<const qv::str> items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes only between items, so an empty span gives an empty string and one
        // item gives just that name.
        if (i) out += ", ";
        out.append(items[i].data(), items[i].size());
    }
    return out;
}

constexpr std::string_view kSuffix = "(lambda)";

}  // namespace

std::optional<std::span<const double>> CieTable::column(std::string_view name) const {
    for (const CieColumn& c : columns)
        if (std::string_view(c.name.data(), c.name.size()) == name) return std::span<const double>(c.values);
    return std::nullopt;
}

Result<CieTable> parse_cie_tables(std::string_view text) {
    auto parsed = parse_strict(text);
    // The reader's message is kept and prefixed, so the caller sees which kind of document failed.
    if (!parsed.ok()) return Error("CIE table: invalid JSON: " + parsed.error().message);
    const json::Value* data = parsed->find("data");
    if (data == nullptr || !data->is_object())
        return Error("CIE table: missing 'data' mapping (not a CIE table document).");
    const json::Object& members = *data->members();
    if (members.empty()) return Error("CIE table: 'data' mapping is empty.");

    CieTable table;
    // Columns are appended in the order the 'data' object yields its members.
    for (const auto& [name, column] : members) {
        const json::Value* values = column.find("values");
        if (values == nullptr || !values->is_array())
            return Error(format("CIE table: column '{}' has no 'values' array.", name));
        const json::Array& items = *values->array_items();
        if (items.empty()) return Error(format("CIE table: column '{}' has no rows.", name));
        CieColumn col{name, {}};
        col.values.reserve(items.size());
        for (std::size_t row = 0; row < items.size(); ++row) {
            // An empty result from number() marks a non-numeric element; the row index in the
            // message counts from zero.
            std::optional<double> v = items[row].number();
            if (!v) return Error(format("CIE table: column '{}' row {} is not a number.", name, row));
            if (!std::isfinite(*v)) return Error(format("CIE table: column '{}' row {} is not finite.", name, row));
            col.values.push_back(*v);
        }
        table.columns.push_back(std::move(col));
    }
    // 'data' held at least one member, and each member either added a column or returned, so
    // front() exists; its length is the count every other column must match.
    const std::size_t rows = table.columns.front().values.size();
    for (const CieColumn& c : table.columns)
        if (c.values.size() != rows)
            return Error(format("CIE table: column '{}' has {} rows, expected {}.", c.name, c.values.size(), rows));
    return table;
}

Result<XyzColumnNames> xyz_column_names(const CieTable& table) {
    // label -> axis -> column name; a later column replaces an earlier one.
    qv::ordered_map<qv::str, qv::ordered_map<char, qv::str>> groups;
    for (const CieColumn& c : table.columns) {
        std::string_view name(c.name.data(), c.name.size());
        // Example: "X_bar(lambda)" passes and leaves the prefix "X_bar". Lowering gives "x_bar",
        // and dropping the underscore gives "xbar". The plain name "lambda" is shorter than the
        // suffix and is skipped.
        if (name.size() < kSuffix.size() || !name.ends_with(kSuffix)) continue;
        qv::str cleaned;
        for (char ch : qv::to_lower(name.substr(0, name.size() - kSuffix.size())))
            if (ch != ' ' && ch != ',' && ch != '_' && ch != '\t') cleaned += ch;
        // A prefix that cleans to nothing, or that starts with any letter other than x, y or z, is
        // not a triplet member.
        if (cleaned.empty() || (cleaned[0] != 'x' && cleaned[0] != 'y' && cleaned[0] != 'z')) continue;
        // The label is everything after the axis letter, so "xbar" files under label "bar", and
        // "x(lambda)" gets the empty label that the ambiguity message shows as (bare).
        groups[cleaned.substr(1)][cleaned[0]] = c.name;
    }
    const qv::ordered_map<char, qv::str>* complete = nullptr;
    std::size_t n_complete = 0;
    for (const auto& [label, axes] : groups)
        if (axes.size() == 3) {
            complete = &axes;
            ++n_complete;
        }
    if (n_complete == 0) {
        qv::vec<qv::str> names;
        for (const CieColumn& c : table.columns) names.push_back(c.name);
        return Error(format("CIE table: no XYZ triplet found (columns: {}).", join(names)));
    }
    if (n_complete > 1) {
        qv::vec<qv::str> labels;
        // Labels of incomplete groups are listed too, and sorting makes the message independent of
        // column order.
        for (const auto& entry : groups) labels.push_back(entry.first.empty() ? qv::str("(bare)") : entry.first);
        std::sort(labels.begin(), labels.end());
        return Error(format("CIE table: ambiguous XYZ triplets ({}) \xe2\x80\x94 qualify explicitly.",
                            join(labels)));
    }
    // A group of size 3 whose keys come only from x, y and z holds each axis once, so every at()
    // finds its key.
    return XyzColumnNames{complete->at('x'), complete->at('y'), complete->at('z')};
}

Result<XyzTriplet> cie_xyz_triplet(const CieTable& table) {
    // The match is exact: "Lambda" or "lambda(nm)" does not count.
    auto lambda = table.column("lambda");
    if (!lambda) return Error("CIE table: no 'lambda' column for the XYZ triplet.");
    QV_ASSIGN_OR_RETURN(XyzColumnNames names, xyz_column_names(table));
    auto copy = [&](std::string_view name) {
        auto col = table.column(name);
        // The names were taken from this same table, so each lookup must succeed; check enforces
        // that.
        qv::check(col.has_value(), "CIE table: triplet column vanished");
        return qv::vec<double>(col->begin(), col->end());
    };
    XyzTriplet t;
    t.wavelengths.assign(lambda->begin(), lambda->end());
    t.x = copy(names.x);
    t.y = copy(names.y);
    t.z = copy(names.z);
    return t;
}

}  // namespace qv::color::tables
