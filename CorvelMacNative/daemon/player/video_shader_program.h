#pragma once
// The GPU program that draws a video frame in the player: a vertex function that places a quad
// scaled to the frame's aspect ratio and two fragment functions, one converting NV12 (BT.601 or
// BT.709, video or full range) and one for BGRA, each with optional contrast-adaptive
// sharpening. The shading-language text is what a GPU compiles; the C++ functions beside it do
// the same math in single precision for a device that runs on the CPU, and the GLSL functions
// for an OpenGL device.

#include <cstdint>
#include <vector>

#include "CorvelMacNative/platform/api/gpu/gpu_program.h"

namespace player {

// Passed inline to both stages at buffer index 0.
struct VideoUniforms {
  float scaleX = 1;  // horizontal scale of the quad (1 or less)
  float scaleY = 1;  // vertical scale of the quad (1 or less)
  float invWidth = 0;
  float invHeight = 0;
  float sharpness = 0;  // 0.0, 0.55 or 0.95
  std::uint32_t enableCas = 0;
  std::uint32_t colorFlags = 0;  // bit 0 full range, bit 1 BT.601 (else BT.709)
  std::uint32_t pad0 = 0;
};
static_assert(sizeof(VideoUniforms) == 32);

inline constexpr char kVideoVertexFunction[] = "corvelVideoVertex";
inline constexpr char kVideoFragmentNv12Function[] = "corvelVideoFragmentNv12";
inline constexpr char kVideoFragmentBgraFunction[] = "corvelVideoFragmentBgra";

// The program's shading-language text.
extern const char* const kVideoShaderSourceText;

// Its three functions in GLSL, for an OpenGL device.
const std::vector<platform::GpuGlslFunction>& videoShaderGlslFunctions();

// The text with the C++ bodies of its three functions and their GLSL. The fragment functions also
// have a texel form, which draws spans straight into a BGRA8 target where the processor has AVX2.
const platform::GpuProgramSource& videoShaderProgram();

// How the C++ fragment functions draw their pixels: several at a time with the widest vectors the
// processor has (the default), at most eight at a time (AVX2), four at a time with the vectors
// every processor has, or one at a time. Every choice draws the same pixels; tests compare them.
enum class VideoShaderLanes { widest, eight, four, one };
void setVideoShaderLanes(VideoShaderLanes lanes);

}  // namespace player
