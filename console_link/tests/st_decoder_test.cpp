// The decoder's bookkeeping against the scripted backend: parameter sets and sessions, the error
// policy, back-pressure in asynchronous mode, callbacks and colour flags.
#include "console_link/bridge/st_decoder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/video_region/format.h"
#include "console_link/platform/nv12_to_bgra.h"
#include "console_link/platform/testing/fake_decoder_backend.h"

namespace {

using bridge::StDecoder;
using linkplatform::FakeDecoderBackend;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kFullRange = int32_t(video_region::kColorFullRange);
constexpr int32_t kBt601 = int32_t(video_region::kColorBt601);

// Joins the parts in the order given, so a test spells out an access unit as start code, unit,
// start code, unit.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes kStart = {0, 0, 0, 1};
// In H.264 the low five bits of the first byte give the unit type: 0x67 & 0x1F is 7, a sequence
// parameter set; 0x68 gives 8, 0x65 gives 5 (IDR) and 0x41 gives 1 (an ordinary slice).
const Bytes kSps = {0x67, 0x42, 0x00, 0x1E, 0x95};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x80, 0x40};
const Bytes kSlice = {0x41, 0x9A, 0x20};
// HEVC keeps the type in bits 1 to 6 of the first byte: 0x40 >> 1 is 32 (VPS), 0x42 gives 33 (SPS)
// and 0x44 gives 34 (PPS).
const Bytes kVps = {0x40, 0x01, 0x0C};
const Bytes kHevcSps = {0x42, 0x01, 0x01};
const Bytes kHevcPps = {0x44, 0x01, 0xC1};
const Bytes kHevcIdr = {0x26, 0x01, 0xAF};  // IDR_W_RADL (19)

// The defaults serve tests that care only for the return value: no key-frame flag is asked for,
// and an arrival of 0 stands for an unknown arrival time.
int32_t decode(StDecoder& decoder, const Bytes& au, uint8_t* key = nullptr, int64_t arrival = 0) {
  return decoder.decode(au.data(), int32_t(au.size()), key, arrival);
}

struct Fixture : testing::Test {
  // GoogleTest builds a new fixture for each test, so the backend's counters and queues start
  // empty and the absolute counts in the expectations hold.
  std::shared_ptr<FakeDecoderBackend> backend = std::make_shared<FakeDecoderBackend>();
};

using StDecoderSessions = Fixture;

TEST_F(StDecoderSessions, ParameterSetsAloneCreateTheSessionAndTheIdrDecodes) {
  StDecoder decoder(backend);
  decoder.setCodec(0);
  // Neither 0 nor 1, so the check for 0 below also proves that decode() writes the flag when the
  // access unit holds no picture.
  uint8_t key = 7;
  EXPECT_EQ(decode(decoder, concat({kStart, kSps, kStart, kPps}), &key), 0);
  EXPECT_EQ(key, 0);
  EXPECT_EQ(backend->sessionsCreated(), 1);
  EXPECT_EQ(decode(decoder, concat({kStart, kIdr}), &key), 1);
  EXPECT_EQ(key, 1);
  EXPECT_EQ(decode(decoder, concat({kStart, kSlice}), &key), 1);
  EXPECT_EQ(key, 0);
  EXPECT_EQ(decoder.frameSequence(), 2u);
  EXPECT_EQ(backend->sessionsCreated(), 1);

  const auto submissions = backend->submissions();
  ASSERT_EQ(submissions.size(), 2u);
  // The backend gets each unit with a four-byte big-endian length in place of its start code; kIdr
  // has four bytes, hence 0, 0, 0, 4.
  EXPECT_EQ(submissions[0].bytes, concat({{0, 0, 0, 4}, kIdr}));
  EXPECT_FALSE(submissions[0].asynchronous);
  EXPECT_EQ(submissions[0].presentationTime, 0);
  // Times count submitted pictures in units of the timescale: the second picture has time 1 at
  // timescale 60, one sixtieth of a second.
  EXPECT_EQ(submissions[1].presentationTime, 1);
  EXPECT_EQ(submissions[1].timescale, 60);
  const auto format = backend->lastFormat();
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->codec, linkplatform::VideoCodec::H264);
  // The sets reach the format without start codes or length prefixes, the SPS before the PPS.
  EXPECT_EQ(format->parameterSets, (std::vector<Bytes>{kSps, kPps}));
}

TEST_F(StDecoderSessions, HevcParameterSetsAccumulateOverAccessUnits) {
  StDecoder decoder(backend);  // HEVC by default
  EXPECT_EQ(decode(decoder, concat({kStart, kVps})), 0);
  EXPECT_EQ(decode(decoder, concat({kStart, kHevcSps})), 0);
  // Two of the three HEVC sets are not enough; the session has to wait for the PPS.
  EXPECT_EQ(backend->sessionsCreated(), 0);
  uint8_t key = 0;
  // The last missing set and the picture share one access unit, so the session must be created
  // before that same picture is submitted.
  EXPECT_EQ(decode(decoder, concat({kStart, kHevcPps, kStart, kHevcIdr}), &key), 1);
  EXPECT_EQ(key, 1);
  EXPECT_EQ(backend->sessionsCreated(), 1);
  EXPECT_EQ(backend->lastFormat()->parameterSets, (std::vector<Bytes>{kVps, kHevcSps, kHevcPps}));
}

TEST_F(StDecoderSessions, OnlyAChangedParameterSetRebuildsTheSession) {
  StDecoder decoder(backend);
  decoder.setCodec(0);
  ASSERT_EQ(decode(decoder, concat({kStart, kSps, kStart, kPps, kStart, kIdr})), 1);
  // Streams often repeat their sets before each key frame. Equal bytes must not count as a change,
  // or the session would be rebuilt every time.
  ASSERT_EQ(decode(decoder, concat({kStart, kSps, kStart, kPps, kStart, kIdr})), 1);
  EXPECT_EQ(backend->sessionsCreated(), 1);
  EXPECT_EQ(backend->formatsCreated(), 1);

  Bytes changed = kSps;
  // Turns 0x1E into 0x1F: the unit type and the length stay the same, so only a comparison of the
  // contents can notice the change.
  changed[3] ^= 0x01;
  // Only the SPS is sent again. The new format below therefore pairs it with the PPS stored
  // earlier.
  ASSERT_EQ(decode(decoder, concat({kStart, changed, kStart, kIdr})), 1);
  EXPECT_EQ(backend->sessionsCreated(), 2);
  EXPECT_EQ(backend->sessionsInvalidated(), 1);
  EXPECT_EQ(backend->lastFormat()->parameterSets, (std::vector<Bytes>{changed, kPps}));
  // Sessions are numbered from 0, so 1 shows that the picture went to the rebuilt session and not
  // to the one it replaced.
  EXPECT_EQ(backend->submissions().back().session, 1);
}

TEST_F(StDecoderSessions, PicturesWithoutParameterSetsAreRefusedWithoutCountingErrors) {
  StDecoder decoder(backend);
  decoder.setCodec(0);
  // Twenty refusals are more than the fifteen failures that make the error policy rebuild a
  // session, yet the decoder must still start normally afterwards.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(decode(decoder, concat({kStart, kIdr})), StDecoder::kNoSession);
  EXPECT_EQ(decode(decoder, concat({kStart, kSps})), 0);  // still incomplete
  EXPECT_EQ(decode(decoder, concat({kStart, kIdr})), StDecoder::kNoSession);
  // Completes the SPS kept from the earlier call, so the picture in this access unit is the first
  // one to reach the backend.
  EXPECT_EQ(decode(decoder, concat({kStart, kPps, kStart, kIdr})), 1);
  EXPECT_EQ(backend->sessionsCreated(), 1);
  EXPECT_TRUE(backend->submissions().size() == 1);
}

TEST_F(StDecoderSessions, RejectedSetsAreDroppedOnceASessionRuns) {
  const Bytes bad = {0x67, 0xFF};
  // The check sees the sets in format order, so for H.264 sets[0] is the SPS; only the one equal
  // to `bad` is turned down.
  backend->setFormatCheck(
      [&](linkplatform::VideoCodec, const std::vector<Bytes>& sets) { return sets[0] != bad; });
  StDecoder decoder(backend);
  decoder.setCodec(0);
  ASSERT_EQ(decode(decoder, concat({kStart, kSps, kStart, kPps, kStart, kIdr})), 1);
  EXPECT_EQ(decode(decoder, concat({kStart, bad, kStart, kSlice})), 1);  // old session goes on
  EXPECT_EQ(backend->sessionsCreated(), 1);
  // Had the bad set been stored, this identical SPS would count as a change.
  EXPECT_EQ(decode(decoder, concat({kStart, kSps, kStart, kSlice})), 1);
  EXPECT_EQ(backend->sessionsCreated(), 1);
}

TEST_F(StDecoderSessions, FailedSessionCreationIsRetriedAtTheNextPicture) {
  backend->setSessionCreationFails(true);
  StDecoder decoder(backend);
  decoder.setCodec(0);
  EXPECT_EQ(decode(decoder, concat({kStart, kSps, kStart, kPps, kStart, kIdr})), StDecoder::kNoSession);
  EXPECT_EQ(decode(decoder, concat({kStart, kSlice})), StDecoder::kNoSession);
  backend->setSessionCreationFails(false);
  // The parameter sets were sent only once, in the first call, so this succeeds only if they
  // outlived the failed creations and decode() tries again from the stored copies.
  EXPECT_EQ(decode(decoder, concat({kStart, kSlice})), 1);
}

TEST_F(StDecoderSessions, ArgumentsAndAccessUnitsWithoutPictures) {
  StDecoder decoder(backend);
  decoder.setCodec(0);
  const Bytes au = concat({kStart, kIdr});
  EXPECT_EQ(decoder.decode(nullptr, 4, nullptr, 0), StDecoder::kInvalidArgument);
  EXPECT_EQ(decoder.decode(au.data(), 0, nullptr, 0), StDecoder::kInvalidArgument);
  EXPECT_EQ(decoder.decode(au.data(), -3, nullptr, 0), StDecoder::kInvalidArgument);
  // Without a start code no unit is found. That counts as an access unit without pictures, giving
  // 0, and not as an invalid argument.
  EXPECT_EQ(decode(decoder, Bytes{0x09, 0xF0}), 0);                                     // no start code
  EXPECT_EQ(decode(decoder, concat({kStart, {0x09, 0xF0}, kStart, {0x06, 0x05}})), 0);  // AUD and SEI only
  EXPECT_TRUE(backend->submissions().empty());
}

// ---- Error policy ----

struct ErrorLog {
  std::vector<int32_t> counts;
  // A static member, because the decoder takes a plain function and a user pointer; the log itself
  // travels as `user`.
  static void record(int32_t count, void* user) { static_cast<ErrorLog*>(user)->counts.push_back(count); }
};

void ignoreFrame(const linkplatform::PixelBufferRef&, int32_t, int32_t, int32_t, bool, int64_t, int64_t,
                 void*) {}

// An asynchronous H.264 decoder with a running session, its failures recorded.
struct StDecoderErrorPolicy : Fixture {
  ErrorLog errors;
  // Declared after `errors`, and so destroyed before it: an error callback that runs during the
  // decoder's teardown still finds a live log.
  StDecoder decoder{backend};
  void SetUp() override {
    decoder.setCodec(0);
    decoder.setAsynchronous(30, ignoreFrame, ErrorLog::record, &errors);
    // The first picture succeeds, so every test of this fixture starts with one session created,
    // an empty log and a failure count of 0.
    ASSERT_EQ(decode(decoder, concat({kStart, kSps, kStart, kPps, kStart, kIdr})), 1);
  }
};

// Reaching the limit only marks the session for replacement. The rebuild itself happens inside the
// next decode() call, which is why the session count is checked both before and after that call.
TEST_F(StDecoderErrorPolicy, FifteenFailedOutputsRebuildTheSessionBeforeTheNextPicture) {
  for (int i = 0; i < 14; ++i) backend->queueOutcome({linkplatform::kDecoderBadData, nullptr});
  backend->queueOutcome({linkplatform::kDecoderOk, nullptr});  // no picture counts as a failure too
  // Each call still returns 1: in asynchronous mode the result says that the picture was
  // submitted, while a failed output is reported through the error callback.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(decode(decoder, concat({kStart, kSlice})), 1);
  EXPECT_EQ(backend->sessionsCreated(), 1);
  ASSERT_EQ(errors.counts.size(), 15u);
  EXPECT_EQ(errors.counts.front(), 1);
  EXPECT_EQ(errors.counts.back(), 15);

  // The outcome queue is empty by now, so this picture decodes in the new session and leaves no
  // failure behind.
  ASSERT_EQ(decode(decoder, concat({kStart, kSlice})), 1);
  EXPECT_EQ(backend->sessionsCreated(), 2);
  EXPECT_EQ(backend->formatsCreated(), 2);  // a fresh format from the same stored sets
  EXPECT_EQ(backend->lastFormat()->parameterSets, (std::vector<Bytes>{kSps, kPps}));

  // The count started again at the rebuild.
  backend->queueOutcome({linkplatform::kDecoderBadData, nullptr});
  ASSERT_EQ(decode(decoder, concat({kStart, kSlice})), 1);
  EXPECT_EQ(errors.counts.back(), 1);
}

TEST_F(StDecoderErrorPolicy, AnInvalidSessionRebuildsAtOnceAndASuccessResetsTheCount) {
  backend->queueOutcome({linkplatform::kDecoderBadData, nullptr});
  backend->queueOutcome({linkplatform::kDecoderBadData, nullptr});
  ASSERT_EQ(decode(decoder, concat({kStart, kSlice})), 1);
  ASSERT_EQ(decode(decoder, concat({kStart, kSlice})), 1);
  ASSERT_EQ(decode(decoder, concat({kStart, kSlice})), 1);  // success: count back to 0
  backend->queueOutcome({linkplatform::kDecoderInvalidSession, nullptr});
  ASSERT_EQ(decode(decoder, concat({kStart, kSlice})), 1);
  // Two bad outputs count 1 and 2, the good one resets to 0 without a callback, and the invalid
  // session then counts 1. That single failure is enough for a rebuild, far below the limit of
  // fifteen.
  EXPECT_EQ(errors.counts, (std::vector<int32_t>{1, 2, 1}));
  EXPECT_EQ(backend->sessionsCreated(), 1);
  ASSERT_EQ(decode(decoder, concat({kStart, kSlice})), 1);
  EXPECT_EQ(backend->sessionsCreated(), 2);
}

TEST_F(StDecoderErrorPolicy, RefusedSubmissionsAreCountedAndGiveTheirSlotBack) {
  // With outputs held, an accepted picture keeps its slot until the test delivers it, so the
  // number of held outputs equals the number of slots in use. The picture from SetUp() was
  // finished before this point.
  backend->setHoldAsynchronousOutputs(true);
  // Five refusals exceed the three slots, so leaked slots would show, but stay below the fifteen
  // failures that would bring in a rebuild.
  for (int i = 0; i < 5; ++i) backend->queueSubmitStatus(linkplatform::kDecoderBadData);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(decode(decoder, concat({kStart, kSlice})), StDecoder::kRefused);
  EXPECT_EQ(errors.counts, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  // Three more fit in flight: a refusal that kept its slot would make the first of them wait.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(decode(decoder, concat({kStart, kSlice})), 1);
  EXPECT_EQ(backend->heldOutputs(), 3u);
}

using StDecoderSynchronousErrors = Fixture;

TEST_F(StDecoderSynchronousErrors, ARefusalForAnInvalidSessionTearsItDownAtOnce) {
  StDecoder decoder(backend);
  decoder.setCodec(0);
  ASSERT_EQ(decode(decoder, concat({kStart, kSps, kStart, kPps, kStart, kIdr})), 1);
  backend->queueSubmitStatus(linkplatform::kDecoderBadData);
  EXPECT_EQ(decode(decoder, concat({kStart, kSlice})), StDecoder::kRefused);
  // Bad data alone leaves the session in place; it is only one failure towards the limit.
  EXPECT_EQ(backend->sessionsInvalidated(), 0);
  backend->queueSubmitStatus(linkplatform::kDecoderInvalidSession);
  EXPECT_EQ(decode(decoder, concat({kStart, kSlice})), StDecoder::kRefused);
  // Here the session is gone as soon as the refused call returns, with no further picture needed
  // to trigger it.
  EXPECT_EQ(backend->sessionsInvalidated(), 1);
  // A plain slice without parameter sets: the replacement session is made from the stored ones.
  EXPECT_EQ(decode(decoder, concat({kStart, kSlice})), 1);
  EXPECT_EQ(backend->sessionsCreated(), 2);
}

TEST_F(StDecoderSynchronousErrors, AFailedOutputCountsNoPicture) {
  StDecoder decoder(backend);
  decoder.setCodec(0);
  backend->queueOutcome({linkplatform::kDecoderBadData, nullptr});
  // Without asynchronous mode the call waits for the output, so a picture that was submitted but
  // failed gives 0 here and leaves the frame sequence alone.
  EXPECT_EQ(decode(decoder, concat({kStart, kSps, kStart, kPps, kStart, kIdr})), 0);
  EXPECT_EQ(decoder.frameSequence(), 0u);
  EXPECT_EQ(decode(decoder, concat({kStart, kSlice})), 1);
}

// ---- Asynchronous mode: back-pressure and callbacks ----

struct FrameLog {
  // Guards `frames`, since callbacks may come from a thread other than the test's own, such as a
  // Submitter's.
  std::mutex mutex;
  struct Frame {
    int32_t width, height, colorFlags;
    bool key;
    int64_t arrival, decodeTime;
    // Kept only to compare identity with latestPicture(). It holds no reference, so it must not be
    // dereferenced once the picture may have been released.
    linkplatform::PixelBuffer* picture;
  };
  std::vector<Frame> frames;
  static void record(const linkplatform::PixelBufferRef& picture, int32_t w, int32_t h, int32_t flags,
                     bool key, int64_t arrival, int64_t decodeTime, void* user) {
    auto* log = static_cast<FrameLog*>(user);
    std::lock_guard lock(log->mutex);
    log->frames.push_back({w, h, flags, key, arrival, decodeTime, picture.get()});
  }
};

using StDecoderAsync = Fixture;

// Runs a decode call on its own thread and tells when that thread sleeps: the only wait on its
// way is the decoder's wait for room, so a sleeping thread is a waiting submitter.
class Submitter {
 public:
  Submitter(StDecoder& decoder, Bytes au)
      : thread_([this, &decoder, au = std::move(au)] {
          // The kernel's thread id, which names the directory under /proc/self/task;
          // std::thread::id cannot be used for that. Its change from 0 also tells
          // waitUntilSleeping() that the thread has started.
          tid_ = gettid();
          result_ = decode(decoder, au);
        }) {}
  ~Submitter() { join(); }
  void join() {
    // Lets a test join early to read the result and the destructor join again without harm.
    // Destroying a std::thread that is still joinable would terminate the program.
    if (thread_.joinable()) thread_.join();
  }
  int32_t result() const { return result_; }
  void waitUntilSleeping() const {
    while (tid_.load() == 0) std::this_thread::yield();
    const std::string path = "/proc/self/task/" + std::to_string(tid_.load()) + "/stat";
    for (;;) {
      std::ifstream stat(path);
      std::string line;
      std::getline(stat, line);
      // The command name stands in parentheses and may itself hold spaces or a ')', so the search
      // runs from the end. In "71 (a b) S 1" the last ')' is followed by a space and then the
      // state letter, two places on.
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return;
      std::this_thread::yield();
    }
  }

 private:
  std::atomic<pid_t> tid_ = 0;
  // A value that no test expects from decode(), so a result read before the call has finished
  // cannot pass for a real one.
  std::atomic<int32_t> result_ = 99;
  // Must stay the last member: members are initialised in declaration order, and the new thread
  // writes tid_ and result_ at once.
  std::thread thread_;
};

// Walks through the limit of three pictures in flight twice: first an output makes room for the
// waiting submitter, then the decoder's destruction has to release it.
TEST_F(StDecoderAsync, AFourthFrameWaitsForAnOutput) {
  FrameLog log;
  // On the heap so that the test can destroy the decoder at a chosen moment, while another thread
  // is still waiting inside decode().
  auto decoder = std::make_unique<StDecoder>(backend);
  decoder->setCodec(0);
  decoder->setAsynchronous(30, FrameLog::record, nullptr, &log);
  backend->setHoldAsynchronousOutputs(true);
  ASSERT_EQ(decode(*decoder, concat({kStart, kSps, kStart, kPps, kStart, kIdr})), 1);
  ASSERT_EQ(decode(*decoder, concat({kStart, kSlice})), 1);
  ASSERT_EQ(decode(*decoder, concat({kStart, kSlice})), 1);

  {
    Submitter fourth(*decoder, concat({kStart, kSlice}));
    fourth.waitUntilSleeping();
    EXPECT_EQ(backend->submissions().size(), 3u);  // not submitted while three are in flight
    ASSERT_EQ(backend->deliverHeldOutputs(1), 1u);
    fourth.join();
    EXPECT_EQ(fourth.result(), 1);
  }
  EXPECT_EQ(backend->submissions().size(), 4u);
  // The sequence counts delivered pictures, not submitted ones: four have gone in and one has come
  // out.
  EXPECT_EQ(decoder->frameSequence(), 1u);
  ASSERT_EQ(log.frames.size(), 1u);
  EXPECT_TRUE(log.frames[0].key);

  // A submitter waiting for room when the decoder is destroyed returns 0.
  Submitter fifth(*decoder, concat({kStart, kSlice}));
  // The fourth picture took the freed slot, so three are in flight again. Destroying the decoder
  // before this thread sleeps would test a call that had not yet begun to wait.
  fifth.waitUntilSleeping();
  decoder.reset();
  fifth.join();
  EXPECT_EQ(fifth.result(), 0);
  EXPECT_EQ(backend->submissions().size(), 4u);
  EXPECT_EQ(backend->heldOutputs(), 0u);  // the teardown waited for the outstanding frames
  EXPECT_EQ(log.frames.size(), 1u);       // and no frame callback ran while stopping
}

TEST_F(StDecoderAsync, FrameCallbackCarriesTimesSizeAndColourFlags) {
  FrameLog log;
  StDecoder decoder(backend);
  decoder.setCodec(0);
  decoder.setAsynchronous(30, FrameLog::record, nullptr, &log);
  backend->setDefaultPicture(1280, 720, linkplatform::kPixelFormat420f);
  ASSERT_EQ(decode(decoder, concat({kStart, kSps, kStart, kPps, kStart, kIdr}), nullptr, 123456), 1);
  ASSERT_EQ(decode(decoder, concat({kStart, kSlice}), nullptr, 0), 1);
  ASSERT_EQ(log.frames.size(), 2u);
  EXPECT_EQ(log.frames[0].width, 1280);
  EXPECT_EQ(log.frames[0].height, 720);
  // At a height of 720 and without a matrix attachment no BT.601 flag is set, which leaves only
  // the range flag of the 420f format.
  EXPECT_EQ(log.frames[0].colorFlags, kFullRange);
  EXPECT_EQ(log.frames[0].arrival, 123456);
  EXPECT_GE(log.frames[0].decodeTime, 0);
  EXPECT_EQ(log.frames[1].decodeTime, 0);  // unknown arrival: no decode time
  EXPECT_EQ(decoder.latestPicture().get(), log.frames[1].picture);
  // The first argument of setAsynchronous() becomes the timescale, in place of the 60 seen in
  // synchronous mode.
  EXPECT_EQ(backend->submissions()[0].timescale, 30);
  EXPECT_TRUE(backend->submissions()[0].asynchronous);
}

// A matrix attachment decides whenever there is one; otherwise the height does, with BT.601 below
// 720 lines. So 719 without an attachment gives the flag and 720 does not, while 1080 marked as
// 601 gives it and 480 marked as 709 does not.
TEST(StDecoderColourFlags, MatrixAttachmentAndPictureHeight) {
  struct Case {
    size_t height;
    uint32_t format;
    std::optional<std::string> matrix;
    int32_t flags;
  };
  const Case cases[] = {
      {720, linkplatform::kPixelFormat420v, std::nullopt, 0},
      {480, linkplatform::kPixelFormat420v, std::nullopt, kBt601},
      {719, linkplatform::kPixelFormat420f, std::nullopt, kBt601 | kFullRange},
      {1080, linkplatform::kPixelFormat420f, std::string(linkplatform::kYCbCrMatrix_ITU_R_601_4),
       kBt601 | kFullRange},
      {480, linkplatform::kPixelFormat420v, std::string(linkplatform::kYCbCrMatrix_ITU_R_709_2), 0},
      {480, linkplatform::kPixelFormat420v, std::string(linkplatform::kYCbCrMatrix_ITU_R_2020), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.height << " " << c.matrix.value_or("none"));
    auto backend = std::make_shared<FakeDecoderBackend>();
    FrameLog log;
    StDecoder decoder(backend);
    decoder.setCodec(0);
    decoder.setAsynchronous(30, FrameLog::record, nullptr, &log);
    linkplatform::PixelBufferRef picture(linkplatform::PixelBuffer::create(64, c.height, c.format));
    picture->setYCbCrMatrix(c.matrix);
    // Queued before the first decode() call, so the key frame comes out as exactly this picture
    // instead of the backend's default one.
    backend->queueOutcome({linkplatform::kDecoderOk, picture});
    ASSERT_EQ(decode(decoder, concat({kStart, kSps, kStart, kPps, kStart, kIdr})), 1);
    ASSERT_EQ(log.frames.size(), 1u);
    EXPECT_EQ(log.frames[0].colorFlags, c.flags);
  }
}

}  // namespace
