// The streaming session exports: start (h06), login PIN (h07), key frame (h08), status (h09),
// render target (h10, h11, h12, h33), frame read-back (h13, h32), audio (h14), controller
// (h15), standby (h16) and stop (h17).
#include "console_link/bridge/boundary_guard.h"
#include "console_link/bridge/frame_readback.h"
#include "console_link/bridge/stream_session.h"
#include "console_link/include/console_link.h"

namespace {

// Undoes the cast made in h06. Nothing is checked here, so the handle must come from h06 and must
// not yet have gone to h17. Null stays null.
bridge::StreamSession* toSession(StreamSession* handle) {
  return reinterpret_cast<bridge::StreamSession*>(handle);
}

}  // namespace

extern "C" {

// A null config is passed on as it is, because start answers that case with null itself. The
// caller owns the returned handle and gives it up through h17.
StreamSession* h06(const StreamSessionConfig* config) {
  return bridge::guardBoundary(
      nullptr, [&] { return reinterpret_cast<StreamSession*>(bridge::StreamSession::start(config)); });
}

int32_t h07(StreamSession* session, const char* loginPin) {
  return bridge::guardBoundary(-1, [&] {
    // Both pointers are tested before use, but the text is not: an empty PIN still reaches
    // setLoginPin.
    if (!session || !loginPin) return -1;
    return toSession(session)->setLoginPin(loginPin);
  });
}

int32_t h08(StreamSession* session) {
  return bridge::guardBoundary(-1, [&] { return session ? toSession(session)->requestKeyFrame() : -1; });
}

int32_t h09(StreamSession* session, StreamSessionStatus* status) {
  return bridge::guardBoundary(-1, [&] {
    if (!session || !status) return -1;
    // The status is filled through a reference, which is why null has to be turned away first. The
    // 0 below means both pointers were present and says nothing about the state of the stream.
    toSession(session)->fillStatus(*status);
    return 0;
  });
}

int32_t h10(StreamSession* session, uint64_t renderTarget) {
  // Only the session is tested here. A renderTarget of 0 goes through to registerRenderTarget,
  // whose result is returned unchanged.
  return bridge::guardBoundary(
      -1, [&] { return session ? toSession(session)->registerRenderTarget(renderTarget) : -1; });
}

int32_t h11(StreamSession* session, int32_t width, int32_t height) {
  return bridge::guardBoundary(
      -1, [&] { return session ? toSession(session)->setRenderTargetSize(width, height) : -1; });
}

void h12(StreamSession* session) {
  bridge::guardBoundary([&] {
    // There is no result to carry an error, so a null session is silently ignored.
    if (session) toSession(session)->clearRenderTarget();
  });
}

int32_t h13(StreamSession* session, uint64_t afterSequence, uint8_t* destination, size_t destinationSize,
            int32_t* outWidth, int32_t* outHeight, int32_t* inOutRowBytes, uint64_t* outSequence) {
  return bridge::guardBoundary(bridge::kReadbackNullHandle, [&] {
    // A null session and a missing decoder give different codes, so the host can tell a bad handle
    // from having nothing to read.
    if (!session) return bridge::kReadbackNullHandle;
    const bridge::StDecoder* decoder = toSession(session)->decoder();
    if (!decoder) return bridge::kReadbackNothing;
    // The destination and the out pointers are forwarded without a check. inOutRowBytes is also an
    // input here, unlike outRowBytes in h32.
    return decoder->copyLatestFrame(afterSequence, destination, destinationSize, outWidth, outHeight,
                                    inOutRowBytes, outSequence);
  });
}

int32_t h14(StreamSession* session, int16_t* destination, int32_t capacityFrames) {
  return bridge::guardBoundary(-1, [&] {
    // Zero and negative capacities stop here, so pullAudio is given room for at least one frame.
    if (!session || !destination || capacityFrames < 1) return -1;
    return toSession(session)->pullAudio(destination, capacityFrames);
  });
}

int32_t h15(StreamSession* session, const PadInput* pad) {
  return bridge::guardBoundary(-1, [&] {
    if (!session || !pad) return -1;
    return toSession(session)->setPad(*pad);
  });
}

int32_t h16(StreamSession* session) {
  return bridge::guardBoundary(-1, [&] {
    if (!session) return -1;
    // standby returns nothing, so the 0 below reports a non-null handle and not that the console
    // obeyed. The session object still exists afterwards and needs h17.
    toSession(session)->standby();
    return 0;
  });
}

void h17(StreamSession* session) {
  // Deleting null does nothing, so no test is needed. The destructor joins the threads still
  // running, so this call can block until they finish.
  bridge::guardBoundary([&] { delete toSession(session); });
}

int32_t h32(StreamSession* session, uint64_t afterSequence, int32_t x, int32_t y, int32_t width,
            int32_t height, uint8_t* destination, size_t destinationSize, int32_t* outFrameWidth,
            int32_t* outFrameHeight, int32_t* outRowBytes, uint64_t* outSequence) {
  return bridge::guardBoundary(bridge::kReadbackNullHandle, [&] {
    if (!session) return bridge::kReadbackNullHandle;
    const bridge::StDecoder* decoder = toSession(session)->decoder();
    if (!decoder) return bridge::kReadbackNothing;
    // The rectangle is passed on as given, so negative or oversized values are not filtered at
    // this level.
    return decoder->copyLatestFrameRect(afterSequence, x, y, width, height, destination, destinationSize,
                                        outFrameWidth, outFrameHeight, outRowBytes, outSequence);
  });
}

int32_t h33(StreamSession* session, uint64_t* outHandle, int32_t* outActive, char* text, size_t size) {
  return bridge::guardBoundary(-1, [&] {
    if (!session) return -1;
    toSession(session)->describeRenderTarget(outHandle, outActive, text, size);
    return 0;
  });
}

}  // extern "C"
