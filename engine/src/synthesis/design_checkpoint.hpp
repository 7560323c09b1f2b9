// An edit of the design on trial: the design and the context's clamp report
// as they stood before it, put back when the edit, refined and clamped,
// leaves the merit worse. The clamp passes of the trial record what they
// removed in the context's report; restoring the report with the design
// keeps it from naming removals in a design that was not kept.
#pragma once

#include <cmath>
#include <utility>

#include "synthesis/design_stack.hpp"
#include "synthesis/eval_context.hpp"

namespace qv::synthesis {

// Whether merit `a` is worse than merit `b`: greater, or NaN where `b` is a
// number.
inline bool merit_worse(double a, double b) noexcept { return a > b || (std::isnan(a) && !std::isnan(b)); }

class DesignCheckpoint {
public:
    // The state of `stack` and of `ctx`'s clamp report now; both outlive the
    // checkpoint.
    DesignCheckpoint(DesignStack& stack, SmatrixContext& ctx)
        : stack_(stack), ctx_(ctx), design_(stack.clone()), clamped_(ctx.clamp_report()) {}

    // Puts the design and the clamp report back as they were. At most once:
    // the saved state moves back.
    void restore() {
        stack_ = std::move(design_);
        ctx_.take_clamp_report();
        ctx_.merge_clamp_report(std::move(clamped_));
    }

    // Keeps the edit unless `merit_after` is worse than `merit_before`, and
    // restores otherwise; whether the edit was kept.
    bool keep_unless_worse(double merit_after, double merit_before) {
        if (!merit_worse(merit_after, merit_before)) return true;
        restore();
        return false;
    }

private:
    DesignStack& stack_;
    SmatrixContext& ctx_;
    DesignStack design_;
    ClampReport clamped_;
};

}  // namespace qv::synthesis
