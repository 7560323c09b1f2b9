// The needle request mask (which needle quantities a caller wants) and the
// needle solution (the named arrays that answer it, n_points x n_z values
// each, point-major: the value of point p at depth k stands at p * n_z + k,
// point p = angle index * n_wavs + wavelength index).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/alloc.hpp"

namespace qv::smatrix {

using NeedleRequestMask = std::uint64_t;

inline constexpr NeedleRequestMask NREQ_P = 0x1;
inline constexpr NeedleRequestMask NREQ_P_MB = 0x2;
inline constexpr NeedleRequestMask NREQ_DPHI = 0x4;
inline constexpr NeedleRequestMask NREQ_DGD = 0x8;
inline constexpr NeedleRequestMask NREQ_DGDD = 0x10;
inline constexpr NeedleRequestMask NREQ_DTOD = 0x20;
inline constexpr NeedleRequestMask NREQ_DFOD = 0x40;
inline constexpr NeedleRequestMask NREQ_P_T = 0x80;
inline constexpr NeedleRequestMask NREQ_P_A = 0x100;
inline constexpr NeedleRequestMask NREQ_P_PHI = 0x200;
inline constexpr NeedleRequestMask NREQ_P_MB_T = 0x400;
inline constexpr NeedleRequestMask NREQ_P_MB_A = 0x800;
inline constexpr NeedleRequestMask NREQ_P_TB = 0x1000;
inline constexpr NeedleRequestMask NREQ_P_RB = 0x2000;
inline constexpr NeedleRequestMask NREQ_P_AB = 0x4000;
inline constexpr NeedleRequestMask NREQ_P_MB_TB = 0x8000;
inline constexpr NeedleRequestMask NREQ_P_MB_RB = 0x10000;
inline constexpr NeedleRequestMask NREQ_P_MB_AB = 0x20000;

// The exported constants in their registration order.
struct NeedleConstant {
    const char* name;
    NeedleRequestMask value;
};
inline constexpr std::array<NeedleConstant, 18> kNeedleConstants{{
    {"NREQ_P", NREQ_P},           {"NREQ_P_MB", NREQ_P_MB},       {"NREQ_P_T", NREQ_P_T},
    {"NREQ_P_A", NREQ_P_A},       {"NREQ_P_PHI", NREQ_P_PHI},     {"NREQ_P_MB_T", NREQ_P_MB_T},
    {"NREQ_P_MB_A", NREQ_P_MB_A}, {"NREQ_P_TB", NREQ_P_TB},       {"NREQ_P_RB", NREQ_P_RB},
    {"NREQ_P_AB", NREQ_P_AB},     {"NREQ_P_MB_TB", NREQ_P_MB_TB}, {"NREQ_P_MB_RB", NREQ_P_MB_RB},
    {"NREQ_P_MB_AB", NREQ_P_MB_AB}, {"NREQ_DPHI", NREQ_DPHI},     {"NREQ_DGD", NREQ_DGD},
    {"NREQ_DGDD", NREQ_DGDD},     {"NREQ_DTOD", NREQ_DTOD},       {"NREQ_DFOD", NREQ_DFOD},
}};

inline constexpr NeedleRequestMask kSingleBlockBits =
    NREQ_P | NREQ_P_T | NREQ_P_A | NREQ_P_PHI | NREQ_P_TB | NREQ_P_RB | NREQ_P_AB;
inline constexpr NeedleRequestMask kDispersionBits = NREQ_DPHI | NREQ_DGD | NREQ_DGDD | NREQ_DTOD | NREQ_DFOD;
inline constexpr NeedleRequestMask kMultiblockBits =
    NREQ_P_MB | NREQ_P_MB_T | NREQ_P_MB_A | NREQ_P_MB_TB | NREQ_P_MB_RB | NREQ_P_MB_AB;

// Demand channels, in the order of the target/weight record.
enum class DemandChannel : std::uint8_t { R = 0, T = 1, A = 2, Phi = 3, TB = 4, RB = 5, AB = 6 };

enum class NeedleFamily : std::uint8_t { SingleBlock, Multiblock };

// The thirteen needle-function stems in output order.
struct NeedleStem {
    const char* stem;
    NeedleRequestMask bit;
    NeedleFamily family;
    DemandChannel demand;
};
inline constexpr std::array<NeedleStem, 13> kNeedleStems{{
    {"P", NREQ_P, NeedleFamily::SingleBlock, DemandChannel::R},
    {"P_T", NREQ_P_T, NeedleFamily::SingleBlock, DemandChannel::T},
    {"P_A", NREQ_P_A, NeedleFamily::SingleBlock, DemandChannel::A},
    {"P_PHI", NREQ_P_PHI, NeedleFamily::SingleBlock, DemandChannel::Phi},
    {"Pmb", NREQ_P_MB, NeedleFamily::Multiblock, DemandChannel::R},
    {"Pmb_T", NREQ_P_MB_T, NeedleFamily::Multiblock, DemandChannel::T},
    {"Pmb_A", NREQ_P_MB_A, NeedleFamily::Multiblock, DemandChannel::A},
    {"P_TB", NREQ_P_TB, NeedleFamily::SingleBlock, DemandChannel::TB},
    {"P_RB", NREQ_P_RB, NeedleFamily::SingleBlock, DemandChannel::RB},
    {"P_AB", NREQ_P_AB, NeedleFamily::SingleBlock, DemandChannel::AB},
    {"Pmb_TB", NREQ_P_MB_TB, NeedleFamily::Multiblock, DemandChannel::TB},
    {"Pmb_RB", NREQ_P_MB_RB, NeedleFamily::Multiblock, DemandChannel::RB},
    {"Pmb_AB", NREQ_P_MB_AB, NeedleFamily::Multiblock, DemandChannel::AB},
}};

// Dispersion stems by order: the phase slope and its derivatives over
// angular frequency.
inline constexpr std::array<const char*, 5> kDispersionStems{"dphi", "dgd", "dgdd", "dtod", "dfod"};

// The highest dispersion order whose bit is set; absent when none is.
inline std::optional<unsigned> max_disp_order(NeedleRequestMask mask) {
    constexpr std::array<std::pair<NeedleRequestMask, unsigned>, 5> orders{
        {{NREQ_DPHI, 0}, {NREQ_DGD, 1}, {NREQ_DGDD, 2}, {NREQ_DTOD, 3}, {NREQ_DFOD, 4}}};
    std::optional<unsigned> best;
    for (const auto& [bit, order] : orders)
        if ((mask & bit) != 0 && (!best || order > *best)) best = order;
    return best;
}

struct NeedleOutput {
    qv::str name;
    qv::Buffer<double> values;  // n_points * n_z
};

struct NeedleSolution {
    qv::vec<NeedleOutput> outputs;
    std::size_t n_points = 0;
    std::size_t n_z = 0;
};

}  // namespace qv::smatrix
