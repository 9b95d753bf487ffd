// The standalone decoder exports: a synchronous decoder the host feeds one Annex-B access unit
// at a time and reads back as BGRA.
#include "console_link/bridge/core_start.h"
#include "console_link/bridge/frame_readback.h"
#include "console_link/bridge/st_decoder.h"
#include "console_link/include/console_link.h"

#include <new>

namespace {

bridge::StDecoder* toDecoder(StDecoder* handle) { return reinterpret_cast<bridge::StDecoder*>(handle); }

}  // namespace

extern "C" {

StDecoder* h26(uint32_t codec) {
  bridge::initCoreOnce();
  if (codec >= 2) return nullptr;
  try {
    auto* decoder = new bridge::StDecoder();
    decoder->setCodec(codec);
    return reinterpret_cast<StDecoder*>(decoder);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int32_t h27(StDecoder* decoder, const uint8_t* accessUnit, int32_t length) {
  if (!decoder || !accessUnit || length < 1) return bridge::StDecoder::kInvalidArgument;
  return toDecoder(decoder)->decode(accessUnit, length, nullptr, 0);
}

int32_t h28(StDecoder* decoder, uint8_t* destination, int32_t rowBytes, int32_t* outWidth,
            int32_t* outHeight) {
  if (!decoder) return bridge::kReadbackNullHandle;
  return toDecoder(decoder)->copyLatestPicture(destination, rowBytes, outWidth, outHeight);
}

void h29(StDecoder* decoder) { delete toDecoder(decoder); }

}  // extern "C"
