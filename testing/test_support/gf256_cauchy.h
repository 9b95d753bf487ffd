#pragma once
// A small Cauchy Reed-Solomon encoder over GF(2^8), written from the code's definition and sharing
// nothing with any FEC library, to cross-check one.
//
// Field: GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1 (0x11d). Coding matrix of k data and m coding
// blocks: row i, column j holds 1 / (i XOR (m + j)) (the points 0 .. m-1 against m .. m+k-1).
// Coding block i, byte b: the field sum over j of matrix[i][j] times data block j, byte b.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

uint8_t gf256Multiply(uint8_t a, uint8_t b);
uint8_t gf256Inverse(uint8_t a);  // a != 0

// m rows of k entries; none when k + m > 256 (the points would repeat).
std::vector<std::vector<uint8_t>> cauchyMatrix(size_t k, size_t m);

// The m coding blocks of the data blocks (all of one length); none when k + m > 256.
std::vector<std::vector<uint8_t>> cauchyEncode(const std::vector<std::vector<uint8_t>>& data, size_t m);

}  // namespace test_support
