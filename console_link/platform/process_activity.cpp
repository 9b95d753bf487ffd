/*
 * Keeps a process-wide list of activity records behind one mutex: beginning an activity appends a
 * record and returns its token, and reading the list returns a copy.
 */
#include "console_link/platform/process_activity.h"

#include <mutex>

namespace linkplatform {

namespace {

std::mutex g_mutex;
std::vector<ActivityRecord> g_records;
ActivityToken g_nextToken = 1;

}  // namespace

ActivityToken beginActivity(uint64_t options, const std::string& reason) {
  std::lock_guard lock(g_mutex);
  const ActivityToken token = g_nextToken++;
  g_records.push_back(ActivityRecord{token, options, reason, false});
  return token;
}

void endActivity(ActivityToken token) {
  if (token == 0) return;
  std::lock_guard lock(g_mutex);
  for (ActivityRecord& record : g_records) {
    // The record stays in the list, so ended activities remain visible to readers.
    if (record.token == token) record.ended = true;
  }
}

std::vector<ActivityRecord> recordedActivities() {
  std::lock_guard lock(g_mutex);
  return g_records;
}

}  // namespace linkplatform
