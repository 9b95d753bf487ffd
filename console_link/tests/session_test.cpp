// The session object: what session_init takes from its input (address family, keys, device id,
// video profile) and releases on failure, the setters, presets and the protocol texts.
#include "console_link/core/session/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_link/core/crypto/rp_version.h"
#include "console_link/core/stream/video_profile.h"

namespace {

using core::Codec;
using core::ConnectVideoProfile;
using core::ErrorCode;
using core::Session;
using core::SessionConnectInfo;

// Input for a PS5 session; fields not set here stay zero or false through the value
// initialisation. The two keys get separate byte runs, 0x30 to 0x3f and 0x70 to 0x7f, so a swapped
// or shifted key fails a comparison. Only the host pointer is passed in, and it may be null.
SessionConnectInfo connectInfo(const char* host) {
  SessionConnectInfo info{};
  info.ps5 = true;
  info.host = host;
  for (int i = 0; i < 16; i++) {
    info.regist_key[i] = static_cast<uint8_t>(0x30 + i);
    info.rp_key[i] = static_cast<uint8_t>(0x70 + i);
  }
  info.video_profile = {1920, 1080, 60, 15000, Codec::H265};
  info.enable_dualsense = true;
  info.packet_loss_max = 0.05;
  info.request_idr_on_fec_failure = true;
  return info;
}

// Compares field by field, because a memcmp would also look at any padding bytes.
bool sameProfile(const ConnectVideoProfile& a, const ConnectVideoProfile& b) {
  return a.width == b.width && a.height == b.height && a.max_fps == b.max_fps && a.bitrate == b.bitrate &&
         a.codec == b.codec;
}

// A session set up for a test and finalised with it.
class SessionTest : public ::testing::Test {
 protected:
  // Records whether there is a session to finalise. A test that calls session_fini itself has to
  // clear initialised_ or call init again before it ends, or TearDown finalises the same session
  // twice.
  ErrorCode init(const SessionConnectInfo& info) {
    const ErrorCode err = core::session_init(session_.get(), &info, nullptr);
    // Assigned on every call, so a failed init after a successful one also clears the flag.
    initialised_ = err == ErrorCode::Success;
    return err;
  }
  // Runs even when an ASSERT leaves the test body early, so an initialised session is still
  // finalised.
  void TearDown() override {
    if (initialised_) core::session_fini(session_.get());
  }
  std::unique_ptr<Session> session_ = std::make_unique<Session>();
  bool initialised_ = false;
};

TEST_F(SessionTest, HostLiteralChoosesTheAddressFamily) {
  struct Case {
    const char* host;
    int family;
  };
  // Both hosts are numeric loopback addresses, so the result depends on no name lookup.
  for (const Case& c : {Case{"127.0.0.1", AF_INET}, Case{"::1", AF_INET6}}) {
    ASSERT_EQ(init(connectInfo(c.host)), ErrorCode::Success) << c.host;
    ASSERT_NE(session_->hostaddrinfos, nullptr);
    // The whole list is walked, so one entry of the other family among the right ones also fails.
    for (const addrinfo* ai = session_->hostaddrinfos; ai; ai = ai->ai_next) {
      EXPECT_EQ(ai->ai_family, c.family) << c.host;
      EXPECT_EQ(ai->ai_socktype, SOCK_DGRAM) << c.host;
    }
    core::session_fini(session_.get());
    // Without this, TearDown would finalise the last case's session a second time.
    initialised_ = false;
  }
}

TEST_F(SessionTest, UnresolvableHostFailsWithEverythingReleased) {
  // Names that cannot be valid host names are refused by the resolver without any query.
  for (const char* host : {"bad host!", "::zz::", "not_a:host name"}) {
    // The failure leaves initialised_ false, so no session_fini follows and the same Session
    // object goes straight into the next init.
    EXPECT_EQ(init(connectInfo(host)), ErrorCode::ParseAddr) << host;
  }
  // A null host gives the same error as a malformed one rather than a code of its own.
  EXPECT_EQ(init(connectInfo(nullptr)), ErrorCode::ParseAddr);
}

TEST_F(SessionTest, InitTakesKeysFlagsAndTarget) {
  SessionConnectInfo info = connectInfo("127.0.0.1");
  // connectInfo leaves this false, so the true read back below can only have come from the input.
  info.auto_regist = true;
  ASSERT_EQ(init(info), ErrorCode::Success);
  EXPECT_EQ(session_->target, core::kTargetPs5V1);
  EXPECT_TRUE(session_->ps5);
  EXPECT_EQ(std::memcmp(session_->regist_key, info.regist_key, 16), 0);
  EXPECT_EQ(std::memcmp(session_->rp_key, info.rp_key, 16), 0);
  EXPECT_TRUE(session_->dont_frag);
  EXPECT_TRUE(session_->auto_regist);
  EXPECT_TRUE(session_->enable_dualsense);
  // Never set in the input, which shows that the flags around it are not simply all switched on.
  EXPECT_FALSE(session_->enable_keyboard);
  EXPECT_TRUE(session_->request_idr_on_fec_failure);
  // Exact equality is fine here: both sides are the same literal, with no arithmetic in between.
  EXPECT_EQ(session_->stream_connection.packet_loss_max, 0.05);
  EXPECT_EQ(session_->quit_reason, core::QuitReason::None);
  // A merely zeroed controller state would hold 0 here and in the touch id below; 1.0 and -1 show
  // that init puts it in the idle state.
  EXPECT_EQ(session_->controller_state.orient_w, 1.0f);
  EXPECT_EQ(session_->controller_state.touches[0].id, -1);
  // initialised_ is still true here, but the init that follows overwrites it with its own result.
  core::session_fini(session_.get());

  info.ps5 = false;
  ASSERT_EQ(init(info), ErrorCode::Success);
  EXPECT_EQ(session_->target, core::kTargetPs4V10);
}

TEST_F(SessionTest, StreamFlagsWithoutVideoForceTheSmallProfile) {
  // The same values as in connectInfo, so a case expecting this profile proves that the request
  // passes through unchanged.
  const ConnectVideoProfile requested{1920, 1080, 60, 15000, Codec::H265};
  const ConnectVideoProfile small{640, 360, 0, 2000, Codec::H264};
  struct Case {
    uint32_t flags;
    ConnectVideoProfile expected;
  };
  // Only the no-video flag matters: audio off alone keeps the request, while video off gives the
  // small profile with or without audio.
  for (const Case& c :
       {Case{0, requested}, Case{core::kStreamFlagNoAudio, requested}, Case{core::kStreamFlagNoVideo, small},
        Case{core::kStreamFlagNoAudio | core::kStreamFlagNoVideo, small}}) {
    SessionConnectInfo info = connectInfo("127.0.0.1");
    info.stream_flags = c.flags;
    ASSERT_EQ(init(info), ErrorCode::Success);
    EXPECT_TRUE(sameProfile(session_->connect_video_profile, c.expected)) << c.flags;
    EXPECT_EQ(session_->stream_flags, c.flags);
    core::session_fini(session_.get());
    initialised_ = false;
  }
}

TEST_F(SessionTest, DeviceIdIsPrefixRandomAndZeros) {
  // The 32-byte id is these 10 bytes, then 16 random ones at 10 to 25, then 6 zeros at 26 to 31.
  const std::vector<uint8_t> prefix = {0x00, 0x18, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 0x00, 0x80};
  ASSERT_EQ(init(connectInfo("127.0.0.1")), ErrorCode::Success);
  const std::vector<uint8_t> first(session_->device_id, session_->device_id + 32);
  core::session_fini(session_.get());
  ASSERT_EQ(init(connectInfo("127.0.0.1")), ErrorCode::Success);
  const std::vector<uint8_t> second(session_->device_id, session_->device_id + 32);
  for (const auto& id : {first, second}) {
    EXPECT_EQ(std::vector<uint8_t>(id.begin(), id.begin() + 10), prefix);
    EXPECT_EQ(std::vector<uint8_t>(id.begin() + 26, id.end()), std::vector<uint8_t>(6, 0));
  }
  // Two random 16-byte runs match with a chance of about 1 in 2^128, so equality here means that
  // the middle part is not drawn anew for each init.
  EXPECT_NE(std::vector<uint8_t>(first.begin() + 10, first.begin() + 26),
            std::vector<uint8_t>(second.begin() + 10, second.begin() + 26));
}

TEST_F(SessionTest, SettersKeepTheNewestValues) {
  ASSERT_EQ(init(connectInfo("127.0.0.1")), ErrorCode::Success);
  const uint8_t first[] = {'1', '2', '3', '4'};
  // One byte longer than the first pin, so a size or buffer kept from the first call would show.
  // Neither pin has a terminator; the length travels separately.
  const uint8_t second[] = {'5', '6', '7', '8', '9'};
  ASSERT_EQ(core::session_set_login_pin(session_.get(), first, sizeof(first)), ErrorCode::Success);
  ASSERT_EQ(core::session_set_login_pin(session_.get(), second, sizeof(second)), ErrorCode::Success);
  EXPECT_TRUE(session_->login_pin_entered);
  ASSERT_EQ(session_->login_pin_size, sizeof(second));
  EXPECT_EQ(std::memcmp(session_->login_pin, second, sizeof(second)), 0);

  core::ControllerState state;
  // Starting from idle leaves just the two fields changed below different from the idle state.
  core::controller_state_set_idle(&state);
  state.buttons = 0x401;
  state.left_x = -300;
  ASSERT_EQ(core::session_set_controller_state(session_.get(), &state), ErrorCode::Success);
  EXPECT_TRUE(core::controller_state_equals(&session_->controller_state, &state));

  EXPECT_FALSE(session_->stream_switch_acked);
  core::session_ack_stream_switch(session_.get());
  EXPECT_TRUE(session_->stream_switch_acked);
}

TEST_F(SessionTest, EventsReachTheCallbackWhenOneIsSet) {
  ASSERT_EQ(init(connectInfo("127.0.0.1")), ErrorCode::Success);
  core::SessionEvent event{};
  event.type = core::SessionEventType::Rumble;
  event.rumble.left = 9;
  core::session_send_event(session_.get(), &event);  // no callback: nothing happens

  struct Seen {
    int count = 0;
    uint8_t left = 0;
  } seen;
  // The callback is a plain function pointer, so the lambda captures nothing and reaches the
  // counters through the user pointer.
  session_->event_cb = [](const core::SessionEvent* e, void* user) {
    auto* s = static_cast<Seen*>(user);
    s->count++;
    s->left = e->rumble.left;
  };
  session_->event_cb_user = &seen;
  core::session_send_event(session_.get(), &event);
  // Read straight after the send without waiting, so the callback has to run before
  // session_send_event returns. A count of 1 also shows that the event sent earlier without a
  // callback was not kept for later delivery.
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.left, 9);
}

TEST(VideoProfile, Presets) {
  struct Case {
    int32_t preset;
    uint32_t fps;
    ConnectVideoProfile expected;
  };
  // An unsupported rate such as 45 turns into 0 while the preset's size and bitrate stay. Presets
  // 0 and 5 are the reverse: size and bitrate become 0 and the rate is kept.
  const Case cases[] = {
      {1, 30, {640, 360, 30, 2000, Codec::H264}},   {2, 60, {960, 540, 60, 6000, Codec::H264}},
      {3, 60, {1280, 720, 60, 10000, Codec::H264}}, {4, 30, {1920, 1080, 30, 15000, Codec::H264}},
      {4, 45, {1920, 1080, 0, 15000, Codec::H264}}, {0, 60, {0, 0, 60, 0, Codec::H264}},
      {5, 30, {0, 0, 30, 0, Codec::H264}},
  };
  for (const Case& c : cases) {
    // Every field starts with a value that no case expects, so one that the preset function leaves
    // untouched is noticed.
    ConnectVideoProfile profile{1, 1, 1, 1, Codec::H265Hdr};
    core::video_profile_preset(&profile, static_cast<core::VideoResolutionPreset>(c.preset), c.fps);
    EXPECT_TRUE(sameProfile(profile, c.expected)) << c.preset << " @ " << c.fps;
  }
}

TEST(RpVersion, TextsAndParsing) {
  struct Case {
    const char* text;
    bool ps5;
    int32_t target;
  };
  // The same text means different targets per console: "10.0" is 1000 without the PS5 flag and
  // 1000000 with it. A null text gives 0 or 1000000 in the same way, and the match is exact, so a
  // trailing space gives 0.
  const Case cases[] = {
      {"8.0", false, 800},      {"9.0", false, 900},    {"10.0", false, 1000}, {"1.0", false, 0},
      {"10.0", true, 1000000},  {"1.0", true, 1000100}, {"", false, 0},        {nullptr, false, 0},
      {nullptr, true, 1000000}, {"10.0 ", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::rp_version_parse(c.text, c.ps5), c.target)
        << (c.text ? c.text : "(null)") << " " << c.ps5;
  }
  EXPECT_STREQ(core::rp_version_string(800), "8.0");
  EXPECT_STREQ(core::rp_version_string(900), "9.0");
  EXPECT_STREQ(core::rp_version_string(1000), "10.0");
  EXPECT_STREQ(core::rp_version_string(1000100), "1.0");
  // Parsing and printing are not inverses: "10.0" for a PS5 parses to 1000000, which has no text.
  // Callers have to expect null.
  EXPECT_EQ(core::rp_version_string(1000000), nullptr);
  EXPECT_EQ(core::rp_version_string(0), nullptr);
}

TEST(RpVersion, ApplicationReasonTexts) {
  EXPECT_STREQ(core::app_reason_string(0x80108b02), "Invalid PSN ID");
  EXPECT_STREQ(core::app_reason_string(0x80108b09), "Regist failed, probably invalid PIN");
  EXPECT_STREQ(core::app_reason_string(0x80108b10), "Remote is already in use");
  EXPECT_STREQ(core::app_reason_string(0x80108b11), "RP-Version mismatch");
  EXPECT_STREQ(core::app_reason_string(0x80108b15), "Remote Play on Console crashed");
  // An unlisted code gives a printable text, not null, even when it is close to the known ones.
  EXPECT_STREQ(core::app_reason_string(0x80108bff), "unknown");
  EXPECT_STREQ(core::app_reason_string(0), "unknown");
}

}  // namespace
