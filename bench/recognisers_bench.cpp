// Time to judge one detection capture of the worker's size (4,096 bytes) with all four protocol
// recognisers: ordinary scale output, and the inputs that make a backtracking matcher explode.
#include <benchmark/benchmark.h>

#include <string>

#include "api_server/protocol_recognisers.hpp"

namespace {

// Only whole copies that fit are appended, e.g. the 19-byte SICS line gives 215 copies, 4,085
// bytes.
std::string repeat(const std::string& line, std::size_t bytes) {
  std::string out;
  while (out.size() + line.size() <= bytes) out += line;
  return out;
}

void judge(benchmark::State& state, const std::string& capture) {
  for (auto _ : state) benchmark::DoNotOptimize(api_server::recognise_protocol(capture));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(capture.size()));
}

void BM_SicsLines(benchmark::State& state) {
  judge(state, repeat("S S     12.345 kg\r\n", 4096));
}
void BM_FilizolaLines(benchmark::State& state) {
  judge(state, repeat("  12.50 kg G\r\n", 4096));
}
void BM_OhausLineFeedsThenDigits(benchmark::State& state) {
  // 1,365 line feeds plus 2,731 digits make exactly 4,096 bytes; the next case uses the same
  // split.
  judge(state, std::string(1365, '\n') + std::string(2731, '7'));
}
void BM_SpacesThenDigits(benchmark::State& state) {
  judge(state, std::string(1365, ' ') + std::string(2731, '7'));
}
// Four header bytes and 4,092 digits also total 4,096 bytes.
void BM_OneLongNumber(benchmark::State& state) {
  judge(state, "S S " + std::string(4092, '7'));
}

// Times are reported in microseconds, since each benchmark judges one whole capture.
BENCHMARK(BM_SicsLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilizolaLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OhausLineFeedsThenDigits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpacesThenDigits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneLongNumber)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
