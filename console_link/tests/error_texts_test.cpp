// The texts of result codes and quit reasons, including values outside the tables.
#include <gtest/gtest.h>

#include <string>

#include "console_link/core/base/error_code.h"
#include "console_link/core/base/quit_reason.h"

namespace {

using core::ErrorCode;
using core::QuitReason;

// The numbers are cast to the enum so that values it may not name can be tried as well, including
// negative ones and both ends of the 32-bit range. All of these must give "Unknown" instead of
// reading outside the table.
TEST(ErrorTexts, ErrorCodeTable) {
  const struct {
    int32_t code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {1, "Unknown"},
      {2, "Failed to parse host address"},
      {3, "Thread error"},
      {4, "Memory error"},
      {5, "Unknown"},
      {6, "Network error"},
      {7, "Connection Refused"},
      {8, "Host is down"},
      {9, "No route to host"},
      {10, "Disconnected"},
      {11, "Invalid data"},
      {12, "Buffer too small"},
      {13, "Mutex is locked"},
      {14, "Canceled"},
      {15, "Timeout"},
      {16, "Invalid Response"},
      {17, "Invalid MAC"},
      {18, "Uninitialized"},
      {19, "FEC failed"},
      {20, "Unknown"},
      {21, "Unknown"},
      {-1, "Unknown"},
      {INT32_MIN, "Unknown"},
      {INT32_MAX, "Unknown"},
  };
  for (const auto& c : cases) {
    // Wrapping the result in a std::string compares the characters; two plain pointers would be
    // compared by address.
    EXPECT_EQ(std::string(core::error_code_string(static_cast<ErrorCode>(c.code))), c.text)
        << "code " << c.code;
  }
  EXPECT_STREQ(core::error_code_string(ErrorCode::Canceled), "Canceled");
  // Code 21 is a named error although its text above is "Unknown", so the text alone does not
  // identify a code. Callers that need to tell errors apart must use the value.
  EXPECT_EQ(core::error_code_value(ErrorCode::HttpNonOk), 21);
}

// Reason 0 shares the text "Unknown" with values past either end, such as 14 and -1. The texts are
// compared whole, so any change of wording in the table fails here.
TEST(ErrorTexts, QuitReasonTable) {
  const struct {
    int32_t reason;
    const char* text;
  } cases[] = {
      {0, "Unknown"},
      {1, "Stopped"},
      {2, "Unknown Session Request Error"},
      {3, "Connection Refused in Session Request"},
      {4, "Remote Play on Console is already in use"},
      {5, "Remote Play on Console has crashed"},
      {6, "RP-Version mismatch"},
      {7, "Unknown Ctrl Error"},
      {8, "Ctrl failed to connect"},
      {9, "Connection Refused in Ctrl"},
      {10, "Unknown Error in Stream Connection"},
      {11, "Remote has disconnected from Stream Connection"},
      {12, "Remote has disconnected from Stream Connection the because Server shut down"},
      {13, "The Console Registration using PSN has failed"},
      {14, "Unknown"},
      {-1, "Unknown"},
      {INT32_MIN, "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(core::quit_reason_string(static_cast<QuitReason>(c.reason))), c.text)
        << "reason " << c.reason;
  }
}

}  // namespace
