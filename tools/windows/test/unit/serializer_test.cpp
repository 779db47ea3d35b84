// The serializer driven by a pretend socket that takes a few bytes a call,
// or nothing at all between calls: whatever the cuts, the bytes out are the
// response, and the serializer ends done.
#include "http/protocol/serializer.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include <memory>
#include <string>
#include <vector>

#include "files/multipart_source.hpp"
#include "files/ranges.hpp"
#include "host/file.hpp"
#include "temp_dir.hpp"

namespace {

using http::ResponseSerializer;
using Kind = ResponseSerializer::Next::Kind;

http::RequestFacts getFacts() {
  http::RequestFacts f;
  f.method = "GET";
  return f;
}

// A handle of its own to the file at `path`, for a held file that keeps one.
std::intptr_t openHandle(const std::string& path) {
#ifdef _WIN32
  return reinterpret_cast<std::intptr_t>(
      ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
#else
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

// A source of bytes only, handed out in pieces of 1,000.
class ByteSource : public http::BodySource {
 public:
  explicit ByteSource(std::string bytes) : bytes_(std::move(bytes)) {}
  Piece next() override {
    Piece p;
    if (at_ >= bytes_.size()) return p;
    p.kind = Piece::Kind::bytes;
    p.bytes = std::string_view(bytes_).substr(at_, 1000);
    return p;
  }
  void advance(std::int64_t sent) override { at_ += static_cast<std::size_t>(sent); }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

enum class Body { none, memory, heldFile, file, source, multipart };

struct Response {
  std::unique_ptr<http::ResponseWriter> writer;
  std::string head;
  std::string expected;  // the whole response
  bool filePieces = false;
};

class Serializer : public testing::Test {
 protected:
  static constexpr std::size_t largeSize = 300 * 1024;  // more than a file part

  Response make(Body body) {
    Response r;
    r.writer = std::make_unique<http::ResponseWriter>(getFacts());
    http::ResponseWriter& w = *r.writer;
    std::string bodyBytes;
    switch (body) {
      case Body::none:
        w.writeHeader(204);
        break;
      case Body::memory:
        // No length: framed chunked, the framing in segments of its own.
        bodyBytes = pattern(5000);
        w.write(bodyBytes);
        break;
      case Body::heldFile: {
        bodyBytes = pattern(12 * 1024);
        host::FileStatus status;
        status.size = static_cast<std::int64_t>(bodyBytes.size());
        status.isRegular = true;
        // Every read of a held file is answered from its bytes; its handle is
        // what lets its bytes go by the system's file transmission.
        held_ = std::make_shared<host::File>(openHandle(heldPath_), status, bodyBytes);
        EXPECT_TRUE(held_->hasHandle());
        w.header().set("Content-Length", std::to_string(bodyBytes.size()));
        w.copyFrom(http::fileRegion(held_, 0, status.size), status.size);
        r.filePieces = true;
        break;
      }
      case Body::file:
        bodyBytes = large_.substr(1000, largeSize - 2000);
        w.header().set("Content-Length", std::to_string(bodyBytes.size()));
        w.copyFrom(http::fileRegion(file_, 1000, static_cast<std::int64_t>(bodyBytes.size())),
                   static_cast<std::int64_t>(bodyBytes.size()));
        r.filePieces = true;
        break;
      case Body::source:
        bodyBytes = pattern(40'000);
        w.header().set("Content-Length", std::to_string(bodyBytes.size()));
        w.copyFrom(std::make_shared<ByteSource>(bodyBytes),
                   static_cast<std::int64_t>(bodyBytes.size()));
        break;
      case Body::multipart: {
        const std::vector<files::ByteRange> ranges{{10, 20}, {100, 30'000}, {200'000, 70'000}};
        files::MultipartBody expected(ranges, "B", "text/plain", largeSize);
        for (auto s = expected.next(); s.kind != files::MultipartBody::Step::Kind::done;
             s = expected.next()) {
          if (s.kind == files::MultipartBody::Step::Kind::write) {
            bodyBytes += s.bytes;
          } else {
            bodyBytes += large_.substr(static_cast<std::size_t>(s.offset),
                                       static_cast<std::size_t>(s.length));
          }
        }
        w.header().set("Content-Length", std::to_string(bodyBytes.size()));
        w.copyFrom(files::multipartSource(
                       files::MultipartBody(ranges, "B", "text/plain", largeSize), file_),
                   static_cast<std::int64_t>(bodyBytes.size()));
        r.filePieces = true;
        break;
      }
    }
    w.finish();
    r.head = w.headerBytes();
    r.expected = r.head;
    if (body == Body::memory) {
      for (const auto& s : w.outgoing().segments) r.expected += s.view();
    } else {
      r.expected += bodyBytes;
    }
    return r;
  }

  void SetUp() override {
    large_ = pattern(largeSize);
    int error = 0;
    file_ = host::openFileForReading(dir_.write("large.bin", large_), error);
    ASSERT_NE(file_, nullptr) << error;
    // Written once: on Windows a file that a handle has open cannot be written again.
    heldPath_ = dir_.write("held.bin", pattern(12 * 1024));
  }

  testing_files::TempDir dir_;
  std::string large_;
  std::shared_ptr<host::File> file_;
  std::shared_ptr<host::File> held_;
  std::string heldPath_;
};

// The pretend socket: takes at most `take` bytes a call, and with `blocking`
// nothing every other call; file pieces are read from their file. It gives up
// past `most` bytes or as many calls as could ever be needed for them.
std::string sendThrough(ResponseSerializer& s, std::size_t take, bool blocking, bool& inParts,
                        std::size_t most) {
  std::string out;
  bool blockNow = false;
  std::vector<char> buf;
  for (std::size_t calls = 0;; ++calls) {
    if (out.size() > most || calls > 2 * most + 16) {
      ADD_FAILURE() << "no end after " << out.size() << " bytes in " << calls << " calls";
      return out;
    }
    const ResponseSerializer::Next n = s.next();
    if (n.kind == Kind::done) return out;
    if (n.kind == Kind::failed) {
      ADD_FAILURE() << "failed after " << out.size() << " bytes";
      return out;
    }
    blockNow = blocking && !blockNow;
    if (n.kind == Kind::bytes) {
      EXPECT_EQ(n.size, n.bytes[0].size() + n.bytes[1].size());
      EXPECT_FALSE(n.more && n.last);
      if (blockNow) {
        s.consume(0);
        continue;
      }
      const std::size_t k = std::min(take, n.size);
      const std::string all = std::string(n.bytes[0]) + std::string(n.bytes[1]);
      out.append(all, 0, k);
      s.consume(k);
      if (n.last && k == n.size) {
        EXPECT_EQ(s.next().kind, Kind::done) << "the last bytes went, and more is asked for";
      }
      continue;
    }
    EXPECT_TRUE(n.kind == Kind::file) << "a file piece is copied only when file sends fail";
    if (blockNow) continue;
    inParts = inParts || n.inParts;
    std::int64_t k =
        std::min(static_cast<std::int64_t>(std::min<std::size_t>(take, 1 << 30)), n.length);
    if (n.inParts) k = std::min(k, sizes::filePart);
    buf.resize(static_cast<std::size_t>(k));
    const std::int64_t got = n.file->readAt(buf.data(), buf.size(), n.offset);
    EXPECT_EQ(got, k);
    out.append(buf.data(), static_cast<std::size_t>(got));
    s.consumeFile(got);
  }
}

TEST_F(Serializer, BytesOutAreTheResponseHoweverTheSocketTakesThem) {
  const Body bodies[] = {Body::none, Body::memory, Body::heldFile,
                         Body::file, Body::source, Body::multipart};
  const std::size_t takes[] = {1, 7, 4096, std::size_t(-1)};
  for (const Body body : bodies) {
    for (const std::size_t take : takes) {
      for (const bool blocking : {false, true}) {
        SCOPED_TRACE(testing::Message() << "body " << static_cast<int>(body) << ", take " << take
                                        << (blocking ? ", blocked between" : ""));
        Response r = make(body);
        ResponseSerializer s(r.head, *r.writer, {.heldFromFile = true, .heldBack = true});
        bool inParts = false;
        const std::string out = sendThrough(s, take, blocking, inParts, r.expected.size());
        ASSERT_EQ(out.size(), r.expected.size());
        EXPECT_TRUE(out == r.expected);
        EXPECT_EQ(s.next().kind, Kind::done);
        EXPECT_FALSE(s.heldBack());
        // What a source sent is counted, so the response is known to be whole.
        EXPECT_EQ(r.writer->written(), r.writer->declaredLength() == -1
                                           ? r.writer->written()
                                           : r.writer->declaredLength());
        EXPECT_EQ(inParts, body == Body::file);
      }
    }
  }
}

// Without file sends a held file goes from its bytes, before its first byte
// is sent by the file or ever; a source's file pieces are copied.
TEST_F(Serializer, RefusedFileSendsFallBackToMemoryOrCopies) {
  struct Row {
    Body body;
    std::int64_t sentByFile;  // before the refusal
    bool goesOn;
    Kind after;
  };
  const Row rows[] = {
      {Body::heldFile, 0, true, Kind::bytes},
      {Body::heldFile, 100, false, Kind::file},  // held bytes would join the file's
      {Body::file, 0, true, Kind::copy},
      {Body::file, 100, true, Kind::copy},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "body " << static_cast<int>(row.body) << ", " << row.sentByFile << " sent");
    Response r = make(row.body);
    ResponseSerializer s(r.head, *r.writer, {.heldFromFile = true, .heldBack = false});
    ResponseSerializer::Next n = s.next();
    ASSERT_EQ(n.kind, Kind::bytes);
    s.consume(n.size);
    n = s.next();
    ASSERT_EQ(n.kind, Kind::file);
    std::string out = r.head;
    if (row.sentByFile > 0) {
      out.append(r.expected, r.head.size(), static_cast<std::size_t>(row.sentByFile));
      s.consumeFile(row.sentByFile);
      ASSERT_EQ(s.next().kind, Kind::file);
    }
    EXPECT_EQ(s.fileSendRefused(), row.goesOn);
    if (!row.goesOn) continue;
    n = s.next();
    EXPECT_EQ(n.kind, row.after);
    // The rest goes on from where the file stopped.
    for (; n.kind != Kind::done && out.size() <= r.expected.size(); n = s.next()) {
      if (n.kind == Kind::bytes) {
        out += std::string(n.bytes[0]) + std::string(n.bytes[1]);
        s.consume(n.size);
        continue;
      }
      ASSERT_EQ(n.kind, Kind::copy);
      std::string buf(static_cast<std::size_t>(n.length), '\0');
      ASSERT_EQ(n.file->readAt(buf.data(), buf.size(), n.offset), n.length);
      out += buf;
      s.consumeFile(n.length);
    }
    EXPECT_TRUE(out == r.expected);
  }
}

// A closing response holds its last bytes back for the end of the stream,
// where the system can; a held file's bytes then leave from memory.
TEST_F(Serializer, ClosingResponseHoldsItsBytesBackAndSendsHeldFilesFromMemory) {
  for (const bool canHoldBack : {false, true}) {
    Response r = make(Body::heldFile);
    r.writer = std::make_unique<http::ResponseWriter>(getFacts());
    r.writer->header().set("Connection", "close");
    const auto size = static_cast<std::int64_t>(held_->heldBytes().size());
    r.writer->header().set("Content-Length", std::to_string(size));
    r.writer->copyFrom(http::fileRegion(held_, 0, size), size);
    r.writer->finish();
    r.head = r.writer->headerBytes();
    ResponseSerializer s(r.head, *r.writer, {.heldFromFile = true, .heldBack = canHoldBack});
    EXPECT_EQ(s.heldBack(), canHoldBack);
    const ResponseSerializer::Next n = s.next();
    ASSERT_EQ(n.kind, Kind::bytes);
    EXPECT_TRUE(n.last);
    EXPECT_EQ(n.size, r.head.size() + held_->heldBytes().size());
  }
}

// A held file that keeps no handle has nothing to transmit its bytes from:
// they leave from memory with the head, however large.
TEST_F(Serializer, HeldFileWithoutHandleLeavesFromMemory) {
  const std::string bytes = pattern(12 * 1024);
  host::FileStatus status;
  status.size = static_cast<std::int64_t>(bytes.size());
  status.isRegular = true;
  auto held = std::make_shared<host::File>(status, bytes);
  auto writer = std::make_unique<http::ResponseWriter>(getFacts());
  writer->header().set("Content-Length", std::to_string(bytes.size()));
  writer->copyFrom(http::fileRegion(held, 0, status.size), status.size);
  writer->finish();
  const std::string head = writer->headerBytes();
  ResponseSerializer s(head, *writer, {.heldFromFile = true, .heldBack = false});
  const ResponseSerializer::Next n = s.next();
  ASSERT_EQ(n.kind, Kind::bytes);
  EXPECT_EQ(n.size, head.size() + bytes.size());
  EXPECT_EQ(std::string(n.bytes[1]), bytes);
}

}  // namespace
