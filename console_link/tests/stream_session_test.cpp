// A streaming session's own behaviour, driven through its callbacks and exports without a
// console: settings after defaults, the render-target exports, the video path from the core's
// callback to the region, the audio ring behind h14, the controller export before a start, and
// the status texts the core's events and log lines make.
#include "console_link/bridge/stream_session.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console_link/bridge/core_start.h"
#include "console_link/core/base/error_code.h"
#include "console_link/core/base/quit_reason.h"
#include "console_link/platform/pixel_buffer.h"
#include "console_link/platform/testing/fake_decoder_backend.h"
#include "console_link/tests/eventually.h"
#include "testing/console_sim/loopback_address.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using bridge::StreamSession;
using test_support::eventually;
using namespace std::chrono_literals;
using namespace video_region_test;

// Most tests build a StreamSession directly around a fake decoder backend, so no network or start
// is needed, then push pictures, audio, events or log lines into its static callbacks with the
// session as the user pointer. They read the effect back through the h-numbered exports, the
// shared video region or the session's own accessors. The decode thread runs just where a test
// starts it; elsewhere the queue fills and nothing empties it. The last two tests go through h06
// and h17 instead, so that a real start and stop take place against a loopback address.
const uint8_t kRegistKey[16] = {0x11, 0x22, 0x33, 0x44};

// Fields not set here stay zero, which leaves width, height, fps and bit rate to the session's own
// defaults. The default arguments describe a normal HEVC session on a PS5; a test changes just the
// argument or field it is about.
StreamSessionConfig config(int32_t silent = 0, int32_t codec = 1, int32_t isPs5 = 1) {
  StreamSessionConfig c{};
  c.host = "127.0.0.1";
  std::memcpy(c.registKey, kRegistKey, sizeof kRegistKey);
  c.codec = codec;
  c.silent = silent;
  c.isPs5 = isPs5;
  return c;
}

::StreamSession* handle(StreamSession& session) { return reinterpret_cast<::StreamSession*>(&session); }

// The struct is not initialised, so its contents mean something only when h09 returned 0. EXPECT
// rather than ASSERT is needed because the helper returns a value: a failed call is reported and
// the test carries on.
StreamSessionStatus status(StreamSession& session) {
  StreamSessionStatus s;
  EXPECT_EQ(h09(handle(session), &s), 0);
  return s;
}

// HEVC units: a codec header and a picture.
const std::vector<uint8_t> kHeader = {0,    0,    0,    1, 0x40, 0x01, 0x0C, 0,    0,    0,   1,
                                      0x42, 0x01, 0x01, 0, 0,    0,    1,    0x44, 0x01, 0xC1};
const std::vector<uint8_t> kPicture = {0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x10, 0x20};

// Passes the unit in the way the core does, with the session as the user pointer. The result is
// the callback's answer to the core: false means the unit was refused.
bool sample(StreamSession& session, const std::vector<uint8_t>& unit, int32_t lost = 0) {
  return StreamSession::onVideoSample(unit.data(), unit.size(), lost, false, &session);
}

// Makes a grey NV12 picture whose luma byte can be recognised after publishing. The fills use the
// plane's row stride instead of the width, so any row padding is written too.
linkplatform::PixelBufferRef nv12(size_t width, size_t height, uint8_t luma) {
  linkplatform::PixelBufferRef picture =
      linkplatform::PixelBuffer::create(width, height, linkplatform::kPixelFormat420v);
  std::memset(picture->baseAddressOfPlane(0), luma, picture->bytesPerRowOfPlane(0) * height);
  // 128 is the neutral chroma value, so the luma alone decides how the picture looks.
  std::memset(picture->baseAddressOfPlane(1), 128,
              picture->bytesPerRowOfPlane(1) * picture->heightOfPlane(1));
  return picture;
}

// Each numeric setting is replaced on its own when it is zero or negative. Width -1, height 540,
// fps 30 and bit rate -9 therefore give 1920x540 at 30 fps and 20000 kbps: the two valid values
// survive beside the two defaults.
TEST(StreamSessionSettings, ProfileDefaultsAndCodecChoice) {
  struct Case {
    const char* name;
    int32_t width, height, fps, bitrate, silent, codec, isPs5;
    uint32_t wantWidth, wantHeight, wantFps, wantBitrate;
    bool ps5;
    core::Codec wantCodec;
    uint32_t streamFlags;
  };
  // Silent sessions have lower defaults, 30 fps and 12000 kbps against 60 and 20000, and set
  // stream flag 1. Codec 2 overrides a missing PS5 flag, codec 0 leaves the flag to decide, and an
  // unlisted codec such as 7 falls back to HEVC.
  const Case cases[] = {
      {"zeros, normal", 0, 0, 0, 0, 0, 1, 1, 1920, 1080, 60, 20000, true, core::Codec::H265, 0},
      {"zeros, silent", 0, 0, 0, 0, 1, 1, 1, 1920, 1080, 30, 12000, true, core::Codec::H265, 1},
      {"a negative fps alone", 1280, 720, -5, 8000, 0, 1, 1, 1280, 720, 60, 8000, true, core::Codec::H265, 0},
      {"negative width and bit rate", -1, 540, 30, -9, 0, 1, 1, 1920, 540, 30, 20000, true, core::Codec::H265,
       0},
      {"HDR without the PS5 flag is a PS5", 0, 0, 0, 0, 0, 2, 0, 1920, 1080, 60, 20000, true,
       core::Codec::H265Hdr, 0},
      {"H.264 without the PS5 flag is a PS4", 0, 0, 0, 0, 0, 0, 0, 1920, 1080, 60, 20000, false,
       core::Codec::H264, 0},
      {"H.264 on a PS5", 0, 0, 0, 0, 0, 0, 1, 1920, 1080, 60, 20000, true, core::Codec::H264, 0},
      {"any other codec is HEVC", 0, 0, 0, 0, 0, 7, 1, 1920, 1080, 60, 20000, true, core::Codec::H265, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSessionConfig cfg = config(c.silent, c.codec, c.isPs5);
    cfg.width = c.width;
    cfg.height = c.height;
    cfg.fps = c.fps;
    cfg.bitrateKbps = c.bitrate;
    StreamSession session(cfg, std::make_shared<linkplatform::FakeDecoderBackend>());
    // The connect info is already filled in by the constructor, so the mapping can be checked
    // without starting anything.
    const core::SessionConnectInfo& info = session.connectInfo();
    EXPECT_EQ(info.video_profile.width, c.wantWidth);
    EXPECT_EQ(info.video_profile.height, c.wantHeight);
    EXPECT_EQ(info.video_profile.max_fps, c.wantFps);
    EXPECT_EQ(info.video_profile.bitrate, c.wantBitrate);
    EXPECT_EQ(info.ps5, c.ps5);
    EXPECT_EQ(info.video_profile.codec, c.wantCodec);
    EXPECT_EQ(info.stream_flags, c.streamFlags);
    EXPECT_STREQ(info.host, "127.0.0.1");
    EXPECT_EQ(std::memcmp(info.regist_key, kRegistKey, sizeof kRegistKey), 0);
    EXPECT_DOUBLE_EQ(info.packet_loss_max, 0.05);
    EXPECT_EQ(info.holepunch_session, nullptr);
    EXPECT_FALSE(info.enable_keyboard || info.enable_dualsense || info.auto_regist);
  }
  // Two bits of the flags word switch features off, so a zeroed config has both on. Bit value 2
  // stops the automatic downgrade and 4 stops the IDR request after a FEC failure; 1 affects
  // neither. The value 7 is 1 + 2 + 4, so both are off.
  struct FlagCase {
    uint32_t flags;
    bool autoDowngrade;
    bool idrOnFecFailure;
  };
  for (const FlagCase& c : {FlagCase{0, true, true}, FlagCase{1, true, true}, FlagCase{2, false, true},
                            FlagCase{4, true, false}, FlagCase{7, false, false}}) {
    SCOPED_TRACE(c.flags);
    StreamSessionConfig cfg = config();
    cfg.flags = c.flags;
    StreamSession session(cfg, std::make_shared<linkplatform::FakeDecoderBackend>());
    EXPECT_EQ(session.connectInfo().video_profile_auto_downgrade, c.autoDowngrade);
    EXPECT_EQ(session.connectInfo().request_idr_on_fec_failure, c.idrOnFecFailure);
  }
}

// The exports answer -1 for a missing handle or argument, and h07 and h08 answer -2 for a good
// handle whose core session has not started. A caller can tell misuse from being too early, so the
// two codes must stay distinct.
TEST(StreamSessionExports, MissingHandlesAndArguments) {
  EXPECT_EQ(h06(nullptr), nullptr);
  StreamSessionConfig noHost = config();
  noHost.host = nullptr;
  EXPECT_EQ(h06(&noHost), nullptr);
  noHost.host = "";
  EXPECT_EQ(h06(&noHost), nullptr);
  StreamSessionStatus s;
  int16_t pcm[8];
  PadInput pad{};
  uint8_t pixels[16];
  EXPECT_EQ(h07(nullptr, "1234"), -1);
  EXPECT_EQ(h08(nullptr), -1);
  EXPECT_EQ(h09(nullptr, &s), -1);
  EXPECT_EQ(h10(nullptr, 5), -1);
  EXPECT_EQ(h11(nullptr, 10, 10), -1);
  EXPECT_EQ(h13(nullptr, 0, pixels, sizeof pixels, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(h14(nullptr, pcm, 4), -1);
  EXPECT_EQ(h15(nullptr, &pad), -1);
  EXPECT_EQ(h16(nullptr), -1);
  EXPECT_EQ(h32(nullptr, 0, 0, 0, 1, 1, pixels, sizeof pixels, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(h33(nullptr, nullptr, nullptr, nullptr, 0), -1);
  // These two return nothing, so the test is just that a null handle does not crash them.
  h12(nullptr);
  h17(nullptr);

  StreamSession session(config(), std::make_shared<linkplatform::FakeDecoderBackend>());
  EXPECT_EQ(h07(handle(session), nullptr), -1);
  EXPECT_EQ(h09(handle(session), nullptr), -1);
  EXPECT_EQ(h14(handle(session), nullptr, 4), -1);
  EXPECT_EQ(h14(handle(session), pcm, 0), -1);
  EXPECT_EQ(h15(handle(session), nullptr), -1);
  // Before the core session has started.
  EXPECT_EQ(h07(handle(session), "1234"), -2);
  EXPECT_EQ(h08(handle(session)), -2);
  // Unlike h07 and h08, controller input is accepted before the start, so a host may begin sending
  // pad state without waiting for the connection.
  EXPECT_EQ(h15(handle(session), &pad), 0);
}

// Runs h10 and h12 in sequence on one session and reads the target back through h33 after each
// step, because the effect of a step depends on the one before it.
TEST(StreamSessionExports, RenderTarget) {
  struct Step {
    const char* call;  // "h10 N", "h12"
    uint64_t handleArg;
    int32_t result;
    int32_t active;
  };
  struct Case {
    const char* name;
    int32_t silent;
    std::vector<Step> steps;
  };
  // A zero handle does two things at once: h10 reports -1, and a target that was active is
  // cleared. A silent session accepts the call with 0 but never becomes active, so its callers
  // need no special case.
  const Case cases[] = {
      {"normal: handle 5, then h12", 0, {{"h10", 5, 0, 1}, {"h12", 0, 0, 0}}},
      {"normal: zero handle", 0, {{"h10", 5, 0, 1}, {"h10", 0, -1, 0}}},
      {"silent: handle 5 is stored as 0", 1, {{"h10", 5, 0, 0}, {"h10", 9, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSession session(config(c.silent), std::make_shared<linkplatform::FakeDecoderBackend>());
    // The odd starting values, -7 and 77, make sure that the zeros seen later were written by h33
    // and were not there from the start.
    int32_t active = -7;
    uint64_t outHandle = 77;
    ASSERT_EQ(h33(handle(session), &outHandle, &active, nullptr, 0), 0);
    EXPECT_EQ(active, 0);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(testing::Message() << step.call << " " << step.handleArg);
      if (std::string(step.call) == "h10") {
        EXPECT_EQ(h10(handle(session), step.handleArg), step.result);
      } else {
        // h12 has no result, so the table's result column is ignored for its steps.
        h12(handle(session));
      }
      ASSERT_EQ(h33(handle(session), &outHandle, &active, nullptr, 0), 0);
      EXPECT_EQ(active, step.active);
      EXPECT_EQ(outHandle, 0u) << "no native surface is ever reported";
    }
  }
  StreamSession session(config(), std::make_shared<linkplatform::FakeDecoderBackend>());
  char text[64];
  // The handle and active outputs are optional, so a caller may ask for the text alone.
  ASSERT_EQ(h33(handle(session), nullptr, nullptr, text, sizeof text), 0);
  EXPECT_STREQ(text, "WPF Fallback (VideoToolbox)");
  // A short buffer is no error: the text is cut to fit and still terminated. Eight bytes hold the
  // seven characters "WPF Fal" and the closing zero.
  char small[8];
  ASSERT_EQ(h33(handle(session), nullptr, nullptr, small, sizeof small), 0);
  EXPECT_STREQ(small, "WPF Fal");
  // Both dimensions must be above zero; one bad value is enough for -1.
  EXPECT_EQ(h11(handle(session), 1280, 720), 0);
  EXPECT_EQ(h11(handle(session), 0, 720), -1);
  EXPECT_EQ(h11(handle(session), 1280, -1), -1);
}

// Without a decode thread the queue can just grow, which makes its limit of 24 units exact to
// test. Overflow drops the whole backlog and not just the newest unit, and the callback returns
// false so that the core learns of it.
TEST(StreamSessionVideo, CountsAndTheQueueLimit) {
  StreamSession session(config(), std::make_shared<linkplatform::FakeDecoderBackend>());
  StreamSessionStatus s = status(session);
  EXPECT_EQ(s.state, 0);
  EXPECT_STREQ(s.statusText, "Đang kết nối PS5 Remote Play...");
  // -1 stands for no frame so far, which keeps it apart from 0, a frame that has just arrived.
  EXPECT_EQ(s.msSinceLastFrame, -1);

  // No decode thread runs: the decoder is stalled.
  const int32_t lostCounts[] = {0, 3, -2, 1};
  // The loss counts repeat every four calls, so 24 calls run through them six times. Each pass
  // adds 3 + 1 = 4, the -2 being ignored, which gives the 24 checked below.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(sample(session, kPicture, lostCounts[i % 4]));
  EXPECT_FALSE(sample(session, kPicture)) << "the 25th frame empties the queue and is refused";
  EXPECT_EQ(session.queue().size(), 0u);
  EXPECT_TRUE(sample(session, kPicture));
  EXPECT_EQ(session.queue().size(), 1u);
  // A null pointer or a zero size is answered with true, so the core does not take it for a
  // refusal, but it is neither queued nor counted.
  EXPECT_TRUE(StreamSession::onVideoSample(nullptr, 10, 0, false, &session));
  EXPECT_TRUE(StreamSession::onVideoSample(kPicture.data(), 0, 0, false, &session));
  s = status(session);
  // 24 accepted units, the refused one and the one after it make 26. A refused unit still counts
  // as received.
  EXPECT_EQ(s.framesReceived, 26u);
  EXPECT_EQ(s.framesLost, 6u * 4) << "only positive lost counts add up";

  // After h16 the callback still says true but touches nothing: the loss of 5 is not added, and
  // the queue keeps the single unit it held before.
  EXPECT_EQ(h16(handle(session)), 0);
  EXPECT_TRUE(sample(session, kPicture, 5)) << "accepted after standby without being queued";
  s = status(session);
  EXPECT_EQ(s.framesReceived, 26u);
  EXPECT_EQ(s.framesLost, 24u);
  EXPECT_EQ(session.queue().size(), 1u);
}

// Calls the decoder's callback directly, with no decode thread, so each frame has been published
// by the time the call returns and the region can be read at once.
TEST(StreamSessionVideo, DecodedFramesArePublishedAsTheConsoleStream) {
  ScopedRegionName region;
  WakeReceiver wakes;
  ASSERT_TRUE(wakes.ok());
  {
    // The inner scope destroys the session while the region name and the wake receiver live on, so
    // what the session leaves behind can be checked afterwards.
    StreamSession session(config(), std::make_shared<linkplatform::FakeDecoderBackend>());
    const int32_t flags[] = {0, 1, 2, 3};
    for (int i = 0; i < 4; ++i) {
      StreamSession::onDecodedFrame(nv12(64, 48, uint8_t(40 + i)), 64, 48, flags[i], true, 0, 0, &session);
      RawRegion raw(region.name());
      ASSERT_TRUE(raw.ok());
      EXPECT_EQ(raw.u64(offset::publishSeq), uint64_t(i + 1));
      EXPECT_EQ(raw.u32(offset::sourceMode), 3u);
      // The slot index is read from the region for each frame, as a reader would do; the test does
      // not assume which slot a frame lands in.
      const int slot = int(raw.u32(offset::latestSlot));
      EXPECT_EQ(raw.u32(offset::slotFormat(slot)), 1u) << "NV12";
      EXPECT_EQ(raw.u32(offset::slotFormat(slot) + 4), uint32_t(flags[i]));
      // Each picture has its own luma, 40 to 43, so this shows that the latest slot holds this
      // frame and not an earlier one.
      EXPECT_EQ(raw.slot(slot)[0], 40 + i);
    }
    // Frames that are not counted.
    StreamSession::onDecodedFrame(nullptr, 64, 48, 0, false, 0, 0, &session);
    // A real picture with a reported width of 0 is dropped like a missing one. The last size stays
    // 64x48, so a bad frame does not disturb what the status shows.
    StreamSession::onDecodedFrame(nv12(64, 48, 1), 0, 48, 0, false, 0, 0, &session);
    StreamSessionStatus s = status(session);
    EXPECT_EQ(s.framesDecoded, 4u);
    EXPECT_EQ(s.lastWidth, 64);
    EXPECT_EQ(s.lastHeight, 48);
    EXPECT_GE(s.msSinceLastFrame, 0);
    // Draining here matters for the check at the end: just the wakes sent from this point on are
    // left to be counted there.
    EXPECT_EQ(wakes.drain().size(), 4u);

    h16(handle(session));
    StreamSession::onDecodedFrame(nv12(64, 48, 9), 64, 48, 0, false, 0, 0, &session);
    EXPECT_EQ(status(session).framesDecoded, 4u) << "not counted after standby";
  }
  RawRegion raw(region.name());
  // The sequence does not move when the session ends. Readers learn of the end from the wake and
  // the source mode, not from a new frame number.
  EXPECT_EQ(raw.u64(offset::publishSeq), 4u);
  EXPECT_EQ(raw.u32(offset::sourceMode), 0u) << "the stream's mode is given back";
  EXPECT_EQ(wakes.drain().size(), 1u) << "one wake for the end";
}

// A silent session still decodes and keeps its frame count, size and timing, so its health can be
// watched, but it must not create the region or wake readers that belong to a visible stream.
TEST(StreamSessionVideo, SilentSessionsDecodeWithoutPublishing) {
  ScopedRegionName region;
  WakeReceiver wakes;
  {
    StreamSession session(config(1), std::make_shared<linkplatform::FakeDecoderBackend>());
    StreamSession::onDecodedFrame(nv12(32, 16, 7), 32, 16, 0, true, 0, 0, &session);
    const StreamSessionStatus s = status(session);
    EXPECT_EQ(s.framesDecoded, 1u);
    EXPECT_EQ(s.lastWidth, 32);
    EXPECT_GE(s.msSinceLastFrame, 0);
  }
  EXPECT_FALSE(RawRegion(region.name()).ok()) << "no region was made";
  EXPECT_TRUE(wakes.drain().empty());
}

// Follows units through the whole path: callback, queue, decode thread, fake decoder, then the
// region and the BGRA read-back.
TEST(StreamSessionVideo, TheDecodeThreadFeedsTheDecoderAndTheReadBack) {
  ScopedRegionName region;
  auto backend = std::make_shared<linkplatform::FakeDecoderBackend>();
  backend->setDefaultPicture(64, 48);
  StreamSession session(config(), backend);
  ASSERT_TRUE(session.startDecodeThread());
  // The decoder cannot be set up without the codec header, so it goes first. It yields no picture,
  // which is why the submissions counted below are five and not six.
  ASSERT_TRUE(sample(session, kHeader));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sample(session, kPicture));
    // Waiting for each picture before sending the next keeps the queue short and ties each count
    // to one unit.
    ASSERT_TRUE(eventually([&] { return status(session).framesDecoded == uint64_t(i + 1); }));
  }
  EXPECT_EQ(backend->submissions().size(), 5u);
  EXPECT_EQ(RawRegion(region.name()).u64(offset::publishSeq), 5u);

  int32_t width = 0, height = 0, rowBytes = 0;
  uint64_t sequence = 0;
  // The second argument is the last sequence the caller has seen. With 5 there is nothing newer
  // and the answer is 0; with 4, frame 5 is newer, but no buffer was given, so the answer is -2
  // and the outputs tell how much room is needed.
  EXPECT_EQ(h13(handle(session), 5, nullptr, 0, &width, &height, &rowBytes, &sequence), 0) << "nothing newer";
  EXPECT_EQ(h13(handle(session), 4, nullptr, 0, &width, &height, &rowBytes, &sequence), -2);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);
  // BGRA takes four bytes a pixel, so 64 pixels make a row of 256 bytes and the whole picture
  // needs 256 * 48.
  EXPECT_EQ(rowBytes, 256);
  EXPECT_EQ(sequence, 5u);
  std::vector<uint8_t> bgra(256 * 48);
  EXPECT_EQ(h13(handle(session), 4, bgra.data(), bgra.size(), &width, &height, &rowBytes, &sequence), 1);
  EXPECT_EQ(bgra[3], 255) << "alpha";
  std::vector<uint8_t> crop(4 * 2 * 2);
  int32_t frameWidth = 0, frameHeight = 0;
  // Asks for a 2x2 crop whose corner is at x 1, y 1. The width and height outputs still describe
  // the whole frame, while the row size is the crop's own: 2 * 4 = 8 bytes.
  EXPECT_EQ(h32(handle(session), 0, 1, 1, 2, 2, crop.data(), crop.size(), &frameWidth, &frameHeight,
                &rowBytes, &sequence),
            1);
  EXPECT_EQ(frameWidth, 64);
  EXPECT_EQ(rowBytes, 8);
  // The crop's first row must equal the same pixels of the full read-back. Row 1 starts at byte
  // 256 and pixel 1 lies 4 bytes further, so the two pixels are bytes 260 to 267.
  EXPECT_EQ(std::vector<uint8_t>(bgra.begin() + 256 + 4, bgra.begin() + 256 + 12),
            std::vector<uint8_t>(crop.begin(), crop.begin() + 8));
}

// The measurement hook: each published frame once, in order, timed from its arrival at the
// video callback to the end of its publish (the region already shows it), with the decoder's
// share; silent sessions never.
TEST(StreamSessionVideo, ThePublishProbeTimesEachFrameFromTheCallbackToItsPublish) {
  // Filled by the probe on the decode thread and read by the test thread, hence the mutex around
  // the vectors. The region name is set before the probe is installed and not changed after that.
  struct Probe {
    std::string region;
    std::mutex mutex;
    std::vector<uint64_t> sequences;
    std::vector<std::array<int64_t, 3>> times;  // arrival, decode, published
    std::vector<uint64_t> regionSequences;
  };
  // The lambda captures nothing, so it can be passed as a plain function pointer; the user pointer
  // brings the Probe back.
  const auto record = [](void* user, uint64_t sequence, int64_t arrivalUs, int64_t decodeUs,
                         int64_t publishedUs) {
    auto* probe = static_cast<Probe*>(user);
    const RawRegion raw(probe->region);
    // Reads the region from inside the probe, the one moment that shows whether the publish came
    // first. A region that cannot be opened is recorded as 0, which matches no real sequence.
    const uint64_t shown = raw.ok() ? raw.u64(offset::publishSeq) : 0;
    std::lock_guard lock(probe->mutex);
    probe->sequences.push_back(sequence);
    probe->times.push_back({arrivalUs, decodeUs, publishedUs});
    probe->regionSequences.push_back(shown);
  };
  // Uses the steady clock in microseconds so that these readings can be compared with the arrival
  // times the probe receives.
  const auto micros = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  for (const int32_t silent : {0, 1}) {
    SCOPED_TRACE(silent ? "silent" : "normal");
    ScopedRegionName region;
    // Declared before the session so that it is destroyed after it: the session holds a raw
    // pointer to it and may call the probe until its decode thread has ended.
    Probe probe;
    probe.region = region.name();
    auto backend = std::make_shared<linkplatform::FakeDecoderBackend>();
    backend->setDefaultPicture(64, 48);
    StreamSession session(config(silent), backend);
    session.setPublishProbe(record, &probe);
    ASSERT_TRUE(session.startDecodeThread());
    ASSERT_TRUE(sample(session, kHeader));
    std::vector<std::pair<int64_t, int64_t>> handedOver;  // around each callback
    for (uint64_t i = 1; i <= 3; ++i) {
      const int64_t before = micros();
      ASSERT_TRUE(sample(session, kPicture));
      handedOver.emplace_back(before, micros());
      ASSERT_TRUE(eventually([&] { return status(session).framesDecoded == i; }));
    }
    // The count moves before the frame is published and the probe called.
    if (!silent) {
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(probe.mutex);
        return probe.sequences.size() == 3;
      }));
    }
    // Declared after the session, so the lock is released before the session is destroyed. A probe
    // call still waiting for the mutex could otherwise hold up the end of the decode thread.
    std::lock_guard lock(probe.mutex);
    if (silent) {
      EXPECT_TRUE(probe.sequences.empty());
      continue;
    }
    EXPECT_EQ(probe.sequences, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(probe.regionSequences, probe.sequences) << "called once the frame is published";
    for (size_t i = 0; i < probe.times.size(); ++i) {
      const auto [arrival, decode, published] = probe.times[i];
      // The arrival is stamped inside the callback, so it must lie between the two clock readings
      // taken around that call. A stamp taken later, on the decode thread, could fall outside
      // them.
      EXPECT_GE(arrival, handedOver[i].first);
      EXPECT_LE(arrival, handedOver[i].second);
      EXPECT_GE(decode, 0);
      EXPECT_LE(decode, published - arrival) << "the decoder's share is within the whole";
    }
  }
}

// h14 counts in frames while the buffers hold interleaved stereo samples, two to a frame. It
// returns what is there, up to the amount asked for, and does not wait for more.
TEST(StreamSessionAudio, PcmThroughTheRing) {
  StreamSession session(config(), std::make_shared<linkplatform::FakeDecoderBackend>());
  int16_t out[2 * 100];
  EXPECT_EQ(h14(handle(session), out, 100), 0) << "an empty ring";

  int16_t stereo[2 * 30];
  for (int i = 0; i < 60; ++i) stereo[i] = int16_t(i);
  StreamSession::onPcmFrames(stereo, 30, &session);
  // A request for 100 gets the 30 frames available. The last sample of frame 30 is out[59], and
  // the next call finds the ring empty because reading removes the data.
  EXPECT_EQ(h14(handle(session), out, 100), 30);
  EXPECT_EQ(out[59], 59);
  EXPECT_EQ(h14(handle(session), out, 100), 0);

  StreamSession::onAudioSettings(6, 48000, &session);
  // The expected output fits half of front + 0.707 * centre + 0.707 * surround. Left is (10000 +
  // 7070 + 7070) / 2 = 12070 and right is (0 + 7070 + 0) / 2 = 3535. The fourth channel's 30000 is
  // left out of the mix.
  int16_t surround[6] = {10000, 0, 10000, 30000, 10000, 0};
  StreamSession::onPcmFrames(surround, 1, &session);
  ASSERT_EQ(h14(handle(session), out, 100), 1);
  EXPECT_EQ(out[0], 12070);
  EXPECT_EQ(out[1], 3535);

  StreamSession::onAudioSettings(0, 48000, &session);  // 0 channels count as stereo
  StreamSession::onPcmFrames(stereo, 2, &session);
  EXPECT_EQ(h14(handle(session), out, 100), 2);

  // Puts audio in before standby, so the 0 read afterwards shows that frames already waiting are
  // withheld too, not just new ones.
  StreamSession::onPcmFrames(stereo, 30, &session);
  h16(handle(session));
  EXPECT_EQ(h14(handle(session), out, 100), 0) << "nothing after standby";

  StreamSession silent(config(1), std::make_shared<linkplatform::FakeDecoderBackend>());
  StreamSession::onPcmFrames(stereo, 30, &silent);
  EXPECT_EQ(h14(handle(silent), out, 100), 0) << "a silent session keeps no audio";
}

// Each case uses a fresh session, so the state seen comes from that one event. The last case shows
// the starting state and text surviving an event that has no status of its own.
TEST(StreamSessionStatusText, EventsDriveTheState) {
  struct Case {
    const char* name;
    int32_t silent;
    core::SessionEventType type;
    uint8_t pinIncorrect;
    int32_t state;
    const char* text;
  };
  const Case cases[] = {
      {"connected", 0, core::SessionEventType::Connected, 0, 1,
       "Da ket noi PS5 Remote Play (1080p60 Video + Audio)."},
      {"connected, silent", 1, core::SessionEventType::Connected, 0, 1,
       "Da ket noi PS5 Remote Play ngam (Video-Only)."},
      {"PIN asked, none configured", 0, core::SessionEventType::LoginPinRequest, 0, 2,
       "PS5 yeu cau nhap ma PIN dang nhap tai khoan."},
      {"PIN incorrect", 0, core::SessionEventType::LoginPinRequest, 1, 3,
       "Ma PIN dang nhap tai khoan PS5 bi sai."},
      {"other events change nothing", 0, core::SessionEventType::Rumble, 0, 0,
       "Đang kết nối PS5 Remote Play..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSession session(config(c.silent), std::make_shared<linkplatform::FakeDecoderBackend>());
    core::SessionEvent event{};
    event.type = c.type;
    event.login_pin_request.pin_incorrect = c.pinIncorrect;
    StreamSession::onSessionEvent(&event, &session);
    // A null event must be ignored; as it follows the real one, the checks below also show that it
    // leaves the state alone.
    StreamSession::onSessionEvent(nullptr, &session);
    const StreamSessionStatus s = status(session);
    EXPECT_EQ(s.state, c.state);
    EXPECT_STREQ(s.statusText, c.text);
  }
}

// The ended text is built as the reason, then the core's text in brackets if there is any, then "
// | " and the last core error unless that error is already in the text.
TEST(StreamSessionStatusText, EndedTexts) {
  const std::string inUse = core::quit_reason_string(core::QuitReason(4));
  // Pins the wording first, because the expected texts below are built from this string and would
  // follow a changed one without failing.
  ASSERT_EQ(inUse, "Remote Play on Console is already in use");
  struct Case {
    const char* name;
    const char* reasonText;
    std::vector<std::pair<uint32_t, std::string>> logLines;
    std::string text;
  };
  // Errors outrank warnings. In the last case "warned" fills the empty place, "failed" replaces
  // it, and "later" is dropped because a warning never replaces something already there. Info
  // lines are not kept.
  const Case cases[] = {
      {"reason text and core error",
       "busy",
       {{core::kLogError, "Ctrl: failed"}},
       inUse + " (busy) | Ctrl: failed"},
      {"the error is already in the text",
       "Ctrl: failed",
       {{core::kLogError, "Ctrl: failed"}},
       inUse + " (Ctrl: failed)"},
      {"empty reason text", "", {}, inUse},
      {"no reason text", nullptr, {{core::kLogInfo, "Session: info"}}, inUse},
      {"a later error replaces an earlier one",
       nullptr,
       {{core::kLogError, "first"}, {core::kLogError, "second"}},
       inUse + " | second"},
      {"a warning only fills an empty error",
       nullptr,
       {{core::kLogWarning, "warned"}, {core::kLogWarning, "warned again"}},
       inUse + " | warned"},
      {"an error replaces a warning",
       nullptr,
       {{core::kLogWarning, "warned"}, {core::kLogError, "failed"}, {core::kLogWarning, "later"}},
       inUse + " | failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSession session(config(), std::make_shared<linkplatform::FakeDecoderBackend>());
    for (const auto& [level, text] : c.logLines) StreamSession::onCoreLog(level, text.c_str(), &session);
    core::SessionEvent event{};
    event.type = core::SessionEventType::Quit;
    event.quit.reason = core::QuitReason(4);
    event.quit.reason_str = c.reasonText;
    StreamSession::onSessionEvent(&event, &session);
    const StreamSessionStatus s = status(session);
    EXPECT_EQ(s.state, 4);
    EXPECT_EQ(s.quitReason, 4);
    EXPECT_EQ(s.statusText, c.text);
  }
}

// A host polling h09 while the core's events arrive sees each state with its own text (and the
// ended state with its reason), never a new state beside the text of the one before.
TEST(StreamSessionStatusText, StateAndTextChangeTogether) {
  StreamSession session(config(), std::make_shared<linkplatform::FakeDecoderBackend>());
  struct Step {
    core::SessionEventType type;
    uint8_t pinIncorrect;
    int32_t state;
    std::string text;
  };
  const Step steps[] = {
      {core::SessionEventType::LoginPinRequest, 0, 2, bridge::kStatusPinRequired},
      {core::SessionEventType::LoginPinRequest, 1, 3, bridge::kStatusPinIncorrect},
      {core::SessionEventType::Connected, 0, 1, bridge::kStatusConnected},
      {core::SessionEventType::Quit, 0, 4, core::quit_reason_string(core::QuitReason(4))},
  };
  std::atomic<bool> done = false;
  std::atomic<uint64_t> polls = 0;
  // Needs no lock: this thread reads it after the join, when the host thread has finished writing.
  std::string mismatch;  // the first one seen, written by the host thread only
  std::thread host([&] {
    while (!done.load()) {
      StreamSessionStatus s{};
      h09(handle(session), &s);
      polls.fetch_add(1);
      // State 0 is not in the table, so its text is the starting value. Each state appears in one
      // step, so at most one entry replaces it.
      std::string expected = bridge::kStatusConnecting;
      for (const Step& step : steps)
        if (step.state == s.state) expected = step.text;
      const bool consistent = s.statusText == expected && (s.state != 4 || s.quitReason == 4);
      if (!consistent && mismatch.empty())
        mismatch = "state " + std::to_string(s.state) + ", reason " + std::to_string(s.quitReason) + ": " +
                   s.statusText;
    }
  });
  // Makes sure the poller is running before the events start; otherwise the rounds could be over
  // before its first look.
  ASSERT_TRUE(eventually([&] { return polls.load() > 0; }));
  for (int round = 0; round < 5000; ++round) {
    for (const Step& step : steps) {
      core::SessionEvent event{};
      event.type = step.type;
      event.login_pin_request.pin_incorrect = step.pinIncorrect;
      event.quit.reason = core::QuitReason(4);
      StreamSession::onSessionEvent(&event, &session);
    }
  }
  // The flag must be set before the join, as the poller leaves its loop on nothing else.
  done = true;
  host.join();
  EXPECT_EQ(mismatch, "");
}

// The callback returns nothing, so a region that could not be opened can be noticed just through
// the last core error. The bad name is set before the session exists and must be quoted in the
// message, so that a user can see which setting was refused.
TEST(StreamSessionStatusText, ARefusedRegionShowsAsTheLastCoreError) {
  ScopedEnv badName("CORVEL_VIDEO_SHM_PATH", "no_slash");
  StreamSession session(config(), std::make_shared<linkplatform::FakeDecoderBackend>());
  StreamSession::onDecodedFrame(nv12(16, 16, 1), 16, 16, 0, true, 0, 0, &session);
  EXPECT_NE(session.lastCoreError().find("no_slash"), std::string::npos) << session.lastCoreError();
}

TEST(StreamSessionActivity, NormalSessionsKeepTheSystemAwakeUntilStopped) {
  // No console answers on this address: the sessions start and end by themselves.
  sim::LoopbackAddress address;
  // The record of activities is shared by the whole process, so the test compares with the count
  // at its start and does not expect an empty list.
  const size_t before = linkplatform::recordedActivities().size();
  StreamSessionConfig silentConfig = config(1);
  silentConfig.host = address.text().c_str();
  ::StreamSession* silent = h06(&silentConfig);
  ASSERT_NE(silent, nullptr);
  EXPECT_EQ(linkplatform::recordedActivities().size(), before) << "a silent session begins none";
  // Sessions made by h06 belong to the caller and must be handed back to h17, unlike the ones
  // built on the stack above.
  h17(silent);

  StreamSessionConfig normalConfig = config();
  normalConfig.host = address.text().c_str();
  ::StreamSession* normal = h06(&normalConfig);
  ASSERT_NE(normal, nullptr);
  std::vector<linkplatform::ActivityRecord> records = linkplatform::recordedActivities();
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_EQ(records.back().options, 0x1FF00FFFFFFull);
  EXPECT_EQ(records.back().reason, "Tessavane PS5 Direct 60FPS");
  EXPECT_FALSE(records.back().ended);
  h17(normal);
  // The records are fetched again because the earlier vector is a copy and would not show the
  // activity ending.
  records = linkplatform::recordedActivities();
  EXPECT_TRUE(records.back().ended);
}

// A scan and a session both need the core started. Running h18 and h06 on two threads lets either
// get there first, and whichever comes second must not start it again.
TEST(StreamSessionActivity, TheCoreStartsOnceUnderAScanRacingASession) {
  sim::LoopbackAddress address;
  StreamSessionConfig cfg = config();
  cfg.host = address.text().c_str();
  ::StreamSession* session = nullptr;
  std::thread scan([&] {
    h18(
        address.text().c_str(), 50, [](const DiscoveredHost*, void*) {}, nullptr);
  });
  std::thread start([&] { session = h06(&cfg); });
  // Both threads are joined before the handle is read, since the start thread writes it without a
  // lock.
  scan.join();
  start.join();
  EXPECT_NE(session, nullptr);
  h17(session);
  EXPECT_EQ(bridge::coreStartRuns(), 1u);
}

}  // namespace
