// Times 1,000,000 extension lookups, the extension table's build from the
// host's registrations, and 1,000,000 sniffs, and counts the heap allocations
// a lookup makes (the common ASCII lookup should make none).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "files/mime.hpp"
#include "files/sniff.hpp"
#include "host/content_types.hpp"

namespace {
std::atomic<long long> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

constexpr std::array<std::string_view, 10> names = {
    "app.css",    "index.html", "photo.JPG",      "data.json", "README",
    "font.woff2", "bundle.mjs", "archive.tar.gz", "icon.SVG",  "notes.unknownext",
};

void extensionLookup(benchmark::State& state) {
  files::typeForName("warm.css");  // the table is built once, outside the timing
  std::size_t i = 0;
  const long long before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(files::typeForName(names[i]));
    i = i + 1 == names.size() ? 0 : i + 1;
  }
  state.counters["allocs_per_lookup"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(extensionLookup)->Iterations(1'000'000);

// The whole first-use build: reading the host's registrations and filling the
// table, which a fresh process's first file response waits for.
void tableBuild(benchmark::State& state) {
  for (auto _ : state) {
    const auto [count, bytes] = host::expectedHostContentTypeRegistrations();
    files::ExtensionTable table = files::buildExtensionTable(
        host::forEachHostContentTypeRegistration, host::lowerUnicode, {count, bytes});
    benchmark::DoNotOptimize(table.typeForName("x.css"));
  }
}
BENCHMARK(tableBuild)->Unit(benchmark::kMicrosecond);

std::vector<std::string> sniffInputs() {
  std::vector<std::string> inputs;
  inputs.push_back("  \n<!DOCTYPE html><html><head><title>t</title></head>" +
                   std::string(450, ' '));
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.resize(512, '\x01');
  inputs.push_back(png);
  std::string text;
  while (text.size() < 512) text += "plain words and numbers 0123456789\n";
  inputs.push_back(text.substr(0, 512));  // the text row scans all 512 bytes
  std::string mp4(
      "\x00\x00\x00\x18"
      "ftypisom\x00\x00\x02\x00isommp41",
      24);
  mp4.resize(512, '\0');
  inputs.push_back(mp4);
  std::string binary(512, 'a');
  binary[300] = '\0';  // falls through every row to the fall-back
  inputs.push_back(binary);
  return inputs;
}

void sniff(benchmark::State& state) {
  const std::vector<std::string> inputs = sniffInputs();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(files::sniffContentType(inputs[i]));
    i = i + 1 == inputs.size() ? 0 : i + 1;
  }
}
BENCHMARK(sniff)->Iterations(1'000'000);

}  // namespace

BENCHMARK_MAIN();
