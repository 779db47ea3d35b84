// Peak memory of a two-range multipart response over a 1 GiB sparse file:
// runs the content response, then pulls the body the way the connection's
// copy path does (64 KiB reads) into a null sink, and prints the process's
// peak resident size before and after. Linux only for the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/content.hpp"
#include "host/file.hpp"
#include "http/protocol/request.hpp"
#include "http/protocol/response.hpp"

namespace {

std::string peakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  }
  return " unknown";
}

// Sends nothing anywhere; returns the bytes the source gave within `limit`.
std::int64_t drain(http::BodySource& source, std::int64_t limit) {
  std::vector<char> buffer(65536);
  std::int64_t total = 0;
  while (total < limit) {
    const http::BodySource::Piece p = source.next();
    if (p.kind == http::BodySource::Piece::Kind::bytes) {
      const auto n =
          std::min<std::int64_t>(static_cast<std::int64_t>(p.bytes.size()), limit - total);
      total += n;
      source.advance(n);
    } else if (p.kind == http::BodySource::Piece::Kind::file) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
          {p.length, limit - total, static_cast<std::int64_t>(buffer.size())}));
      const std::int64_t n = p.file->readAt(buffer.data(), want, p.offset);
      if (n <= 0) break;
      total += n;
      source.advance(n);
    } else {
      break;
    }
  }
  return total;
}

}  // namespace

int main() {
  constexpr std::int64_t size = std::int64_t(1) << 30;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("range-rss-" + std::to_string(std::time(nullptr)));
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / "sparse.bin";
  { std::ofstream create(path, std::ios::binary); }
  std::filesystem::resize_file(path, size);  // sparse: no disk blocks are written

  std::printf("peak resident before: %s\n", peakResident().c_str());
  const auto started = std::chrono::steady_clock::now();
  {
    int error = 0;
    std::shared_ptr<host::File> file = host::openFileForReading(path.string(), error);
    if (!file) {
      std::fprintf(stderr, "cannot open %s\n", path.string().c_str());
      return 1;
    }
    http::Request request;
    request.method = "GET";
    request.headers = http::Headers(
        std::vector<http::Headers::Field>{{"Range", "bytes=0-536870911,536870912-1073741823"}});
    http::ResponseWriter w(http::RequestFacts::of(request));
    files::serveContent(w, request, "sparse.bin", files::ModTime{1'700'000'000, 0}, size,
                        std::move(file));
    w.finish();
    std::int64_t body = 0;
    for (http::Outgoing::Segment& segment : w.outgoing().segments) {
      body += segment.source ? drain(*segment.source, segment.limit)
                             : static_cast<std::int64_t>(segment.bytes.size());
    }
    std::printf("status %d, Content-Length %lld, body bytes pulled %lld\n", w.status(),
                static_cast<long long>(w.declaredLength()), static_cast<long long>(body));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("peak resident after:  %s\n", peakResident().c_str());
  std::printf("time: %.2f s\n", seconds);
  std::filesystem::remove_all(dir);
  return 0;
}
