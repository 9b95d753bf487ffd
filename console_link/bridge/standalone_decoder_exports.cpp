// The standalone decoder exports: a synchronous decoder the host feeds one Annex-B access unit
// at a time and reads back as BGRA.
#include <memory>

#include "console_link/bridge/boundary_guard.h"
#include "console_link/bridge/core_start.h"
#include "console_link/bridge/frame_readback.h"
#include "console_link/bridge/st_decoder.h"
#include "console_link/include/console_link.h"

namespace {

// The C interface's handle type is only a label for the pointer; the object behind it is a
// bridge::StDecoder.
bridge::StDecoder* toDecoder(StDecoder* handle) { return reinterpret_cast<bridge::StDecoder*>(handle); }

}  // namespace

extern "C" {

// Accepts codec 0 or 1 and gives null for larger values. The decoder stays in its default
// synchronous mode, and the caller owns the handle until it passes it to h29.
StDecoder* h26(uint32_t codec) {
  return bridge::guardBoundary(nullptr, [&]() -> StDecoder* {
    bridge::initCoreOnce();
    if (codec >= 2) return nullptr;
    auto decoder = std::make_unique<bridge::StDecoder>();
    decoder->setCodec(codec);
    return reinterpret_cast<StDecoder*>(decoder.release());
  });
}

// Returns the decoder's own result, so 0 or more is a picture count. No arrival time is known
// here, hence the 0.
int32_t h27(StDecoder* decoder, const uint8_t* accessUnit, int32_t length) {
  return bridge::guardBoundary(bridge::StDecoder::kInvalidArgument, [&] {
    if (!decoder || !accessUnit || length < 1) return bridge::StDecoder::kInvalidArgument;
    return toDecoder(decoder)->decode(accessUnit, length, nullptr, 0);
  });
}

// A null handle has its own result code, distinct from having no picture yet.
int32_t h28(StDecoder* decoder, uint8_t* destination, int32_t rowBytes, int32_t* outWidth,
            int32_t* outHeight) {
  return bridge::guardBoundary(bridge::kReadbackNullHandle, [&] {
    if (!decoder) return bridge::kReadbackNullHandle;
    return toDecoder(decoder)->copyLatestPicture(destination, rowBytes, outWidth, outHeight);
  });
}

// A null handle does nothing, as deleting null has no effect.
void h29(StDecoder* decoder) {
  bridge::guardBoundary([&] { delete toDecoder(decoder); });
}

}  // extern "C"
