// Runs a fuzz target over saved inputs without libFuzzer: each argument is a
// file or a folder of files. A broken invariant aborts, so the test fails.
#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string current;  // the input being run, named when a check aborts

extern "C" void nameInput(int) {
  std::fprintf(stderr, "while replaying %s\n", current.c_str());
}

void runFile(const std::filesystem::path& path) {
  current = path.string();
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A copy of its own, so reading past the end is caught by the sanitizers.
  const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(data.data(), data.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGABRT, nameInput);
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& file : files) {
        runFile(file);
        ++count;
      }
    } else {
      runFile(arg);
      ++count;
    }
  }
  std::printf("%zu inputs replayed\n", count);
  // An empty corpus means a wrong path, not a pass.
  return count == 0 ? 1 : 0;
}
