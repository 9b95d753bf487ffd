// The video program's three functions in C++, single precision, for a GPU that runs on the CPU;
// each follows its shading-language counterpart in video_shader_source.cpp line for line.
#include "CorvelMacNative/daemon/player/video_shader_program.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#define CORVEL_VIDEO_AVX2 1
#endif

namespace player {

namespace {

using platform::GpuBytes;
using platform::GpuFloat4;
using platform::GpuFragmentSpan;
using platform::GpuSampledTexture;
using platform::GpuVertexOutput;

constexpr std::uint32_t kFullRange = 1u << 0;
constexpr std::uint32_t kBt601 = 1u << 1;

VideoUniforms uniformsFrom(GpuBytes bytes) {
  // Unset bytes read as zeros, as an unbound buffer does.
  VideoUniforms u{0, 0, 0, 0, 0, 0, 0, 0};
  if (bytes.data && bytes.size >= sizeof u) std::memcpy(&u, bytes.data, sizeof u);
  return u;
}

// std::clamp's result (NaN and signed zeros included) without branches: max, then min.
float clampf(float value, float low, float high) { return std::min(std::max(value, low), high); }

float saturate(float value) { return clampf(value, 0.0f, 1.0f); }

float casPeak(float sharpness) { return -1.0f / (8.0f + (5.0f - 8.0f) * std::clamp(sharpness, 0.0f, 1.0f)); }

bool sharpens(const VideoUniforms& u) { return u.enableCas != 0 && u.sharpness > 0.001f; }

GpuVertexOutput videoVertex(std::uint32_t vertexId, GpuBytes buffer0) {
  static constexpr float kPositions[4][2] = {{-1, 1}, {-1, -1}, {1, 1}, {1, -1}};
  static constexpr float kUvs[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  const VideoUniforms u = uniformsFrom(buffer0);
  const std::uint32_t i = vertexId & 3u;
  GpuVertexOutput out;
  out.position = {kPositions[i][0] * u.scaleX, kPositions[i][1] * u.scaleY, 0.0f, 1.0f};
  out.varyings[0] = kUvs[i][0];
  out.varyings[1] = kUvs[i][1];
  return out;
}

// Texture coordinates of pixel i of a span.
struct SpanCoordinates {
  const GpuFragmentSpan& span;
  float u(int i) const { return span.varyings[0] + span.varyingSteps[0] * float(i); }
  float v(int i) const { return span.varyings[1] + span.varyingSteps[1] * float(i); }
};

bool bound(const GpuFragmentSpan& span, int index) {
  return index < span.textureCount && span.textures[index].texels != nullptr;
}

void fillOpaqueBlack(const GpuFragmentSpan& span) {
  std::fill(span.out, span.out + span.count, GpuFloat4{0, 0, 0, 1});
}

// The rows a pixel samples (above, its own, below), found again only when v changes along the
// span; the quad drawn here is axis-aligned, so that is once per span. Every sample is the same
// bilinear sample at the same coordinates as sampling each one on its own.
struct RowSamplers {
  platform::GpuSampledRow above, centre, below;
  float v = 0;
  bool valid = false;

  void update(const GpuSampledTexture& texture, float y, float tsY, bool neighbours) {
    if (valid && y == v) return;
    centre = platform::gpuSampledRow(texture, y);
    if (neighbours) {
      above = platform::gpuSampledRow(texture, y - tsY);
      below = platform::gpuSampledRow(texture, y + tsY);
    }
    v = y;
    valid = true;
  }
};

// What the lanes of a span share when v does not change along it.
struct Nv12Rows {
  const GpuFragmentSpan& span;
  RowSamplers luma;
  platform::GpuSampledRow chroma;
  std::int64_t lumaWidth, chromaWidth;
  float yOffset, yScale, uvScale, peak, tsX;
  bool cas, is601;
};
struct BgraRows {
  const GpuFragmentSpan& span;
  RowSamplers rows;
  std::int64_t width;
  float peak, tsX;
  bool cas;
};

// Several pixels at a time with the compiler's vector types: four lanes on any processor, eight
// where an x86-64 processor has AVX2 (chosen at run time). The AVX2 code is compiled for that set
// by a function attribute on each of its functions, which GCC and clang both take, while the rest
// of the file stays baseline. No fused multiply-add is enabled, since it rounds differently from
// the separate operations of the one-pixel path.
namespace baseline {

#define CORVEL_LANES_TARGET
constexpr int kLanes = 4;
using Float = float __attribute__((vector_size(4 * kLanes)));
using Int = std::int32_t __attribute__((vector_size(4 * kLanes)));
[[gnu::always_inline]] inline Float sqrtOf(Float value) {
  return Float{std::sqrt(value[0]), std::sqrt(value[1]), std::sqrt(value[2]), std::sqrt(value[3])};
}
[[gnu::always_inline]] inline bool allOf(Int mask) { return mask[0] && mask[1] && mask[2] && mask[3]; }

#include "video_shader_lanes.inc"
#undef CORVEL_LANES_TARGET

// Texels read one lane at a time.
struct Reads {
  struct Window {};
  static Window window(const Taps&, std::int64_t, int, bool) { return {}; }
  [[gnu::always_inline]] static Float rowTexels(const std::uint8_t* row, const Taps& taps, const Window&,
                                                int step, int channel) {
    return rowLanes(row, taps, step, channel);
  }
  [[gnu::always_inline]] static void sampleRgb(const platform::GpuSampledRow& row, const Taps& taps,
                                               Float* rgb) {
    for (int channel = 0; channel < 3; ++channel) rgb[channel] = sampleLanes(row, taps, 2 - channel);
  }
  [[gnu::always_inline]] static void storeRgb(GpuFloat4* out, Float r, Float g, Float b) {
    for (int lane = 0; lane < kLanes; ++lane) out[lane] = {r[lane], g[lane], b[lane], 1.0f};
  }
};

}  // namespace baseline

#if CORVEL_VIDEO_AVX2
namespace avx2 {

#define CORVEL_LANES_TARGET [[gnu::target("avx2")]]
constexpr int kLanes = 8;
using Float = float __attribute__((vector_size(4 * kLanes)));
using Int = std::int32_t __attribute__((vector_size(4 * kLanes)));
[[gnu::always_inline]] CORVEL_LANES_TARGET inline Float sqrtOf(Float value) {
  return Float(_mm256_sqrt_ps(__m256(value)));
}
[[gnu::always_inline]] CORVEL_LANES_TARGET inline bool allOf(Int mask) {
  return _mm256_movemask_ps(__m256(mask)) == 0xff;
}

#include "video_shader_lanes.inc"

struct Reads {
  // Where the texels of a set of taps lie within 16 bytes of a row (as they do for one- and
  // two-byte texels unless the texture is scaled down), one load and a byte shuffle per row
  // fetch them all: `index[channel]` picks the first texels into bytes 0-7 and the second into
  // bytes 8-15.
  struct Window {
    bool shuffled = false;
    std::int64_t byteOffset = 0;
    __m128i index[2];
  };
  // Taps that are increasing along the lanes have their lowest in the first lane and their
  // highest in the last.
  [[gnu::always_inline]] CORVEL_LANES_TARGET static Window window(const Taps& taps, std::int64_t width,
                                                                  int step, bool increasing) {
    Window at;
    const int texels = 16 / step;
    if (width < texels) return at;
    const std::int32_t low = increasing ? taps.first[0] : lowest(taps.first),
                       high = increasing ? taps.second[kLanes - 1] : highest(taps.second);
    if (high - low >= texels) return at;
    const std::int32_t offset = std::int32_t(std::min<std::int64_t>(low, width - texels));
    const __m256i packed =
        _mm256_packs_epi32(__m256i((taps.first - offset) * step), __m256i((taps.second - offset) * step));
    const __m256i ordered = _mm256_permute4x64_epi64(packed, 0xd8);
    at.index[0] = _mm_packus_epi16(_mm256_castsi256_si128(ordered), _mm256_extracti128_si256(ordered, 1));
    at.index[1] = _mm_add_epi8(at.index[0], _mm_set1_epi8(1));
    at.byteOffset = std::int64_t(offset) * step;
    at.shuffled = true;
    return at;
  }
  [[gnu::always_inline]] CORVEL_LANES_TARGET static std::int32_t lowest(Int lanes) {
    __m256i m = __m256i(lanes);
    m = _mm256_min_epi32(m, _mm256_permute2x128_si256(m, m, 1));
    m = _mm256_min_epi32(m, _mm256_shuffle_epi32(m, 0x4e));
    return _mm256_cvtsi256_si32(_mm256_min_epi32(m, _mm256_shuffle_epi32(m, 0xb1)));
  }
  [[gnu::always_inline]] CORVEL_LANES_TARGET static std::int32_t highest(Int lanes) {
    __m256i m = __m256i(lanes);
    m = _mm256_max_epi32(m, _mm256_permute2x128_si256(m, m, 1));
    m = _mm256_max_epi32(m, _mm256_shuffle_epi32(m, 0x4e));
    return _mm256_cvtsi256_si32(_mm256_max_epi32(m, _mm256_shuffle_epi32(m, 0xb1)));
  }
  // The first and second texels of the taps in one row, as floats.
  [[gnu::always_inline]] CORVEL_LANES_TARGET static void pair(const std::uint8_t* row, const Window& at,
                                                              int channel, Float& first, Float& second) {
    const __m128i bytes = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at.byteOffset)), at.index[channel]);
    first = Float(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
    second = Float(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8))));
  }
  [[gnu::always_inline]] CORVEL_LANES_TARGET static Float rowTexels(const std::uint8_t* row, const Taps& taps,
                                                                    const Window& at, int step, int channel) {
    if (!at.shuffled) return rowLanes(row, taps, step, channel);
    Float a, b;
    pair(row, at, channel, a, b);
    return alongRow(a, b, taps.weight);
  }
  // Four-byte texels are gathered whole, each read within its own texel.
  [[gnu::always_inline]] CORVEL_LANES_TARGET static void sampleRgb(const platform::GpuSampledRow& row,
                                                                   const Taps& taps, Float* rgb) {
    if (row.bytesPerTexel != 4) {
      for (int channel = 0; channel < 3; ++channel) rgb[channel] = sampleLanes(row, taps, 2 - channel);
      return;
    }
    const Int a = gather(row.row0, taps.first), b = gather(row.row0, taps.second);
    const Int c = gather(row.row1, taps.first), d = gather(row.row1, taps.second);
    for (int channel = 0; channel < 3; ++channel) {
      const int memory = 2 - channel;  // red, green, blue from a texel stored blue, green, red
      rgb[channel] = bilinear(channelOf(a, memory), channelOf(b, memory), channelOf(c, memory),
                              channelOf(d, memory), taps.weight, row.weight);
    }
  }
  [[gnu::always_inline]] CORVEL_LANES_TARGET static Int gather(const std::uint8_t* texels, Int index) {
    return Int(_mm256_i32gather_epi32(reinterpret_cast<const int*>(texels), __m256i(index * 4), 1));
  }
  [[gnu::always_inline]] CORVEL_LANES_TARGET static Float channelOf(Int texels, int channel) {
    return __builtin_convertvector((texels >> (8 * channel)) & 0xff, Float);
  }
  [[gnu::always_inline]] CORVEL_LANES_TARGET static void storeRgb(GpuFloat4* out, Float r, Float g, Float b) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 rgLow = _mm256_unpacklo_ps(__m256(r), __m256(g)),
                 rgHigh = _mm256_unpackhi_ps(__m256(r), __m256(g));
    const __m256 bLow = _mm256_unpacklo_ps(__m256(b), one), bHigh = _mm256_unpackhi_ps(__m256(b), one);
    const __m256 p04 = _mm256_shuffle_ps(rgLow, bLow, 0x44), p15 = _mm256_shuffle_ps(rgLow, bLow, 0xee);
    const __m256 p26 = _mm256_shuffle_ps(rgHigh, bHigh, 0x44), p37 = _mm256_shuffle_ps(rgHigh, bHigh, 0xee);
    float* to = &out->x;
    _mm256_storeu_ps(to, _mm256_permute2f128_ps(p04, p15, 0x20));
    _mm256_storeu_ps(to + 8, _mm256_permute2f128_ps(p26, p37, 0x20));
    _mm256_storeu_ps(to + 16, _mm256_permute2f128_ps(p04, p15, 0x31));
    _mm256_storeu_ps(to + 24, _mm256_permute2f128_ps(p26, p37, 0x31));
  }
  [[gnu::always_inline]] CORVEL_LANES_TARGET static __m256i code(Float channel) {
    const __m256 clamped =
        _mm256_min_ps(_mm256_max_ps(__m256(channel), _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
    return _mm256_cvttps_epi32(
        _mm256_add_ps(_mm256_mul_ps(clamped, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
  }
  // Lanes of red, green and blue as opaque BGRA8 texels: the same operations per channel as
  // gpuStoreBgra8, eight lanes wide.
  [[gnu::always_inline]] CORVEL_LANES_TARGET static void storeTexels(std::uint8_t* out, Float r, Float g,
                                                                     Float b) {
    const __m256i opaque = _mm256_set1_epi32(std::int32_t(0xff000000u));
    const __m256i texels = _mm256_or_si256(_mm256_or_si256(code(b), _mm256_slli_epi32(code(g), 8)),
                                           _mm256_or_si256(_mm256_slli_epi32(code(r), 16), opaque));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), texels);
  }
};

// The NV12 texel form's common case eight pixels at a time: 16 bytes of a row are loaded into both
// halves of a register, and a byte shuffle picks each lane's texel into the lane's low byte,
// zeroing the three above it.
namespace chain {

#define CORVEL_CHAIN_TARGET CORVEL_LANES_TARGET
#define CORVEL_CHAIN_INLINE CORVEL_LANES_TARGET [[gnu::always_inline]] inline
constexpr int kLoad = 16;
using F = __m256;
using I = __m256i;
using Load = __m256i;
using Pick = __m256i;

CORVEL_CHAIN_INLINE F splat(float value) { return _mm256_set1_ps(value); }
CORVEL_CHAIN_INLINE I splatInt(std::int32_t value) { return _mm256_set1_epi32(value); }
CORVEL_CHAIN_INLINE F minOf(F a, F b) { return _mm256_min_ps(b, a); }
CORVEL_CHAIN_INLINE F maxOf(F a, F b) { return _mm256_max_ps(b, a); }
CORVEL_CHAIN_INLINE F sqrtOf(F value) { return _mm256_sqrt_ps(value); }
CORVEL_CHAIN_INLINE F roundDown(F value) {
  return _mm256_round_ps(value, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}
CORVEL_CHAIN_INLINE I truncated(F value) { return _mm256_cvttps_epi32(value); }
CORVEL_CHAIN_INLINE I minInt(I a, I b) { return _mm256_min_epi32(a, b); }
CORVEL_CHAIN_INLINE I maxInt(I a, I b) { return _mm256_max_epi32(a, b); }
CORVEL_CHAIN_INLINE I addInt(I a, I b) { return _mm256_add_epi32(a, b); }
CORVEL_CHAIN_INLINE I subInt(I a, I b) { return _mm256_sub_epi32(a, b); }
CORVEL_CHAIN_INLINE F lanesFrom(int i) {
  return _mm256_cvtepi32_ps(
      _mm256_add_epi32(_mm256_set1_epi32(i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}
CORVEL_CHAIN_INLINE std::int32_t firstLane(I value) { return _mm256_cvtsi256_si32(value); }
CORVEL_CHAIN_INLINE std::int32_t lastLane(I value) { return _mm256_extract_epi32(value, 7); }
CORVEL_CHAIN_INLINE Load load(const std::uint8_t* at) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}
// Indices below 16 in the low byte; the bytes above with their top bit set, which zeroes them.
CORVEL_CHAIN_INLINE Pick pickOf(I index) {
  return _mm256_or_si256(index, _mm256_set1_epi32(std::int32_t(0x80808000u)));
}
CORVEL_CHAIN_INLINE F texelsOf(Load loaded, Pick pick) {
  return _mm256_cvtepi32_ps(_mm256_shuffle_epi8(loaded, pick));
}
CORVEL_CHAIN_INLINE __m256i unitCode(F channel) {
  return _mm256_cvttps_epi32(
      _mm256_add_ps(_mm256_mul_ps(channel, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
}
CORVEL_CHAIN_INLINE void storeUnitTexels(std::uint8_t* out, F r, F g, F b) {
  const __m256i texels = _mm256_or_si256(
      _mm256_or_si256(unitCode(b), _mm256_slli_epi32(unitCode(g), 8)),
      _mm256_or_si256(_mm256_slli_epi32(unitCode(r), 16), _mm256_set1_epi32(std::int32_t(0xff000000u))));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), texels);
}

#include "video_shader_chain.inc"
#undef CORVEL_CHAIN_INLINE
#undef CORVEL_CHAIN_TARGET

}  // namespace chain

template <class Out>
CORVEL_LANES_TARGET int nv12(const Nv12Rows& s, Out&& out) {
  return nv12Lanes<Reads>(s, out);
}
// The texel form from pixel `from` on: the common case first, the rest of the span as any other.
template <class Out>
CORVEL_LANES_TARGET int nv12Texels(const Nv12Rows& s, Out&& out, std::uint8_t* texels, int from) {
  return nv12Lanes<Reads>(
      s, out, s.cas ? chain::nv12Chain<true>(s, texels, from) : chain::nv12Chain<false>(s, texels, from));
}
template <class Out>
CORVEL_LANES_TARGET int bgra(const BgraRows& s, Out&& out) {
  return bgraLanes<Reads>(s, out);
}

#undef CORVEL_LANES_TARGET
}  // namespace avx2

// The same common case sixteen pixels at a time where the processor has AVX-512 with its byte
// permutes: a row is loaded 64 bytes at a time and the taps' texels picked from the load by one
// permute. GCC would fuse multiplies and adds with the FMA instructions that come with AVX-512 (and
// clang does so too), so contraction is off here.
// GCC 12 takes the intrinsics' deliberately undefined inputs for uninitialized variables.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace avx512 {

#if defined(__clang__)
#pragma clang fp contract(off)
#define CORVEL_CHAIN_TARGET [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi")]]
#else
#define CORVEL_CHAIN_TARGET \
  [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi"), gnu::optimize("fp-contract=off")]]
#endif
#define CORVEL_CHAIN_INLINE CORVEL_CHAIN_TARGET [[gnu::always_inline]] inline
constexpr int kLanes = 16;
constexpr int kLoad = 64;
using F = __m512;
using I = __m512i;
using Load = __m512i;
using Pick = __m512i;

CORVEL_CHAIN_INLINE F splat(float value) { return _mm512_set1_ps(value); }
CORVEL_CHAIN_INLINE I splatInt(std::int32_t value) { return _mm512_set1_epi32(value); }
CORVEL_CHAIN_INLINE F minOf(F a, F b) { return _mm512_min_ps(b, a); }
CORVEL_CHAIN_INLINE F maxOf(F a, F b) { return _mm512_max_ps(b, a); }
CORVEL_CHAIN_INLINE F sqrtOf(F value) { return _mm512_sqrt_ps(value); }
CORVEL_CHAIN_INLINE F roundDown(F value) {
  return _mm512_roundscale_ps(value, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}
CORVEL_CHAIN_INLINE I truncated(F value) { return _mm512_cvttps_epi32(value); }
CORVEL_CHAIN_INLINE I minInt(I a, I b) { return _mm512_min_epi32(a, b); }
CORVEL_CHAIN_INLINE I maxInt(I a, I b) { return _mm512_max_epi32(a, b); }
CORVEL_CHAIN_INLINE I addInt(I a, I b) { return _mm512_add_epi32(a, b); }
CORVEL_CHAIN_INLINE I subInt(I a, I b) { return _mm512_sub_epi32(a, b); }
CORVEL_CHAIN_INLINE F lanesFrom(int i) {
  return _mm512_cvtepi32_ps(_mm512_add_epi32(
      _mm512_set1_epi32(i), _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
}
CORVEL_CHAIN_INLINE std::int32_t firstLane(I value) {
  return _mm_cvtsi128_si32(_mm512_castsi512_si128(value));
}
CORVEL_CHAIN_INLINE std::int32_t lastLane(I value) {
  return _mm_extract_epi32(_mm512_extracti32x4_epi32(value, 3), 3);
}
CORVEL_CHAIN_INLINE Load load(const std::uint8_t* at) { return _mm512_loadu_si512(at); }
// The byte permute picks the byte at each lane's index (the low six bits of its low byte) into the
// lane's low byte and zeroes the three above it.
CORVEL_CHAIN_INLINE Pick pickOf(I index) { return index; }
CORVEL_CHAIN_INLINE F texelsOf(Load loaded, Pick pick) {
  return _mm512_cvtepi32_ps(_mm512_maskz_permutexvar_epi8(0x1111111111111111ull, pick, loaded));
}
// avx2::chain::storeUnitTexels sixteen lanes wide.
CORVEL_CHAIN_INLINE __m512i unitCode(F channel) {
  return _mm512_cvttps_epi32(
      _mm512_add_ps(_mm512_mul_ps(channel, _mm512_set1_ps(255.0f)), _mm512_set1_ps(0.5f)));
}
CORVEL_CHAIN_INLINE void storeUnitTexels(std::uint8_t* out, F r, F g, F b) {
  const __m512i texels = _mm512_ternarylogic_epi32(unitCode(b), _mm512_slli_epi32(unitCode(g), 8),
                                                   _mm512_slli_epi32(unitCode(r), 16), 0xfe);
  _mm512_storeu_si512(out, _mm512_or_si512(texels, _mm512_set1_epi32(std::int32_t(0xff000000u))));
}

#include "video_shader_chain.inc"
#undef CORVEL_CHAIN_INLINE
#undef CORVEL_CHAIN_TARGET

}  // namespace avx512
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

std::atomic<VideoShaderLanes> chosenLanes{VideoShaderLanes::widest};

bool hasAvx2() {
#if CORVEL_VIDEO_AVX2
  static const bool has = __builtin_cpu_supports("avx2");
  const VideoShaderLanes lanes = chosenLanes.load(std::memory_order_relaxed);
  return has && (lanes == VideoShaderLanes::widest || lanes == VideoShaderLanes::eight);
#else
  return false;
#endif
}

bool hasAvx512() {
#if CORVEL_VIDEO_AVX2
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
  return has && chosenLanes.load(std::memory_order_relaxed) == VideoShaderLanes::widest;
#else
  return false;
#endif
}

// The video frame's pixels of a span: as colours in span.out, or, where texels is set, as BGRA8
// texels there. The texel form needs AVX2 and a span along which v does not change (the frame's
// quad is axis-aligned, so every span); false when it cannot draw the span.
template <class Rows, class Pixel>
bool drawLanes(const Rows& s, Pixel& pixel, std::uint8_t* texels) {
  const GpuFragmentSpan& span = s.span;
  int i = 0;
  if (texels) {
#if CORVEL_VIDEO_AVX2
    if (!hasAvx2() || span.varyingSteps[1] != 0.0f || span.count <= 0) return false;
    avx2::TexelOut<avx2::Reads, Pixel> out{span, pixel, texels};
    if constexpr (std::is_same_v<Rows, Nv12Rows>) {
      const int from = !hasAvx512() ? 0
                       : s.cas      ? avx512::nv12Chain<true>(s, texels, 0)
                                    : avx512::nv12Chain<false>(s, texels, 0);
      i = avx2::nv12Texels(s, out, texels, from);
    } else {
      i = avx2::bgra(s, out);
    }
    for (int k = i; k < span.count; ++k) pixel(k);
    platform::gpuStoreBgra8(span.out + i, span.count - i, texels + 4 * i);
    return true;
#else
    return false;
#endif
  }
  // Several at a time where v is the same along the span (always, for the axis-aligned quad).
  if (span.varyingSteps[1] == 0.0f && span.count > 0 &&
      chosenLanes.load(std::memory_order_relaxed) != VideoShaderLanes::one) {
#if CORVEL_VIDEO_AVX2
    if (hasAvx2()) {
      avx2::ColourOut<avx2::Reads, Pixel> out{span, pixel};
      if constexpr (std::is_same_v<Rows, Nv12Rows>) {
        i = avx2::nv12(s, out);
      } else {
        i = avx2::bgra(s, out);
      }
    }
#endif
    if (!hasAvx2()) {
      baseline::ColourOut<baseline::Reads, Pixel> out{span, pixel};
      if constexpr (std::is_same_v<Rows, Nv12Rows>) {
        i = baseline::nv12Lanes<baseline::Reads>(s, out);
      } else {
        i = baseline::bgraLanes<baseline::Reads>(s, out);
      }
    }
  }
  for (; i < span.count; ++i) pixel(i);
  return true;
}

bool drawNv12(const GpuFragmentSpan& span, std::uint8_t* texels) {
  if (!bound(span, 0) || !bound(span, 1)) {
    if (texels) return false;
    fillOpaqueBlack(span);
    return true;
  }
  const VideoUniforms u = uniformsFrom(span.buffer0);
  const GpuSampledTexture& yTex = span.textures[0];
  const GpuSampledTexture& uvTex = span.textures[1];
  const bool isFull = (u.colorFlags & kFullRange) != 0;
  Nv12Rows s{span,
             {},
             {},
             yTex.width,
             uvTex.width,
             isFull ? 0.0f : 16.0f / 255.0f,
             isFull ? 1.0f : 255.0f / 219.0f,
             isFull ? 1.0f : 255.0f / 224.0f,
             casPeak(u.sharpness),
             u.invWidth,
             sharpens(u),
             (u.colorFlags & kBt601) != 0};
  const float tsY = u.invHeight;
  const auto luma = [&](const platform::GpuSampledRow& row, const platform::GpuLinearTap& tx) {
    return saturate((platform::gpuSampleRow(row, tx, 0) - s.yOffset) * s.yScale);
  };

  RowSamplers chromaRows;
  const SpanCoordinates at{span};
  const auto pixel = [&](int i) {
    const float x = at.u(i), y = at.v(i);
    s.luma.update(yTex, y, tsY, s.cas);
    chromaRows.update(uvTex, y, tsY, false);
    const platform::GpuLinearTap tx = platform::gpuLinearTap(x, yTex.width);
    float yc = luma(s.luma.centre, tx);
    if (s.cas) {
      yc = baseline::sharpenedLuma(
          luma(s.luma.above, tx), luma(s.luma.centre, platform::gpuLinearTap(x - s.tsX, yTex.width)), yc,
          luma(s.luma.centre, platform::gpuLinearTap(x + s.tsX, yTex.width)), luma(s.luma.below, tx), s.peak);
    }
    const platform::GpuLinearTap tuv = platform::gpuLinearTap(x, uvTex.width);
    const float cb = (platform::gpuSampleRow(chromaRows.centre, tuv, 0) - 128.0f / 255.0f) * s.uvScale;
    const float cr = (platform::gpuSampleRow(chromaRows.centre, tuv, 1) - 128.0f / 255.0f) * s.uvScale;
    float r, g, b;
    baseline::rgbFromYuv(yc, cb, cr, s.is601, r, g, b);
    span.out[i] = {r, g, b, 1.0f};
  };

  if (span.count > 0) {
    s.luma.update(yTex, at.v(0), tsY, s.cas);
    chromaRows.update(uvTex, at.v(0), tsY, false);
    s.chroma = chromaRows.centre;
  }
  return drawLanes(s, pixel, texels);
}

bool drawBgra(const GpuFragmentSpan& span, std::uint8_t* texels) {
  if (!bound(span, 0)) {
    if (texels) return false;
    fillOpaqueBlack(span);
    return true;
  }
  const VideoUniforms u = uniformsFrom(span.buffer0);
  const GpuSampledTexture& tex = span.textures[0];
  BgraRows s{span, {}, tex.width, casPeak(u.sharpness), u.invWidth, sharpens(u)};
  const float tsY = u.invHeight;
  const SpanCoordinates at{span};
  const auto sampleRgb = [](const platform::GpuSampledRow& row, const platform::GpuLinearTap& tx,
                            float* rgb) {
    for (int channel = 0; channel < 3; ++channel) rgb[channel] = platform::gpuSampleRow(row, tx, 2 - channel);
  };
  const auto pixel = [&](int i) {
    const float x = at.u(i);
    s.rows.update(tex, at.v(i), tsY, s.cas);
    const platform::GpuLinearTap tx = platform::gpuLinearTap(x, tex.width);
    float c[3];
    sampleRgb(s.rows.centre, tx, c);
    if (!s.cas) {
      span.out[i] = {c[0], c[1], c[2], 1.0f};
      return;
    }
    float a[3], b[3], d[3], e[3];
    sampleRgb(s.rows.above, tx, a);
    sampleRgb(s.rows.centre, platform::gpuLinearTap(x - s.tsX, tex.width), b);
    sampleRgb(s.rows.centre, platform::gpuLinearTap(x + s.tsX, tex.width), d);
    sampleRgb(s.rows.below, tx, e);
    float rgb[3];
    for (int k = 0; k < 3; ++k) rgb[k] = baseline::casChannel(a[k], b[k], c[k], d[k], e[k], s.peak);
    span.out[i] = {rgb[0], rgb[1], rgb[2], 1.0f};
  };

  if (span.count > 0) s.rows.update(tex, at.v(0), tsY, s.cas);
  return drawLanes(s, pixel, texels);
}

void videoFragmentNv12(const GpuFragmentSpan& span) { drawNv12(span, nullptr); }
bool videoFragmentNv12Texels(const GpuFragmentSpan& span, std::uint8_t* texels) {
  return drawNv12(span, texels);
}
void videoFragmentBgra(const GpuFragmentSpan& span) { drawBgra(span, nullptr); }
bool videoFragmentBgraTexels(const GpuFragmentSpan& span, std::uint8_t* texels) {
  return drawBgra(span, texels);
}

}  // namespace

void setVideoShaderLanes(VideoShaderLanes lanes) { chosenLanes.store(lanes, std::memory_order_relaxed); }

const platform::GpuProgramSource& videoShaderProgram() {
  static const platform::GpuProgramSource program{
      kVideoShaderSourceText,
      {{kVideoVertexFunction, videoVertex, nullptr, nullptr},
       {kVideoFragmentNv12Function, nullptr, videoFragmentNv12, videoFragmentNv12Texels},
       {kVideoFragmentBgraFunction, nullptr, videoFragmentBgra, videoFragmentBgraTexels}},
      videoShaderGlslFunctions()};
  return program;
}

}  // namespace player
