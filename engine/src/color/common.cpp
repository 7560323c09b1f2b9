/*
 * Out-of-line batch XYZ to CIELAB conversion and the 3 x 3 matrix product used by the colour
 * modules.
 */
#include "color/common.hpp"

namespace qv::color::common {

void xyz_to_lab(std::span<const Triple> xyz, const Triple& white, std::span<Triple> out) {
    map_rows(xyz, out, [&](const Triple& r) { return xyz_to_lab_row(r, white); });
}

Mat3 mat3_mul(const Mat3& a, const Mat3& b) {
    Mat3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return m;
}

}  // namespace qv::color::common
