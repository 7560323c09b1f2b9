// Colour differences between two CIELAB rows (L*, a*, b*). A pair is always
// evaluated as metric(sample 1, sample 2); sample 1 is the reference
// (standard) of the asymmetric CIE 1994 and CMC formulas.
//
//   CIE 1976   Euclidean distance in CIELAB.
//   CIE 1994   CIE 116-1995, S_L = 1, k_C = k_H = 1, weights from sample 1.
//   CMC(l:c)   ISO 105-J03 (Clarke, McDonald, Rigg 1984), sample 1 the standard.
//   CIEDE2000  CIE 142-2001; Sharma, Wu, Dalal, Color Res. Appl. 30 (2005) 21,
//              doi:10.1002/col.20070.
//   DIN99      DIN 6176 (Cui, Luo, Rigg, Roesler, Witt 2002).
#pragma once

#include "color/common.hpp"

namespace qv::color {

struct Cie94Params {
    double k_l = 1.0, k1 = 0.045, k2 = 0.015;  // graphic arts
    static Cie94Params textiles() { return {2.0, 0.048, 0.014}; }
};

struct CmcParams {
    double l = 2.0, c = 1.0;  // acceptability 2:1
};

struct Ciede2000Params {
    double k_l = 1.0, k_c = 1.0, k_h = 1.0;
    static Ciede2000Params textiles() { return {2.0, 1.0, 1.0}; }
};

struct Din99Params {
    double k_e = 1.0, k_ch = 1.0;
    static Din99Params textiles() { return {2.0, 0.5}; }
};

double delta_e_76(const Triple& lab1, const Triple& lab2);
double delta_e_94(const Triple& lab1, const Triple& lab2, const Cie94Params& p);
double delta_e_cmc(const Triple& lab1, const Triple& lab2, const CmcParams& p);
double delta_e_2000(const Triple& lab1, const Triple& lab2, const Ciede2000Params& p);
double delta_e_din99(const Triple& lab1, const Triple& lab2, const Din99Params& p);

// DIN99 coordinates (L99, a99, b99) of a CIELAB row.
Triple din99_coordinates(const Triple& lab, const Din99Params& p = {});

}  // namespace qv::color
