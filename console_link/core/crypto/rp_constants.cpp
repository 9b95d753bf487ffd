/*
 * Reads the tables and keys for the payload cipher and registration from a JSON file named by an
 * environment variable, and shares one current set across the process. A list of names, offsets
 * and sizes drives the reader, which decodes each hexadecimal string straight into its struct
 * member. rp_constants loads the file on first use if nothing has tried before, while
 * rp_constants_load reads it anew at each call. Loads run under one mutex; once one has been
 * tried, getting the current set needs only atomic reads.
 */
#include "console_link/core/crypto/rp_constants.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace core {

namespace {

// Ties a JSON field to a range of bytes in RpConstants. The size counts bytes, so a 16-byte member
// needs a string of 32 digits.
struct Field {
  const char* name;
  size_t offset;
  size_t size;
};

// Offset and size both come from the member itself, so resizing an array in the struct also
// changes the digit count demanded of the file.
#define RP_FIELD(json, member) \
  Field { json, offsetof(RpConstants, member), sizeof(RpConstants::member) }

// Every entry is required: a member added to this list makes files without that field fail to
// load.
constexpr Field kFields[] = {
    RP_FIELD("ivSeedEncodingTablePs4", iv_seed_encoding_table_ps4),
    RP_FIELD("ivSeedEncodingTablePs5", iv_seed_encoding_table_ps5),
    RP_FIELD("registKeyTablePs4", regist_key_table_ps4),
    RP_FIELD("registKeyTablePs5", regist_key_table_ps5),
    RP_FIELD("sessionIvSeedTablePs4", session_iv_seed_table_ps4),
    RP_FIELD("sessionIvSeedTablePs5", session_iv_seed_table_ps5),
    RP_FIELD("sessionKeyTablePs4", session_key_table_ps4),
    RP_FIELD("sessionKeyTablePs5", session_key_table_ps5),
    RP_FIELD("registBaseKey", regist_base_key),
    RP_FIELD("ivHmacKeyPs5", iv_hmac_key_ps5),
    RP_FIELD("ivXyapRdnAs2Wxz32", iv_hmac_key_ps4_pre10),
    RP_FIELD("ivHmacKeyOther", iv_hmac_key_other),
    RP_FIELD("sessionPre10IvAddends", session_pre10_iv_addends),
    RP_FIELD("sessionPre10IvXors", session_pre10_iv_xors),
    RP_FIELD("sessionPre10KeyAddends", session_pre10_key_addends),
    RP_FIELD("sessionPre10KeyXors", session_pre10_key_xors),
    RP_FIELD("sessionPs4IvAddend", session_ps4_iv_addend),
    RP_FIELD("sessionPs4KeyAddend", session_ps4_key_addend),
    RP_FIELD("sessionPs5IvAddend", session_ps5_iv_addend),
    RP_FIELD("sessionPs5KeyAddend", session_ps5_key_addend),
    RP_FIELD("ivSeedEncodingAddendPs4", iv_seed_encoding_addend_ps4),
    RP_FIELD("ivSeedEncodingAddendPs5", iv_seed_encoding_addend_ps5),
    RP_FIELD("ivSeedEncodingPsnAddendPs4", iv_seed_encoding_psn_addend_ps4),
    RP_FIELD("ivSeedEncodingPsnAddendPs5", iv_seed_encoding_psn_addend_ps5),
    RP_FIELD("ivSeedEncodingPre10Addends", iv_seed_encoding_pre10_addends),
    RP_FIELD("ivSeedEncodingPre10Xors", iv_seed_encoding_pre10_xors),
    RP_FIELD("clientTypeId", client_type_id),
};

#undef RP_FIELD

// The real file is about 34 KB; anything far larger is not a constants file.
constexpr long kMaxFileSize = 1 << 20;

// Uppercase letters give -1 as well, so a file must spell its digits in lowercase.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Each pair gives one byte, high digit first: "a3" becomes 10 << 4 | 3 = 163. The exact length is
// checked first, but a bad digit later on leaves the bytes before it written.
bool decodeHex(const std::string& text, uint8_t* out, size_t size) {
  if (text.size() != 2 * size) return false;
  for (size_t i = 0; i < size; i++) {
    const int hi = hexDigit(text[2 * i]);
    const int lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool readWholeFile(const char* path, std::string* text, int* error) {
  FILE* file = std::fopen(path, "rb");
  if (!file) {
    *error = errno;
    return false;
  }
  text->clear();
  char chunk[8192];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
    // Checked before appending, so the text never grows past the limit. A file of exactly 1048576
    // bytes passes and one more byte fails.
    if (text->size() + n > static_cast<size_t>(kMaxFileSize)) {
      std::fclose(file);
      *error = EFBIG;
      return false;
    }
    text->append(chunk, n);
  }
  // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must be
  // asked before the file is closed.
  const bool failed = std::ferror(file) != 0;
  *error = failed ? EIO : 0;
  std::fclose(file);
  return !failed;
}

// The process-wide set. Every set ever loaded is kept until the process ends, so a pointer handed
// to another thread never dangles when a later load replaces it. The holder itself is never
// destroyed, so threads still running at exit find it intact.
struct ProcessConstants {
  std::mutex mutex;
  std::vector<std::unique_ptr<RpConstants>> loaded;
  std::atomic<const RpConstants*> current{nullptr};
  std::atomic<bool> attempted{false};
};

ProcessConstants& processConstants() {
  // Initialization of a local static happens once even when several threads arrive together.
  static auto* holder = new ProcessConstants;
  return *holder;
}

// The caller must hold pc.mutex, which guards the loaded list and keeps two loads from
// overlapping.
ErrorCode loadLocked(ProcessConstants& pc, const Log* log) {
  ErrorCode err = ErrorCode::Uninitialized;
  std::unique_ptr<RpConstants> constants;
  const char* path = std::getenv(kRpConstantsEnv);
  if (!path || !*path) {
    log_printf(log, kLogError, "RpCrypt: %s is not set; the payload cipher and registration are unavailable",
               kRpConstantsEnv);
  } else {
    constants = std::make_unique<RpConstants>();
    // The new set is still private to this thread, so a partly filled one is never seen by
    // readers.
    err = rp_constants_read_file(path, constants.get(), log);
  }
  // Stays null after a failure, so a failed reload also withdraws the earlier set: rp_constants
  // returns null until a load succeeds. Pointers handed out before remain valid.
  const RpConstants* current = nullptr;
  if (err == ErrorCode::Success) {
    // Taken before the move, which empties constants. The list moves only the owning pointers when
    // it grows, so the set's address stays the same.
    current = constants.get();
    pc.loaded.push_back(std::move(constants));
  }
  // Release pairs with the acquire in rp_constants, so a thread that gets the pointer also sees
  // the filled tables.
  pc.current.store(current, std::memory_order_release);
  // Stored after current, so a thread that sees true also sees the outcome. It is set after a
  // failure too, which keeps rp_constants from trying the file again on every call.
  pc.attempted.store(true, std::memory_order_release);
  return err;
}

}  // namespace

ErrorCode rp_constants_read_file(const char* path, RpConstants* out, const Log* log) {
  std::string text;
  int error = 0;
  if (!readWholeFile(path, &text, &error)) {
    log_printf(log, kLogError, "RpCrypt: cannot read the constants file %s: %s", path, std::strerror(error));
    return ErrorCode::Uninitialized;
  }
  // With exceptions off, broken JSON yields a discarded value. That is not an object either, so
  // the check below catches both cases.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    log_printf(log, kLogError, "RpCrypt: the constants file %s is not a JSON object", path);
    return ErrorCode::Uninitialized;
  }
  auto* base = reinterpret_cast<uint8_t*>(out);
  // Stops at the first missing or malformed field, when earlier ones are already written, so *out
  // is complete only on Success. Fields of the file that are not in the list are ignored.
  for (const Field& field : kFields) {
    const auto it = doc.find(field.name);
    if (it == doc.end()) {
      log_printf(log, kLogError, "RpCrypt: the constants file %s lacks the field \"%s\"", path, field.name);
      return ErrorCode::Uninitialized;
    }
    // The type test must come first, because get_ref throws when the value is not a string.
    if (!it->is_string() || !decodeHex(it->get_ref<const std::string&>(), base + field.offset, field.size)) {
      log_printf(log, kLogError,
                 "RpCrypt: field \"%s\" of the constants file %s must be %zu lowercase hexadecimal digits",
                 field.name, path, 2 * field.size);
      return ErrorCode::Uninitialized;
    }
  }
  return ErrorCode::Success;
}

ErrorCode rp_constants_load(const Log* log) {
  ProcessConstants& pc = processConstants();
  std::lock_guard<std::mutex> lock(pc.mutex);
  return loadLocked(pc, log);
}

const RpConstants* rp_constants() {
  ProcessConstants& pc = processConstants();
  if (!pc.attempted.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(pc.mutex);
    // Another thread may have finished loading while this one waited for the mutex. Relaxed order
    // is enough here, since the mutex already orders the two threads.
    if (!pc.attempted.load(std::memory_order_relaxed)) loadLocked(pc, nullptr);
  }
  return pc.current.load(std::memory_order_acquire);
}

}  // namespace core
