// CIE table documents: tabulated CIE data (colour-matching functions,
// chromaticity tables, illuminant spectra) as JSON column tables,
//   {"data": {"lambda": {"values": [380, 385, ...]}, "x_bar(lambda)": {"values": [...]}, ...}}
// read strictly (a key repeated within an object is refused; nesting is
// limited by the JSON reader), and the rule that picks the x, y, z columns of
// a colour-matching table.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/alloc.hpp"
#include "core/result.hpp"

namespace qv::color::tables {

struct CieColumn {
    qv::str name;
    qv::vec<double> values;
};

// Columns in ascending byte order of their names; at least one column, every
// column with the same number (>= 1) of finite values.
struct CieTable {
    qv::vec<CieColumn> columns;

    // The values of the column named exactly `name`, if any.
    std::optional<std::span<const double>> column(std::string_view name) const;
};

Result<CieTable> parse_cie_tables(std::string_view text);

struct XyzColumnNames {
    qv::str x, y, z;
};

// Columns named "<axis><label>(lambda)" (the prefix lower-cased, with spaces,
// commas, underscores and tabs removed; axis x, y or z) form triplet groups
// by label; exactly one group must be complete.
Result<XyzColumnNames> xyz_column_names(const CieTable& table);

// Wavelengths (the column "lambda") and the x, y, z columns of a
// colour-matching table.
struct XyzTriplet {
    qv::vec<double> wavelengths, x, y, z;
};
Result<XyzTriplet> cie_xyz_triplet(const CieTable& table);

}  // namespace qv::color::tables
