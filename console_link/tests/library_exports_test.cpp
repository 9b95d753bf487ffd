// The shared library as a host loads it: exports resolve by name, nothing else is exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "console_link/include/console_link.h"
#include "testing/test_support/subprocess.h"

namespace {

// Checks the built shared library against three lists of names: a fixed table, the functions
// declared in the public header, and the dynamic symbols nm reports. Header and table must be
// equal, each table name must resolve through dlsym, and no defined symbol may be missing from the
// header, so an export added or removed in one place alone fails a test.
const std::string kLibrary = CORVEL_BINARY_DIR "/console_link/libconsole_link.so";

TEST(LibraryExports, BuiltExportsResolveByName) {
  void* library = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();

  // decltype takes the signature from the header without evaluating h01, so the calls below go
  // through the pointer found in the loaded library.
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
  // dlsym looks up linker names, so the mangled form is needed: this one is
  // bridge::initCoreOnce(), and the plain C++ spelling would be absent even if the function were
  // exported.
  EXPECT_EQ(dlsym(library, "_ZN6bridge12initCoreOnceEv"), nullptr);
  dlclose(library);
}

// Every export of the library: h01 to h33 but h02 and h30.
std::set<std::string> exportTable() {
  std::set<std::string> names;
  for (int n = 1; n <= 33; ++n) {
    if (n == 2 || n == 30) continue;
    char name[8];
    std::snprintf(name, sizeof name, "h%02d", n);
    names.insert(name);
  }
  return names;
}

// The names of the functions the public header declares.
std::set<std::string> declaredFunctions() {
  std::ifstream file(CORVEL_SOURCE_DIR "/console_link/include/console_link.h");
  const std::string header((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Excluding ; and ( before the name keeps a match inside one declaration, and group 1 is the
  // name itself: "CONSOLE_LINK_EXPORT int h05(" would give h05.
  const std::regex declaration(R"(CONSOLE_LINK_EXPORT[^;(]*\b(h[0-9]+)\s*\()");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration);
       it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// The dynamic symbols the library defines.
std::set<std::string> definedSymbols() {
  std::set<std::string> defined;
  // -D reads the dynamic symbol table and --defined-only leaves out what the library merely
  // imports.
  const test_support::SubprocessResult nm =
      test_support::runSubprocess("nm", {"-D", "--defined-only", kLibrary});
  EXPECT_EQ(nm.status, 0) << nm.err;
  std::istringstream lines(nm.out);
  for (std::string line; std::getline(lines, line);) {
    // "<address> <type> <name>"
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) defined.insert(name);
  }
  return defined;
}

TEST(LibraryExports, EveryExportOfTheTableIsDeclaredAndResolvesByName) {
  const std::set<std::string> table = exportTable();
  ASSERT_EQ(table.size(), 31u);
  EXPECT_EQ(declaredFunctions(), table);

  void* library = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const std::string& name : table) EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  dlclose(library);
}

TEST(LibraryExports, NothingButDeclaredFunctionsIsDefined) {
  const std::set<std::string> declared = declaredFunctions();
  const std::set<std::string> defined = definedSymbols();
  // With no symbols read, the loop below would pass without checking anything.
  ASSERT_FALSE(defined.empty());
  for (const std::string& name : defined) EXPECT_TRUE(declared.count(name)) << name;
}

}  // namespace
