// A layer's 4 x 4 transform, applied to row vectors (x, y, z, 1) x M, as layers use it: m41 and
// m42 translate, m14 and m24 give perspective.
#pragma once

#include <array>
#include <optional>

#include "CorvelMacNative/platform/api/drawing/geometry.h"

namespace platform {

struct Transform3D {
  // Row-major: m[row][column], m[3][0] = m41.
  std::array<std::array<double, 4>, 4> m{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

  static Transform3D identity() { return {}; }
  static Transform3D translation(double tx, double ty, double tz = 0);
  static Transform3D scale(double sx, double sy, double sz = 1);
  static Transform3D rotationZ(double radians);

  bool isIdentity() const { return *this == Transform3D{}; }
  // Whether the transform keeps straight lines parallel in the x-y plane (no perspective).
  bool isAffine2D() const;
  // this then other: points are transformed by this first.
  Transform3D concat(const Transform3D& other) const;
  // The x-y plane point mapped through the transform (with the perspective divide); nothing
  // when it maps to infinity.
  std::optional<Point> apply(Point p) const;
  std::optional<Transform3D> inverted() const;

  friend bool operator==(const Transform3D&, const Transform3D&) = default;
};

}  // namespace platform
