// The daemon's command line reader against a plain parse of the same line by the JSON library in
// the same run: one "show_menu_overlay" line of n empty boxes (n = 25,000 to 200,000). Reported as
// reader_over_parse; it stays flat as n grows when reading is linear in the line's length (goal:
// at most 1.5 at every n).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvelMacNative/daemon/commands/command_line_reader.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string boxesLine(std::int64_t count) {
  std::string line = "{\"cmd\":\"show_menu_overlay\",\"boxes\":[{}";
  for (std::int64_t i = 1; i < count; ++i) line += ",{}";
  return line + "]}";
}

// Each iteration parses the line once with the library alone and once through the reader, timed
// apart, so load from elsewhere weighs on both alike.
void BM_CommandLineVersusPlainParse(benchmark::State& state) {
  const std::string line = boxesLine(state.range(0));
  double parseSeconds = 0, readerSeconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    nlohmann::json plain = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    benchmark::DoNotOptimize(plain);
    parseSeconds += secondsSince(start);

    start = std::chrono::steady_clock::now();
    auto command = commands::parseCommandLine(line);
    benchmark::DoNotOptimize(command);
    const double elapsed = secondsSince(start);
    readerSeconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * line.size()));
  state.counters["reader_over_parse"] =
      benchmark::Counter(parseSeconds > 0 ? readerSeconds / parseSeconds : 0);
}

BENCHMARK(BM_CommandLineVersusPlainParse)
    ->RangeMultiplier(2)
    ->Range(25'000, 200'000)
    ->ArgName("boxes")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
