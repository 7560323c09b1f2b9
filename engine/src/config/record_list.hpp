// Lists of configuration records: a JSON array ("a sequence") read element by
// element with the record's own reader; the first failing element ends the
// list with its own text (no index), and nothing partial is returned.
#pragma once

#include "core/alloc.hpp"
#include "core/json/json.hpp"
#include "core/result.hpp"

namespace qv::config {

template <class Rec>
Result<qv::vec<Rec>> read_records(json::Input& in) {
    qv::vec<Rec> out;
    QV_TRY(in.list([&](json::Input& e) -> Status {
        QV_ASSIGN_OR_RETURN(Rec rec, Rec::read(e));
        out.push_back(std::move(rec));
        return Status::success();
    }));
    return out;
}

}  // namespace qv::config
