/*
 * Parses a tolerance band from JSON. Null clears the optional, a number becomes one half-width for
 * every point, and an array whose items are all numbers becomes per-point half-widths. Anything
 * else, including an array with one non-number item, ends in the untagged-enum error; an empty
 * array is accepted as an empty per-point band.
 */
#include "merit/band.hpp"

namespace qv::synthesis {

Status read_band(json::Input& in, std::optional<Band>& out) {
    QV_ASSIGN_OR_RETURN(const bool is_null, in.null());
    if (is_null) {
        out.reset();
        return Status::success();
    }
    QV_ASSIGN_OR_RETURN(const json::Value v, in.value());
    if (auto d = v.number()) {
        out = Band(*d);
        return Status::success();
    }
    if (const json::Array* items = v.array_items()) {
        qv::vec<double> per_point;
        per_point.reserve(items->size());
        bool numbers = true;
        for (const json::Value& e : *items) {
            auto d = e.number();
            if (!d) {
                numbers = false;
                break;
            }
            per_point.push_back(*d);
        }
        if (numbers) {
            out = Band(std::move(per_point));
            return Status::success();
        }
    }
    return in.error("data did not match any variant of untagged enum Band");
}

}  // namespace qv::synthesis
