// The store-backed material provider: n and k curves of a material read from
// the spectral-curve store (spectralweave/optical_weaver.hpp) and delivered
// on the provider's target grid.
//
// Store layout: the n curve of material M lies under the key (angle =
// key_prefix, type = M, polarisation = n_label), the k curve under (key_prefix,
// M, k_label); the key's polarisation field carries the quantity label. A
// woven curve on the target grid (same length, numerically equal points, so
// 0.0 matches -0.0 and NaN matches nothing) is used unchanged; any other is
// resampled with the interpolator (interpolate/uni_interpolator.hpp, linear
// extrapolation), or refused in strict mode. A material without a k curve is
// lossless. Rows are cached per name until an invalidation or a change of
// target grid; the cache does not follow later changes to the store.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/alloc.hpp"
#include "core/result.hpp"
#include "structure/providers.hpp"

namespace qv::spectralweave {
class OpticalWeaver;
}

namespace qv::structure::weaver {

using providers::Grid;
using providers::IndexRow;

// One woven curve: its grid and one value per grid point.
struct WovenCurve {
    qv::vec<double> grid;
    qv::vec<double> values;
};

// Where woven curves come from.
class WovenBackend {
public:
    virtual ~WovenBackend() = default;
    // The woven curve of (angle, name, quantity), or none.
    virtual std::optional<WovenCurve> weaved(std::string_view name, std::string_view quantity, double angle) const = 0;
};

// The backend over a shared curve store. A NaN angle, a key the store lacks,
// a store error and an empty woven grid all give none; -0.0 is read as 0.0.
class StoreBackend final : public WovenBackend {
public:
    explicit StoreBackend(std::shared_ptr<const spectralweave::OpticalWeaver> store) : store_(std::move(store)) {}
    std::optional<WovenCurve> weaved(std::string_view name, std::string_view quantity, double angle) const override;

private:
    std::shared_ptr<const spectralweave::OpticalWeaver> store_;
};

struct WeaverSettings {
    double key_prefix = 0.0;   // angle component of every key read
    qv::str n_label = "n";     // quantity label of the real-part curve
    qv::str k_label = "k";     // quantity label of the imaginary-part curve
    qv::str method = "linear"; // interpolation method for resampling
    bool robust = false;       // the interpolator's robust flag
    std::size_t fh_d = 3;      // Floater-Hormann degree
    bool strict = false;       // refuse off-grid curves instead of resampling
};

// "(key_prefix, 'name', 'quantity')", the angle in shortest plain decimals.
std::string weave_label(double key_prefix, std::string_view name, std::string_view quantity);

class WeaverProvider final : public providers::MaterialProvider {
public:
    WeaverProvider(std::shared_ptr<const WovenBackend> backend, Grid target, WeaverSettings settings)
        : backend_(std::move(backend)), target_(std::move(target)), settings_(std::move(settings)) {}

    // Exact-grid test against the target, then the cache, then the n curve
    // (required) and the k curve (absent: k = 0); successes are cached.
    Result<IndexRow> nk(std::string_view name, std::span<const double> wavelength_nm) const override;
    // Whether the store holds a woven n curve for the name.
    bool contains(std::string_view name) const override;
    std::optional<std::span<const double>> grid() const override { return target(); }
    // The store's materials are not listed: an empty list.
    qv::vec<qv::str> names() const override { return {}; }

    // One curve (by quantity label) on the target grid: none when the store
    // has none; an error text in strict mode or when resampling fails.
    Result<std::optional<qv::vec<double>>> fetch(std::string_view quantity, std::string_view name) const;
    // Whether the woven n curve lies on the target grid as it is.
    bool is_exact(std::string_view name) const;

    std::span<const double> target() const noexcept { return {target_.data(), target_.size()}; }
    const WeaverSettings& settings() const noexcept { return settings_; }
    // A bit-identical target changes nothing; any other replaces it and
    // empties the cache.
    void set_target(Grid target);
    void invalidate(std::optional<std::string_view> name);
    bool strict() const noexcept { return settings_.strict; }
    // Cached rows stay.
    void set_strict(bool strict) noexcept { settings_.strict = strict; }
    std::size_t cached() const noexcept { return cache_.size(); }

private:
    bool on_target(const WovenCurve& c) const noexcept;

    std::shared_ptr<const WovenBackend> backend_;
    Grid target_;
    WeaverSettings settings_;
    // Rows delivered on target_; filled by the const `nk` (single-threaded use).
    mutable providers::NameMap<IndexRow> cache_;
};

}  // namespace qv::structure::weaver
