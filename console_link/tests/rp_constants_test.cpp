// The protocol constants file: every field read into its place, every kind of bad file reported
// in one log line that names the field, and operations failing with Uninitialized without it.
#include "console_link/core/crypto/rp_constants.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "console_link/core/crypto/rpcrypt.h"
#include "rp_constants_fixture.h"

namespace {

using core::ErrorCode;
using core::RpConstants;

// Checks how the constants file is read, first into a struct the test owns and then as the
// process-wide set chosen by an environment variable. The files come from the generator script,
// and the tests parse the same JSON a second time as their reference. Log lines are collected here
// so that their number and level can be checked as well as their text. The environment variable
// and the process-wide set outlast a single test, so a test that depends on them sets them itself.
struct Collected {
  std::vector<std::pair<uint32_t, std::string>> lines;
  // The log holds the address of this object, so a Collected must stay where it was created.
  core::Log log{core::kLogAll, &Collected::callback, this};
  static void callback(uint32_t level, const char* text, void* user) {
    static_cast<Collected*>(user)->lines.emplace_back(level, text);
  }
};

nlohmann::json readJson(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

// The temporary stream closes at the end of the statement, so the text is complete before anything
// opens the file.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Lower-case digits with the high half of the byte first, so 0x4f gives "4f". The results are
// compared directly with the strings in the file, which are written the same way.
std::string hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; i++) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Takes offset and size from the struct itself, so the table follows a change of the struct's
// layout.
#define FIELD(name, member) \
  { name, offsetof(RpConstants, member), sizeof(RpConstants::member) }

struct FieldPlace {
  const char* name;
  size_t offset;
  size_t size;
};

// Pairs each JSON name with its place in the struct. A new constant needs a line here, or the
// count check in EveryFieldLandsInItsPlace fails.
const FieldPlace kPlaces[] = {
    FIELD("ivSeedEncodingTablePs4", iv_seed_encoding_table_ps4),
    FIELD("ivSeedEncodingTablePs5", iv_seed_encoding_table_ps5),
    FIELD("registKeyTablePs4", regist_key_table_ps4),
    FIELD("registKeyTablePs5", regist_key_table_ps5),
    FIELD("sessionIvSeedTablePs4", session_iv_seed_table_ps4),
    FIELD("sessionIvSeedTablePs5", session_iv_seed_table_ps5),
    FIELD("sessionKeyTablePs4", session_key_table_ps4),
    FIELD("sessionKeyTablePs5", session_key_table_ps5),
    FIELD("registBaseKey", regist_base_key),
    FIELD("ivHmacKeyPs5", iv_hmac_key_ps5),
    FIELD("ivXyapRdnAs2Wxz32", iv_hmac_key_ps4_pre10),
    FIELD("ivHmacKeyOther", iv_hmac_key_other),
    FIELD("sessionPre10IvAddends", session_pre10_iv_addends),
    FIELD("sessionPre10IvXors", session_pre10_iv_xors),
    FIELD("sessionPre10KeyAddends", session_pre10_key_addends),
    FIELD("sessionPre10KeyXors", session_pre10_key_xors),
    FIELD("sessionPs4IvAddend", session_ps4_iv_addend),
    FIELD("sessionPs4KeyAddend", session_ps4_key_addend),
    FIELD("sessionPs5IvAddend", session_ps5_iv_addend),
    FIELD("sessionPs5KeyAddend", session_ps5_key_addend),
    FIELD("ivSeedEncodingAddendPs4", iv_seed_encoding_addend_ps4),
    FIELD("ivSeedEncodingAddendPs5", iv_seed_encoding_addend_ps5),
    FIELD("ivSeedEncodingPsnAddendPs4", iv_seed_encoding_psn_addend_ps4),
    FIELD("ivSeedEncodingPsnAddendPs5", iv_seed_encoding_psn_addend_ps5),
    FIELD("ivSeedEncodingPre10Addends", iv_seed_encoding_pre10_addends),
    FIELD("ivSeedEncodingPre10Xors", iv_seed_encoding_pre10_xors),
    FIELD("clientTypeId", client_type_id),
};

#undef FIELD

class RpConstantsFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test_support::makeRpConstants("file-test", good_)); }

  test_support::TempFolder dir_;
  // Uses dir_, so it must be declared after it: members are initialized in the order of
  // declaration.
  std::string good_ = dir_.file("good.json");
};

TEST_F(RpConstantsFile, EveryFieldLandsInItsPlace) {
  auto constants = std::make_unique<RpConstants>();
  Collected out;
  ASSERT_EQ(core::rp_constants_read_file(good_.c_str(), constants.get(), &out.log), ErrorCode::Success);
  EXPECT_TRUE(out.lines.empty());
  const nlohmann::json doc = readJson(good_);
  // With equal counts and doc.at throwing on an unknown name, the file and the table must list the
  // same fields.
  EXPECT_EQ(doc.size(), std::size(kPlaces));
  const auto* base = reinterpret_cast<const uint8_t*>(constants.get());
  // Reads the raw bytes at the field's offset, so a value stored under a neighbouring name is
  // noticed.
  for (const FieldPlace& f : kPlaces) EXPECT_EQ(hex(base + f.offset, f.size), doc.at(f.name)) << f.name;
}

TEST_F(RpConstantsFile, ScriptIsDeterministicPerSeed) {
  const std::string again = dir_.file("again.json");
  const std::string other = dir_.file("other.json");
  ASSERT_TRUE(test_support::makeRpConstants("file-test", again));
  ASSERT_TRUE(test_support::makeRpConstants("other-seed", other));
  EXPECT_EQ(readJson(again), readJson(good_));
  const nlohmann::json a = readJson(good_);
  const nlohmann::json b = readJson(other);
  for (const FieldPlace& f : kPlaces) {
    // Two seeds can give the same single byte by chance, one time in 256 for evenly spread values,
    // so one-byte fields are left out.
    if (f.size > 1) {
      EXPECT_NE(a.at(f.name), b.at(f.name)) << f.name;
    }
  }
  EXPECT_FALSE(test_support::makeRpConstants("", dir_.file("empty-seed.json")));
}

TEST_F(RpConstantsFile, BadFilesGiveOneLineNamingTheProblemAndUninitialized) {
  struct Case {
    const char* what;
    std::string mention;  // the log line names this
    std::string text;     // file content; empty: the file does not exist
  };
  const nlohmann::json good = readJson(good_);
  // Returns the good file with a single field changed, so a case fails for that field alone. A
  // discarded JSON value serves as the sign to remove the field.
  auto mutated = [&good](const char* field, const nlohmann::json& value) {
    nlohmann::json doc = good;
    if (value.is_discarded()) {
      doc.erase(field);
    } else {
      doc[field] = value;
    }
    return doc.dump();
  };
  // Two hex digits make a byte, so substr(2) in the table below leaves this field one byte short.
  const std::string table = good.at("sessionKeyTablePs5");
  std::string upper = good.at("registBaseKey");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // A value made of digits alone would come through toupper unchanged and still be valid, so a
  // letter is forced in.
  if (upper == std::string(good.at("registBaseKey"))) upper[0] = 'A';  // make sure a letter is upper case
  // The field names are searched with their quotes, so a message must name exactly that field and
  // not one whose name merely contains it.
  const Case cases[] = {
      {"missing file", "missing.json", ""},
      {"not JSON", "not a JSON object", "{ this is not json"},
      {"JSON array", "not a JSON object", "[1, 2, 3]"},
      {"missing field", "\"ivHmacKeyOther\"", mutated("ivHmacKeyOther", nlohmann::json::value_t::discarded)},
      {"missing last field", "\"clientTypeId\"", mutated("clientTypeId", nlohmann::json::value_t::discarded)},
      {"one byte short", "\"sessionKeyTablePs5\"", mutated("sessionKeyTablePs5", table.substr(2))},
      {"one digit long", "\"sessionPs4IvAddend\"", mutated("sessionPs4IvAddend", "abc")},
      {"empty", "\"registBaseKey\"", mutated("registBaseKey", "")},
      {"bad hex", "\"ivHmacKeyPs5\"", mutated("ivHmacKeyPs5", "zz" + std::string(30, '0'))},
      {"upper case", "\"registBaseKey\"", mutated("registBaseKey", upper)},
      {"number", "\"sessionPs5IvAddend\"", mutated("sessionPs5IvAddend", 7)},
  };
  for (const Case& c : cases) {
    // An empty text means that no file is written, and the path stays at a name that does not
    // exist. The other cases overwrite the same bad.json one after another.
    std::string path = dir_.file("missing.json");
    if (!c.text.empty()) {
      path = dir_.file("bad.json");
      writeText(path, c.text);
    }
    auto constants = std::make_unique<RpConstants>();
    Collected out;
    EXPECT_EQ(core::rp_constants_read_file(path.c_str(), constants.get(), &out.log), ErrorCode::Uninitialized)
        << c.what;
    // The first problem ends the reading with a single line; out is new for each case, so earlier
    // lines cannot add to the count.
    ASSERT_EQ(out.lines.size(), 1u) << c.what;
    EXPECT_EQ(out.lines[0].first, core::kLogError) << c.what;
    EXPECT_NE(out.lines[0].second.find(c.mention), std::string::npos)
        << c.what << ": " << out.lines[0].second;
  }
}

TEST_F(RpConstantsFile, ProcessWideSetFollowsTheEnvironment) {
  const uint8_t nonce[16] = {1, 2, 3};
  const uint8_t key16[16] = {4, 5, 6};
  uint8_t out16[16];
  uint8_t iv16[16];
  // Built by hand instead of by an init function, because those fail while no constants are loaded
  // and the encrypt and decrypt calls still need an object.
  core::RpCrypt crypt{core::kTargetPs5V1, {}, {}};
  const uint8_t plain[4] = {1, 2, 3, 4};
  uint8_t cipher[4];

  unsetenv(core::kRpConstantsEnv);
  Collected out;
  EXPECT_EQ(core::rp_constants_load(&out.log), ErrorCode::Uninitialized);
  // Stops the test if nothing was logged, since the next line reads lines[0].
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].second.find(core::kRpConstantsEnv), std::string::npos);
  EXPECT_EQ(core::rp_constants(), nullptr);
  EXPECT_EQ(out.lines.size(), 1u);  // asking again does not read or log again

  // Every operation that needs the constants says so.
  EXPECT_EQ(core::rpcrypt_derive_auth_keys(core::kTargetPs4V10, out16, iv16, nonce, key16),
            ErrorCode::Uninitialized);
  EXPECT_EQ(core::rpcrypt_init_auth(&crypt, core::kTargetPs4V9, nonce, key16), ErrorCode::Uninitialized);
  EXPECT_EQ(core::rpcrypt_init_regist(&crypt, core::kTargetPs5V1, key16, 3, 1234), ErrorCode::Uninitialized);
  EXPECT_EQ(core::rpcrypt_init_regist_psn(&crypt, core::kTargetPs4V10, key16, 3, nonce, key16, nonce),
            ErrorCode::Uninitialized);
  EXPECT_EQ(core::rpcrypt_init_regist_ps4_pre10(&crypt, key16, 1234), ErrorCode::Uninitialized);
  EXPECT_EQ(core::rpcrypt_encode_iv_seed(core::kTargetPs4V10, 1, out16, key16), ErrorCode::Uninitialized);
  EXPECT_EQ(core::rpcrypt_encode_iv_seed_psn(core::kTargetPs4V10, 1, out16, key16), ErrorCode::Uninitialized);
  EXPECT_EQ(core::rpcrypt_encode_iv_seed_ps4_pre10(out16, key16), ErrorCode::Uninitialized);
  EXPECT_EQ(core::rpcrypt_encrypt(&crypt, 0, plain, cipher, sizeof(plain)), ErrorCode::Uninitialized);
  EXPECT_EQ(core::rpcrypt_decrypt(&crypt, 0, plain, cipher, sizeof(plain)), ErrorCode::Uninitialized);

  setenv(core::kRpConstantsEnv, good_.c_str(), 1);
  Collected quiet;
  ASSERT_EQ(core::rp_constants_load(&quiet.log), ErrorCode::Success);
  EXPECT_TRUE(quiet.lines.empty());
  const RpConstants* loaded = core::rp_constants();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(hex(loaded->client_type_id, 32), readJson(good_).at("clientTypeId"));
  // The same crypt object failed above and works now, so the constants are looked up at the time
  // of the call and not stored in the object.
  EXPECT_EQ(core::rpcrypt_encrypt(&crypt, 0, plain, cipher, sizeof(plain)), ErrorCode::Success);

  // A failed reload removes the set; sets handed out before stay readable.
  setenv(core::kRpConstantsEnv, dir_.file("missing.json").c_str(), 1);
  // This load does log, but quiet.lines was checked before, so the extra line does not matter.
  EXPECT_EQ(core::rp_constants_load(&quiet.log), ErrorCode::Uninitialized);
  EXPECT_EQ(core::rp_constants(), nullptr);
  // Code that kept the pointer from rp_constants() can go on reading it after a reload, even a
  // failed one.
  EXPECT_EQ(hex(loaded->client_type_id, 32), readJson(good_).at("clientTypeId"));
}

// A fresh process reads the file named in the environment on first use. The death-test child
// runs this body again in a new process, so the file lives where a second writer is harmless.
TEST(RpConstantsProcess, FirstUseReadsTheEnvironmentsFile) {
  // In this style the child starts the test program afresh instead of continuing as a copy of the
  // parent, in which an earlier test may already have loaded or failed to load a set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child repeats the lines up to its EXPECT_EXIT, so it writes this file again. The same seed
  // gives the same content, and the fixed path makes parent and child mean the same file.
  const std::string path = CORVEL_BINARY_DIR "/rp-constants-first-use.json";
  ASSERT_TRUE(test_support::makeRpConstants("first-use", path));
  setenv(core::kRpConstantsEnv, path.c_str(), 1);
  // A child can hand back little more than its exit code, so the result of the first lookup is
  // turned into 0 or 1.
  EXPECT_EXIT(std::exit(core::rp_constants() != nullptr ? 0 : 1), ::testing::ExitedWithCode(0), "");
  // The second child needs a process of its own as well, because the outcome of a first use is
  // kept and not tried again.
  setenv(core::kRpConstantsEnv, (path + ".missing").c_str(), 1);
  EXPECT_EXIT(std::exit(core::rp_constants() == nullptr ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
