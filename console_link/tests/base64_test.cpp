// Base64: RFC 4648 vectors both ways, output sizes, and the decoder's skip, stop and error rules.
#include "console_link/core/base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::ErrorCode;
using namespace std::string_literals;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct Vector {
  std::string plain;
  std::string encoded;
};

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const Vector vectors[] = {{"", ""},
                            {"f", "Zg=="},
                            {"fo", "Zm8="},
                            {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="},
                            {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}};
  for (const Vector& v : vectors) {
    // The size counts the terminating NUL, so even the empty input gets one byte and the
    // std::string built below knows where to stop.
    std::vector<char> out(core::base64_encoded_size(v.plain.size()));
    ASSERT_EQ(core::base64_encode(bytes(v.plain), v.plain.size(), out.data(), out.size()), ErrorCode::Success)
        << v.plain;
    EXPECT_EQ(std::string(out.data()), v.encoded);

    // One spare byte makes the two meanings of len differ: it goes in as the capacity and comes
    // out as the decoded count, 4 and then 3 for "foo".
    std::vector<uint8_t> decoded(v.plain.size() + 1);
    size_t len = decoded.size();
    ASSERT_EQ(core::base64_decode(v.encoded.data(), v.encoded.size(), decoded.data(), &len),
              ErrorCode::Success)
        << v.encoded;
    EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + static_cast<long>(len)), v.plain);
  }
}

TEST(Base64, EncodeNeedsRoomForEveryCharacterAndTheNul) {
  const uint8_t two[2] = {0xFF, 0x00};
  char out[5];
  EXPECT_EQ(core::base64_encoded_size(2), 5u);
  // Two bytes encode to four characters, padding included, so a capacity of 4 would hold the text
  // but not its NUL.
  EXPECT_EQ(core::base64_encode(two, 2, out, 4), ErrorCode::BufTooSmall);
  ASSERT_EQ(core::base64_encode(two, 2, out, 5), ErrorCode::Success);
  EXPECT_STREQ(out, "/wA=");

  // Empty input may come with a null pointer, and its whole output is the NUL.
  char nul = 'x';
  EXPECT_EQ(core::base64_encode(nullptr, 0, &nul, 1), ErrorCode::Success);
  EXPECT_EQ(nul, '\0');
  EXPECT_EQ(core::base64_encode(two, 2, out, 0), ErrorCode::BufTooSmall);

  // The size of an input whose encoding cannot be addressed is reported as impossible.
  EXPECT_EQ(core::base64_encoded_size(SIZE_MAX), 0u);
}

TEST(Base64, DecodeSkipsLineFeedsAndStopsAtPadding) {
  struct Case {
    std::string text;
    std::string plain;
  };
  // The second case puts the line feed inside a group of four characters, so the bits gathered
  // before it must survive the skip.
  const Case cases[] = {
      {"Zm9v\nYmFy", "foobar"},
      {"Zm\n9vYg==", "foob"},
      {"Zg==garbage that is never read \x80", "f"},
      {"Zm9vY", "foo"},  // a single leftover sextet is dropped
      {"=Zm9v", ""},     // "=" ends the text at once
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    size_t len = sizeof(out);
    ASSERT_EQ(core::base64_decode(c.text.data(), c.text.size(), out, &len), ErrorCode::Success) << c.text;
    EXPECT_EQ(std::string(out, out + len), c.plain) << c.text;
  }
}

TEST(Base64, DecodeRejectsBytesOutsideTheAlphabetAndKeepsTheCount) {
  // The s suffix on the third string keeps its embedded NUL; as a plain literal it would end after
  // "Zm9v" and decode successfully. Space, carriage return and tab are errors in this default
  // mode, which skips only the line feed.
  const std::string bad[] = {"Zm9v YmFy", "Zm9v\rYmFy", "Zm9v\0YmFy"s, "Zm9v\xC3\xA9", "Zm-_", "Zm9v\tYmFy"};
  for (const std::string& text : bad) {
    uint8_t out[16];
    // No text here could decode to 77 bytes, so finding 77 afterwards shows that a failed decode
    // leaves len alone.
    size_t len = 77;
    EXPECT_EQ(core::base64_decode(text.data(), text.size(), out, &len), ErrorCode::InvalidData) << text;
    EXPECT_EQ(len, 77u);
  }
}

TEST(Base64, DecodeForTypedTextSkipsEveryBlankAndNothingElse) {
  for (const std::string& text : {"Zm9v YmFy"s, "Zm9v\rYmFy"s, "Zm9v\tYmFy"s, " Zm9v\r\nYmFy "s}) {
    uint8_t out[16];
    size_t len = sizeof(out);
    ASSERT_EQ(core::base64_decode(text.data(), text.size(), out, &len, core::Base64Skip::Blanks),
              ErrorCode::Success)
        << text;
    EXPECT_EQ(std::string(out, out + len), "foobar") << text;
  }
  // Vertical tab and form feed are whitespace to isspace() but still errors here, so the decoder's
  // set of blanks is narrower than the C library's.
  for (const std::string& text : {"Zm9v\0YmFy"s, "Zm9v\vYmFy"s, "Zm9v\fYmFy"s, "Zm-_"s}) {
    uint8_t out[16];
    size_t len = 77;
    EXPECT_EQ(core::base64_decode(text.data(), text.size(), out, &len, core::Base64Skip::Blanks),
              ErrorCode::InvalidData)
        << text;
    EXPECT_EQ(len, 77u);
  }
}

TEST(Base64, DecodeChecksCapacityBeforeEveryWrite) {
  struct Case {
    std::string text;
    size_t capacity;
    ErrorCode expected;
  };
  // Capacity is held against the bytes really produced, not an estimate from the text length:
  // "Zm9vYg==" has eight characters, which could carry six bytes, yet it fits in 4 because padding
  // ends it after "foob".
  const Case cases[] = {
      {"Zm9vYmFy", 6, ErrorCode::Success}, {"Zm9vYmFy", 5, ErrorCode::BufTooSmall},
      {"Zm9vYg==", 4, ErrorCode::Success}, {"Zm9vYg==", 3, ErrorCode::BufTooSmall},
      {"Zm9vYmE=", 5, ErrorCode::Success}, {"Zm9vYmE=", 4, ErrorCode::BufTooSmall},
      {"Zg==", 0, ErrorCode::BufTooSmall},
  };
  for (const Case& c : cases) {
    // One guard byte past the capacity shows that nothing is written beyond it.
    std::vector<uint8_t> out(c.capacity + 1, 0xEE);
    size_t len = c.capacity;
    EXPECT_EQ(core::base64_decode(c.text.data(), c.text.size(), out.data(), &len), c.expected)
        << c.text << " into " << c.capacity;
    EXPECT_EQ(out[c.capacity], 0xEE);
  }
}

TEST(Base64, RandomBytesRoundTrip) {
  std::vector<uint8_t> data(300);
  // A fixed formula keeps failures repeatable, and as 37 is odd, the first 256 entries take every
  // byte value once.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
  // Steps of 7 shift the remainder modulo 3 by one each time, so lengths 0, 7 and 14 end with no
  // padding, two "=" and one "=", and the cycle repeats up to 294.
  for (size_t n = 0; n <= data.size(); n += 7) {
    std::vector<char> text(core::base64_encoded_size(n));
    ASSERT_EQ(core::base64_encode(data.data(), n, text.data(), text.size()), ErrorCode::Success);
    // The text must fill the buffer up to its NUL: 7 bytes give 12 characters in a buffer of 13.
    EXPECT_EQ(std::string(text.data()).size(), text.size() - 1);
    std::vector<uint8_t> back(n);
    // The decoder gets exactly n bytes of room, so a round trip needs no slack, whatever the
    // padding.
    size_t len = n;
    ASSERT_EQ(core::base64_decode(text.data(), text.size() - 1, back.data(), &len), ErrorCode::Success);
    ASSERT_EQ(len, n);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
  }
}

}  // namespace
