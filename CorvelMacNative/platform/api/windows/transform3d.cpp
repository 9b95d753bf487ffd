/*
 * Builds, combines, applies and inverts 4 x 4 transforms for row vectors. The builders start from
 * the identity and fill in only the entries they need. Mapping a point or inverting can fail, and
 * then gives an empty optional instead of infinite or meaningless numbers.
 */
#include "CorvelMacNative/platform/api/windows/transform3d.h"

#include <cmath>

namespace platform {

Transform3D Transform3D::translation(double tx, double ty, double tz) {
  Transform3D t;
  t.m[3][0] = tx;
  t.m[3][1] = ty;
  t.m[3][2] = tz;
  return t;
}

Transform3D Transform3D::scale(double sx, double sy, double sz) {
  Transform3D t;
  t.m[0][0] = sx;
  t.m[1][1] = sy;
  t.m[2][2] = sz;
  return t;
}

// A quarter turn takes (1, 0) to (cos, sin) = (0, 1), up to rounding.
Transform3D Transform3D::rotationZ(double radians) {
  Transform3D t;
  t.m[0][0] = std::cos(radians);
  t.m[0][1] = std::sin(radians);
  t.m[1][0] = -std::sin(radians);
  t.m[1][1] = std::cos(radians);
  return t;
}

// Compares exactly and looks only at the entries that form w for points with z = 0.
bool Transform3D::isAffine2D() const { return m[0][3] == 0 && m[1][3] == 0 && m[3][3] == 1; }

Transform3D Transform3D::concat(const Transform3D& other) const {
  Transform3D r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      // With row vectors the left factor acts first: translating by 10 and then scaling by 2 takes
      // x = 0 to 20.
      for (int k = 0; k < 4; ++k) sum += m[i][k] * other.m[k][j];
      r.m[i][j] = sum;
    }
  }
  return r;
}

std::optional<Point> Transform3D::apply(Point p) const {
  const double x = p.x * m[0][0] + p.y * m[1][0] + m[3][0];
  const double y = p.x * m[0][1] + p.y * m[1][1] + m[3][1];
  // The input has z = 0, so the third row drops out. With m[0][3] = 0.01 and otherwise identity, x
  // = 100 gives w = 2 and maps to 50.
  const double w = p.x * m[0][3] + p.y * m[1][3] + m[3][3];
  if (std::fabs(w) < 1e-12) return std::nullopt;
  return Point{x / w, y / w};
}

std::optional<Transform3D> Transform3D::inverted() const {
  // Gauss-Jordan elimination with partial pivoting.
  std::array<std::array<double, 8>, 4> a{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) a[i][j] = m[i][j];
    // The right half starts as the identity; the row steps that turn the left half into the
    // identity turn this half into the inverse.
    a[i][4 + i] = 1;
  }
  for (int column = 0; column < 4; ++column) {
    int pivot = column;
    for (int row = column + 1; row < 4; ++row) {
      if (std::fabs(a[row][column]) > std::fabs(a[pivot][column])) pivot = row;
    }
    // Even the largest candidate is nearly 0, so the matrix counts as singular, as with a scale of
    // 0 on one axis.
    if (std::fabs(a[pivot][column]) < 1e-12) return std::nullopt;
    std::swap(a[pivot], a[column]);
    // Copied first, because the loop overwrites this very element while dividing.
    const double scale = a[column][column];
    for (double& v : a[column]) v /= scale;
    for (int row = 0; row < 4; ++row) {
      if (row == column) continue;
      const double factor = a[row][column];
      for (int j = 0; j < 8; ++j) a[row][j] -= factor * a[column][j];
    }
  }
  Transform3D r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) r.m[i][j] = a[i][4 + j];
  }
  return r;
}

}  // namespace platform
