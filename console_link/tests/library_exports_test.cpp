// The shared library as a host loads it: exports resolve by name, nothing else is exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "console_link/include/console_link.h"

namespace {

const std::string kLibrary = CORVEL_BINARY_DIR "/console_link/libconsole_link.so";

TEST(LibraryExports, BuiltExportsResolveByName) {
  void* library = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();

  auto version = reinterpret_cast<decltype(&h01)>(dlsym(library, "h01"));
  auto check = reinterpret_cast<decltype(&h31)>(dlsym(library, "h31"));
  ASSERT_NE(version, nullptr);
  ASSERT_NE(check, nullptr);
  char text[128] = {};
  EXPECT_EQ(version(text, sizeof text), 3);
  EXPECT_STREQ(text, "console_link v2.8 (core=ON, video-decoder=VideoToolbox, opus=ON)");
  EXPECT_EQ(check(nullptr), -1);
  EXPECT_EQ(check(text), 0);

  // Internal names stay hidden.
  EXPECT_EQ(dlsym(library, "_ZN4core8lib_initEv"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZN6bridge12initCoreOnceEv"), nullptr);
  dlclose(library);
}

TEST(LibraryExports, OnlyTheNumberedExportsAreDefined) {
  FILE* nm = popen(("nm -D --defined-only '" + kLibrary + "'").c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> defined;
  char line[512];
  while (fgets(line, sizeof line, nm) != nullptr) {
    // "<address> <type> <name>"
    char type = 0;
    char name[256] = {};
    if (sscanf(line, "%*s %c %255s", &type, name) == 2) defined.insert(name);
  }
  ASSERT_EQ(pclose(nm), 0);

  // h01..h33 without h02 and h30; nothing else.
  const std::regex exportName("h(0[13-9]|[12][0-9]|3[1-3])");
  for (const std::string& name : defined) EXPECT_TRUE(std::regex_match(name, exportName)) << name;
  EXPECT_TRUE(defined.count("h01"));
  EXPECT_TRUE(defined.count("h31"));
}

}  // namespace
