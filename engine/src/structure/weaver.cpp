/*
 * Reads a material's n and k curves through a woven-curve backend and delivers them on the
 * provider's target grid. StoreBackend turns a (name, quantity, angle) lookup into a store key and
 * copies the curve out. WeaverProvider::fetch checks the curve's shape, then passes an on-grid
 * curve through unchanged and resamples or refuses any other. nk joins the n and k fetches into
 * one row and caches it by name. set_target and invalidate empty the cache entries they affect.
 */
#include "structure/weaver.hpp"

#include <cmath>

#include "core/format.hpp"
#include "core/same_bits.hpp"
#include "interpolate/uni_interpolator.hpp"
#include "spectralweave/optical_weaver.hpp"

namespace qv::structure::weaver {

std::optional<WovenCurve> StoreBackend::weaved(std::string_view name, std::string_view quantity, double angle) const {
    if (std::isnan(angle)) return std::nullopt;
    // Since -0.0 == 0.0 is true, this maps -0.0 to +0.0, so both angles reach the same store key.
    if (angle == 0.0) angle = 0.0;  // every zero is read as +0.0
    const auto key = spectralweave::OpticalKey::from(angle, name, quantity);
    Result<spectralweave::WeavedCurve> woven = store_->get_weaved(key);
    // A store error is not reported; like an empty grid, it reads as an absent curve.
    if (!woven.ok() || woven->wavelength_nm.size() == 0) return std::nullopt;
    WovenCurve out;
    out.grid.assign(woven->wavelength_nm.begin(), woven->wavelength_nm.end());
    out.values.assign(woven->values.begin(), woven->values.end());
    return out;
}

std::string weave_label(double key_prefix, std::string_view name, std::string_view quantity) {
    return format("({}, '{}', '{}')", key_prefix, name, quantity);
}

bool WeaverProvider::on_target(const WovenCurve& c) const noexcept {
    if (c.grid.size() != target_.size()) return false;
    for (std::size_t i = 0; i < target_.size(); ++i)
        if (!(c.grid[i] == target_[i])) return false;
    return true;
}

Result<std::optional<qv::vec<double>>> WeaverProvider::fetch(std::string_view quantity, std::string_view name) const {
    const std::string label = weave_label(settings_.key_prefix, name, quantity);
    std::optional<WovenCurve> curve = backend_->weaved(name, quantity, settings_.key_prefix);
    // An absent curve is not an error here; nk decides whether it is fatal.
    if (!curve) return std::optional<qv::vec<double>>();
    // One value per grid point, or no row can be built from the curve.
    const std::size_t n = curve->grid.size();
    if (curve->values.size() != n)
        return Error(format("WeaverMaterialProvider: fragment shape: values {} the grid ({} values for {} points)",
                            curve->values.size() < n ? "fall short of" : "exceed", curve->values.size(), n));
    // An on-grid curve bypasses the interpolator, so its values reach the row unchanged.
    if (on_target(*curve)) return std::optional<qv::vec<double>>(std::move(curve->values));
    if (settings_.strict)
        return Error(format("WeaverMaterialProvider(strict): weave {} is not on the target grid ({} vs {} points); "
                            "re-weave onto the target grid or disable strict mode.",
                            label, n, target_.size()));
    // The curve's grid and values are moved into the interpolator, so `curve` is not used after
    // this line.
    auto interp = interpolate::UniInterpolator::create(std::move(curve->grid),
                                                       interpolate::Signals(1, n, std::move(curve->values)), false,
                                                       settings_.method, settings_.robust, settings_.fh_d, "linear");
    if (!interp.ok()) return Error(format("WeaverMaterialProvider: resample {}: {}", label, interp.error().message));
    auto values = interp->evaluate(target(), 0, std::nullopt);
    if (!values.ok()) return Error(format("WeaverMaterialProvider: resample {}: {}", label, values.error().message));
    return std::optional<qv::vec<double>>(qv::vec<double>(values->begin(), values->end()));
}

Result<IndexRow> WeaverProvider::nk(std::string_view name, std::span<const double> wavelength_nm) const {
    // The grid check comes before the cache lookup, so a row cached for the target is only served
    // for that same grid. same_bits tells -0.0 from 0.0 here, unlike on_target.
    if (!same_bits(target(), wavelength_nm))
        return Error(format("WeaverMaterialProvider: solve grid ({} points) != provider target grid ({} points); "
                            "re-weave onto the solve grid or set target_wavelength first.",
                            wavelength_nm.size(), target_.size()));
    if (const auto hit = cache_.find(name); hit != cache_.end()) return hit->second;
    QV_ASSIGN_OR_RETURN(const std::optional<qv::vec<double>> n, fetch(settings_.n_label, name));
    // A missing n curve is an error, but a missing k curve gives k = 0 at every point.
    if (!n) return Error(format("WeaverMaterialProvider: material '{}' not found.", name));
    QV_ASSIGN_OR_RETURN(const std::optional<qv::vec<double>> k, fetch(settings_.k_label, name));
    // Both curves hold one value per target point (fetch puts them there).
    IndexRow row(n->size());
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = {(*n)[i], k ? (*k)[i] : 0.0};
    // Only successes reach the cache. A failed fetch returns earlier, so the next call retries it.
    cache_.insert_or_assign(qv::str(name.data(), name.size()), row);
    return row;
}

bool WeaverProvider::contains(std::string_view name) const {
    // Asks the backend each time and ignores the cache, as is_exact does.
    return backend_->weaved(name, settings_.n_label, settings_.key_prefix).has_value();
}

bool WeaverProvider::is_exact(std::string_view name) const {
    const std::optional<WovenCurve> curve = backend_->weaved(name, settings_.n_label, settings_.key_prefix);
    return curve && on_target(*curve);
}

void WeaverProvider::set_target(Grid target) {
    if (same_bits(target_, target)) return;
    target_ = std::move(target);
    // The cached rows were built on the old grid, so all of them go.
    cache_.clear();
}

void WeaverProvider::invalidate(std::optional<std::string_view> name) {
    if (!name) {
        cache_.clear();
        return;
    }
    // Invalidating a name that is not cached does nothing.
    if (const auto hit = cache_.find(*name); hit != cache_.end()) cache_.erase(hit);
}

}  // namespace qv::structure::weaver
