/*
 * Builds coding blocks from byte arithmetic in GF(256): multiplication yields the inverses, the
 * inverses fill the matrix, and the matrix weights the data blocks, with XOR as addition.
 */
#include "testing/test_support/gf256_cauchy.h"

namespace test_support {

uint8_t gf256Multiply(uint8_t a, uint8_t b) {
  // Shift-and-add, reducing by the field polynomial whenever the product overflows 8 bits.
  unsigned product = 0;
  unsigned x = a;
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1) product ^= x;
    x <<= 1;
    // Example: 0x80 doubled is 0x100, and 0x100 ^ 0x11d = 0x1d, which fits 8 bits again.
    if (x & 0x100) x ^= 0x11d;
  }
  return static_cast<uint8_t>(product);
}

uint8_t gf256Inverse(uint8_t a) {
  // a^254 = a^-1 in a field of 256 elements.
  uint8_t result = 1;
  for (int i = 0; i < 254; ++i) result = gf256Multiply(result, a);
  return result;
}

std::vector<std::vector<uint8_t>> cauchyMatrix(size_t k, size_t m) {
  if (k + m > 256) return {};
  std::vector<std::vector<uint8_t>> matrix(m, std::vector<uint8_t>(k));
  for (size_t i = 0; i < m; ++i) {
    // Since i < m <= m + j, the XOR is never 0 and has an inverse; k + m <= 256 keeps it within a
    // byte.
    for (size_t j = 0; j < k; ++j) matrix[i][j] = gf256Inverse(static_cast<uint8_t>(i ^ (m + j)));
  }
  return matrix;
}

std::vector<std::vector<uint8_t>> cauchyEncode(const std::vector<std::vector<uint8_t>>& data, size_t m) {
  const std::vector<std::vector<uint8_t>> matrix = cauchyMatrix(data.size(), m);
  if (matrix.empty() || data.empty()) return {};
  // The first block sets the length for all, so no later block may be shorter.
  const size_t length = data[0].size();
  std::vector<std::vector<uint8_t>> coding(m, std::vector<uint8_t>(length, 0));
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < data.size(); ++j) {
      for (size_t b = 0; b < length; ++b) coding[i][b] ^= gf256Multiply(matrix[i][j], data[j][b]);
    }
  }
  return coding;
}

}  // namespace test_support
