// The standard-input reader: which lines become commands, their order on the main queue, and
// what the end of input does.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CorvelMacNative/daemon/commands/command_line_reader.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "testing/test_support/video_shm_test_region.h"

namespace {

using commands::parseCommandLine;

TEST(CommandLineParsing, MalformedLinesAreDropped) {
  const char* dropped[] = {
      "",
      "   ",
      "{}",
      "[]",
      R"("quit")",
      "42",
      R"({"cmd":5})",
      R"({"cmd":null})",
      R"({"command":"quit"})",
      R"({"cmd":"quit"} trailing)",
      R"({"cmd":"quit")",
      "{\"cmd\":\"quit\"}\n{\"cmd\":\"quit\"}",
  };
  for (const char* line : dropped) EXPECT_FALSE(parseCommandLine(line)) << line;

  const auto command = parseCommandLine(R"(  {"cmd":"show_subtitle","vi":"Chào","seq":3}  )");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->name, "show_subtitle");
  EXPECT_EQ(command->object.at("vi"), "Chào");
  EXPECT_EQ(command->object.at("seq"), 3);
  ASSERT_TRUE(parseCommandLine(R"({"cmd":"unknown_name"})"));  // names are looked up later
}

TEST(CommandLineParsing, LinesNestedTooDeepAreDropped) {
  // `levels` containers inside the command's own object, in a member no command reads.
  auto nested = [](int levels) {
    std::string line = "{\"cmd\":\"show_menu_overlay\",\"x\":";
    for (int i = 0; i < levels; ++i) line += i % 2 ? "{\"k\":" : "[";
    line += "0";
    for (int i = levels - 1; i >= 0; --i) line += i % 2 ? "}" : "]";
    return line + "}";
  };
  const int limit = commands::kMaxCommandNesting;
  struct Case {
    std::string line;
    bool kept;
  } cases[] = {
      {nested(limit - 1), true},
      {nested(limit), false},
      {nested(1'000'000), false},
      // Brackets inside strings, escaped quotes included, are text, not nesting.
      {"{\"cmd\":\"a\",\"s\":\"" + std::string(200, '[') + "\"}", true},
      // An escaped quote and a string ending in an escaped backslash, then a nested member that
      // brings the whole line to 64 levels, then to 65.
      {"{\"cmd\":\"a\",\"s\":\"\\\"" + std::string(200, '{') + "\\\\\",\"t\":" + nested(limit - 2) + "}",
       true},
      {"{\"cmd\":\"a\",\"s\":\"\\\"" + std::string(200, '{') + "\\\\\",\"t\":" + nested(limit - 1) + "}",
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseCommandLine(c.line).has_value(), c.kept) << c.line.substr(0, 300);
}

TEST(CommandLineParsing, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", fffd},
      {"\xE2\x82", fffd},                    // a cut three-byte sequence is one character
      {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate is never valid
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xC0\xAF", fffd + fffd},  // overlong
  };
  for (const Case& c : cases) EXPECT_EQ(commands::replaceInvalidUtf8(c.bytes), c.text);

  const auto command = parseCommandLine("{\"cmd\":\"show_subtitle\",\"vi\":\"x\xFFy\"}");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->object.at("vi"), "x" + fffd + "y");
}

// Feeds `input` through a pipe to the reader, then runs what it submitted on the main queue.
std::vector<std::string> runReader(const std::string& input, std::size_t pieceBytes = 7) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  platform::MainQueue mainQueue;
  std::vector<std::string> ran;
  std::thread reader([&] {
    commands::runCommandReader(
        fds[0], mainQueue, [&ran](const commands::CommandLine& line) { ran.push_back(line.name); },
        [&ran] { ran.push_back("<terminate>"); });
  });
  // Written in pieces that cut lines in the middle, as a pipe may deliver them.
  for (std::size_t at = 0; at < input.size(); at += pieceBytes) {
    const std::string piece = input.substr(at, pieceBytes);
    EXPECT_EQ(::write(fds[1], piece.data(), piece.size()), ssize_t(piece.size()));
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(ran.empty()) << "nothing runs off the main queue";
  mainQueue.runPending();
  return ran;
}

TEST(CommandReader, CommandsRunInLineOrderAndEndOfInputTerminatesLast) {
  const std::string input =
      "{\"cmd\":\"hide_subtitle\"}\n"
      "{\"cmd\":5}\n"
      "not json\r\n"
      "\n"
      "{\"cmd\":\"show_subtitle\",\"vi\":\"a\"}\r\n"
      "[]\n"
      "{\"cmd\":\"quit\"}";  // the last line needs no line feed
  const std::vector<std::string> expected = {"hide_subtitle", "show_subtitle", "quit", "<terminate>"};
  EXPECT_EQ(runReader(input), expected);
}

// A long list of small objects is read in time linear in its length (the nesting check once made
// it quadratic: minutes for a few MiB, during which "quit" on the next line waited unread).
TEST(CommandReader, ALongListOfObjectsIsReadAndTheNextLineObeyed) {
  std::string line = "{\"cmd\":\"show_menu_overlay\",\"boxes\":[{}";
  for (int i = 1; i < 200'000; ++i) line += ",{}";
  line += "]}";
  const auto command = parseCommandLine(line);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->object.at("boxes").size(), 200'000u);

  const std::vector<std::string> expected = {"show_menu_overlay", "quit", "<terminate>"};
  EXPECT_EQ(runReader(line + "\n{\"cmd\":\"quit\"}\n", 1 << 16), expected);
}

TEST(CommandReader, OverlongLineIsSkippedUpToItsLineFeed) {
  std::string input = "{\"cmd\":\"a\",\"b64\":\"";
  input.append(commands::kMaxCommandLineBytes, 'x');
  input += "\"}\n{\"cmd\":\"next\"}\n";
  const std::vector<std::string> expected = {"next", "<terminate>"};
  EXPECT_EQ(runReader(input, 1 << 20), expected);
}

TEST(CommandReader, EndOfInputRemovesTheRegionNameAndTheWakeSocket) {
  video_region_test::ScopedRegionName name;
  video_region_test::WakeReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  const int fd = ::shm_open(name.name().c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);

  const std::vector<std::string> expected = {"<terminate>"};
  EXPECT_EQ(runReader(""), expected);
  EXPECT_LT(::shm_open(name.name().c_str(), O_RDONLY, 0), 0);
  EXPECT_NE(::access(receiver.path().c_str(), F_OK), 0);
}

}  // namespace
