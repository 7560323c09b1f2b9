// The solver's request mask: bit k of a 64-bit mask requests output k. Bits
// 49 to 63 mean nothing. Each output is real (R), complex (C) or a dispersion
// channel (D: group delay and three higher orders of a phase), and needs s,
// p, the amplitudes or the s-p cross terms computed at every point.
#pragma once

#include <array>
#include <cstdint>

#include "smatrix/solver.hpp"

namespace qv::smatrix {

// Outputs needing the s-p cross terms (bits 11-14, 19, 20, 23, 24, 33-36);
// cross terms imply both polarisations at amplitude level.
inline constexpr RequestMask kNeedsCross = 0x1e01987800ULL;
// Outputs needing s (bits 0, 2, 4-6, 8-10, 15-18, 21, 22, 25, 27, 29, 31, 37,
// 39, 41, 43, 45, 47) and p (the p counterparts and the averages).
inline constexpr RequestMask kNeedsS = 0xaaa0aa678775ULL;
inline constexpr RequestMask kNeedsP = 0x15541546787baULL;
// Outputs needing complex amplitudes (bits 25-32 and 37-48).
inline constexpr RequestMask kNeedsAmplitudes = 0x1ffe1fe000000ULL;

// What each point of a solve computes, reduced once from the mask.
struct PointNeeds {
    bool amplitudes = false;
    bool s = false;
    bool p = false;
    bool cross = false;
};

inline PointNeeds point_needs(RequestMask requested) {
    PointNeeds n;
    n.cross = (requested & kNeedsCross) != 0;
    if (n.cross) {
        n.s = n.p = n.amplitudes = true;
    } else {
        n.s = (requested & kNeedsS) != 0;
        n.p = (requested & kNeedsP) != 0;
        n.amplitudes = (requested & kNeedsAmplitudes) != 0;
    }
    return n;
}

// The 45 real and complex outputs in result order (35 real, then 10
// complex) with their mask bits.
struct OutputSlot {
    const char* name;
    int bit;
};

// (kRealSlots real outputs, then kComplexSlots complex: solver.hpp.)
inline constexpr std::array<OutputSlot, kRealSlots + kComplexSlots> kOutputSlots{{
    {"Rs", 0},           {"Rp", 1},           {"Ts", 2},           {"Tp", 3},
    {"R_avg", 4},        {"T_avg", 5},        {"A_s", 6},          {"A_p", 7},
    {"A_avg", 8},        {"Psi_R", 9},        {"Psi_T", 10},       {"Delta_R", 11},
    {"Delta_T", 12},     {"DOP_R", 13},       {"DOP_T", 14},       {"Diattenuation_R", 15},
    {"Diattenuation_T", 16}, {"S0_R", 17},    {"S1_R", 18},        {"S2_R", 19},
    {"S3_R", 20},        {"S0_T", 21},        {"S1_T", 22},        {"S2_T", 23},
    {"S3_T", 24},        {"Retardance_R", 35}, {"Retardance_T", 36}, {"phi_rs", 25},
    {"phi_rp", 26},      {"phi_ts", 27},      {"phi_tp", 28},      {"phi_rbs", 41},
    {"phi_rbp", 42},     {"phi_tbs", 43},     {"phi_tbp", 44},
    {"rs_c", 29},        {"rp_c", 30},        {"ts_c", 31},        {"tp_c", 32},
    {"rbs_c", 45},       {"rbp_c", 46},       {"tbs_c", 47},       {"tbp_c", 48},
    {"cross_R", 33},     {"cross_T", 34},
}};

// Slots of the four front phases, which the dispersion channels read.
inline constexpr int kSlotPhiRs = 27;

// Dispersion channels: bit, name, the slot of the phase they differentiate.
struct ChannelSlot {
    const char* name;
    int bit;
    int phase_slot;
};
inline constexpr std::array<ChannelSlot, 4> kChannels{{
    {"R_s", 37, kSlotPhiRs},
    {"R_p", 38, kSlotPhiRs + 1},
    {"T_s", 39, kSlotPhiRs + 2},
    {"T_p", 40, kSlotPhiRs + 3},
}};

inline constexpr bool has_bit(RequestMask m, int bit) { return ((m >> bit) & 1ULL) != 0; }

}  // namespace qv::smatrix
