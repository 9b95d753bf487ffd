/*
 * Lists the threads of the calling process by reading the comm file of each entry under
 * /proc/self/task; if that directory cannot be opened, the list is empty.
 */
#pragma once
// The names of this process's threads, as /proc shows them.

#include <dirent.h>

#include <string>
#include <vector>

#include "testing/test_support/fixture_streams.h"

namespace test_support {

inline std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return names;
  while (dirent* entry = readdir(tasks)) {
    // Skips "." and "..", which are not thread ids.
    if (entry->d_name[0] == '.') continue;
    const std::vector<uint8_t> comm = readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name(comm.begin(), comm.end());
    // The kernel ends comm with a newline.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  closedir(tasks);
  return names;
}

}  // namespace test_support
