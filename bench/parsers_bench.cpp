// Lines per second through the line parsers: each CAS format, the Rice Lake
// and Keli drivers, malformed lines, and a mixed corpus of all of them; the
// mixed corpus also through the regular-expression transcription of the CAS
// patterns, for comparison. Every parser benchmark reports the heap
// allocations it makes per line.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "allocation_count.hpp"
#include "common/cas_regex_reference.hpp"
#include "serial_core/drivers/cas/cas_protocol.hpp"
#include "serial_core/drivers/keli/d2008.hpp"
#include "serial_core/drivers/ricelake/iq355.hpp"

namespace {

using namespace std::string_literals;
using Corpus = std::vector<std::string>;

// 22 bytes each: status, type, the two flag bytes, weight, unit, CR and ETX. The length
// comes from the literal itself, so it cannot run past the end.
const Corpus kCi2001a = {
    "ST,GS,\x01\x80,  12.345 kg\r\x03"s,
    "US,NT,\x01\xA4, -12.345 lb\r\x03"s,
    "OL,TW,\x05\x81,+0012.34 g \r\x03"s,
};
const Corpus kContinuousStandard = {"ST,GS,12.34kg", "OL,GS,+  12.34kg", "US,NT,-   1.50 lb",
                                    "ST,TW,+ 100.0kg"};
const Corpus kContinuousSimple = {"+ 12.5 kg", "-   0.75lb", "+1234.5 g", "- 3.000 t"};
const Corpus kCiProtocol = {"W-012345", "W+000000", "W+123456", "W-000001"};
const Corpus kPrProtocol = {"ST,GS,+0012.34kg", "US,NT,-0001.50lb", "ST,TW,+0100.00kg", "US,GS, - 0000.5 g"};
const Corpus kRiceLake = {"\x02-  12.50KG ", "\x02    0.00LNM", "\x02  100.25KGO", "\x02^  12.50KG "};
const Corpus kGeneric = {"Gross 12.5 KG", "net 12.5t", "US,,NT,,-1.5,,lb", "N.W.: 0034.50 kg"};
const Corpus kMalformed = {
    "abc", "", "ST,GS,kg", "\xFF\xFE\xFD garbage", "=====", "ERR OVERLOAD", " ST,GS,+0012.34kg"};
const Corpus kKeliPayloads = {"05.210-", "5.21000", "=5.21000", "5.21000\r\n", "ABCDEFG", "05.2.10"};
const Corpus kKeliStreams = {"=05.210-=05.210-", "junk junk =0A.210-=05.210-=", "=12345678901="};

Corpus mixed() {
  Corpus all;
  for (const Corpus* c : {&kCi2001a, &kContinuousStandard, &kContinuousSimple, &kCiProtocol, &kPrProtocol,
                          &kRiceLake, &kGeneric, &kMalformed}) {
    all.insert(all.end(), c->begin(), c->end());
  }
  return all;
}

template <class Parse>
void run(benchmark::State& state, const Corpus& corpus, Parse parse) {
  std::size_t bytes = 0;
  for (const auto& line : corpus) bytes += line.size();
  const std::uint64_t allocations_before = bench::allocation_count();
  for (auto _ : state) {
    for (const auto& line : corpus) benchmark::DoNotOptimize(parse(line));
  }
  const auto lines = static_cast<double>(state.iterations()) * static_cast<double>(corpus.size());
  const auto allocated = bench::allocation_count() - allocations_before;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["s/line"] =
      benchmark::Counter(lines, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/line"] = static_cast<double>(allocated) / lines;
}

void cas(benchmark::State& state, const Corpus& corpus) {
  run(state, corpus, [](const std::string& line) { return serial_core::CasProtocol::parse_bytes(line); });
}

BENCHMARK_CAPTURE(cas, CI2001A, kCi2001a);
BENCHMARK_CAPTURE(cas, ContinuousStandard, kContinuousStandard);
BENCHMARK_CAPTURE(cas, ContinuousSimple, kContinuousSimple);
BENCHMARK_CAPTURE(cas, CIProtocol, kCiProtocol);
BENCHMARK_CAPTURE(cas, PRProtocol, kPrProtocol);
BENCHMARK_CAPTURE(cas, RiceLakeIQ, kRiceLake);
BENCHMARK_CAPTURE(cas, Generic, kGeneric);
BENCHMARK_CAPTURE(cas, Malformed, kMalformed);
BENCHMARK_CAPTURE(cas, Mixed, mixed());

// The same mixed corpus through the patterns as regular expressions (Boost.Regex).
void cas_regex_reference(benchmark::State& state, const Corpus& corpus) {
  run(state, corpus, [](const std::string& line) { return test_support::cas_reference::parse_bytes(line); });
}
BENCHMARK_CAPTURE(cas_regex_reference, Mixed, mixed());

void ricelake_driver(benchmark::State& state) {
  run(state, kRiceLake,
      [](const std::string& f) { return serial_core::RiceLakeIq355Driver::parse_frame(f); });
}
BENCHMARK(ricelake_driver);

void keli_parse_payload(benchmark::State& state) {
  run(state, kKeliPayloads,
      [](const std::string& p) { return serial_core::KeliD2008Driver::parse_payload(p); });
}
BENCHMARK(keli_parse_payload);

void keli_sniff(benchmark::State& state) {
  run(state, kKeliStreams, [](const std::string& s) { return serial_core::KeliD2008Driver::sniff(s); });
}
BENCHMARK(keli_sniff);

}  // namespace

BENCHMARK_MAIN();
