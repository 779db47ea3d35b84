// The bytes of one response in the order they go out, with no I/O: the
// serializer hands out what goes next (bytes from memory, or a piece of an
// open file) and is told how much of it went. The connection's socket loops
// make the system calls; the rules of what follows what live here alone, so
// they are tested without a socket.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/file.hpp"
#include "http/protocol/response.hpp"
#include "sizes.hpp"

namespace host {
class File;
}

namespace http {

/// What the system offers the serializer.
struct SendAbilities {
  /// A held file's bytes above `sizes::oneWrite` may go from the file by the
  /// system's file transmission (not on Windows, where it completes through
  /// the I/O port).
  bool heldFromFile = false;
  /// A send may hold its bytes back so that they leave with the next send or
  /// the end of the stream.
  bool heldBack = false;
};

class ResponseSerializer {
 public:
  /// What goes out next.
  struct Next {
    enum class Kind : std::uint8_t {
      bytes,   ///< `bytes` from memory
      file,    ///< `length` bytes of `file` from `offset`, by the system's file transmission
      copy,    ///< the same piece of a file, to be copied: the system sends no file here
      done,    ///< the response has gone whole
      failed,  ///< it cannot be completed: its body ended short
    };
    Kind kind = Kind::done;
    std::array<std::string_view, 2> bytes{};  ///< the rest of the head, then body bytes
    std::size_t size = 0;                     ///< of `bytes`
    /// More of the response follows `bytes` in another call: they are held back.
    bool more = false;
    /// `bytes` end the response, and nothing of them is counted: once all
    /// have gone it is done, and the serializer need not be told.
    bool last = false;
    // For a file piece only, so not set for bytes.
    host::File* file;
    std::int64_t offset;
    std::int64_t length;
    /// A large file body goes out a part at a time (see `sizes::filePart`).
    bool inParts;
  };

  /// A serializer with nothing to send.
  ResponseSerializer() = default;
  /// A serializer at the start of the response `writer` holds, whose head is
  /// `head`; both must outlive it, or be given again with rebind().
  ResponseSerializer(std::string_view head, ResponseWriter& writer, SendAbilities can) {
    start(head, writer, can);
  }
  /// Starts again, as the constructor does.
  void start(std::string_view head, ResponseWriter& writer, SendAbilities can) {
    head_ = head;
    writer_ = &writer;
    can_ = can;
    headSent_ = 0;
    piece_ = {};
    heldBack_ = can.heldBack && writer.closeAfterReply();
    noFileSend_ = false;
    enterSegment(0);
  }

  /// The same response after its writer and head text moved.
  void rebind(std::string_view head, ResponseWriter& writer) {
    head_ = head;
    writer_ = &writer;
  }

  /// What goes next; the same until consume() or consumeFile() says what went.
  Next next();
  /// `n` of the bytes handed out have gone.
  void consume(std::size_t n);
  /// `n` bytes of the file piece handed out have gone.
  void consumeFile(std::int64_t n);
  /// The system refused to send the file piece handed out: a held file's
  /// bytes go from memory instead, a source's file pieces are copied. False
  /// when bytes of the held file have already gone, which the held bytes must
  /// not join.
  bool fileSendRefused();

  /// A closing response: its last bytes are held back for the end of the stream.
  bool heldBack() const { return heldBack_; }

 private:
  // Where the bytes of the body segment under way come from.
  enum class Part : std::uint8_t {
    none,      // past the last segment
    memory,    // framed or held bytes
    heldFile,  // held bytes sent from the file they were read from
    source,    // a body source, pulled piece by piece
  };

  Outgoing::Segment& segment() { return writer_->outgoing().segments[segment_]; }
  void enterSegment(std::size_t index);
  bool heldGoesFromFile(const Outgoing::Segment& s) const {
    return can_.heldFromFile && !noFileSend_ && s.heldFile != nullptr && s.heldFile->hasHandle() &&
           s.held.size() > sizes::oneWrite && !writer_->closeAfterReply();
  }
  void countSource(std::int64_t n) {
    segment().source->advance(n);
    segmentSent_ += n;
    writer_->addSent(n);
  }

  std::string_view head_;
  ResponseWriter* writer_ = nullptr;
  SendAbilities can_;
  std::size_t headSent_ = 0;
  std::size_t segment_ = 0;       // the segment under way
  std::int64_t segmentSent_ = 0;  // of its bytes; for a source, of its limit
  // The source's piece in hand: bytes still to send, or a file piece.
  BodySource::Piece piece_;
  Part part_ = Part::none;
  bool heldBack_ = false;
  bool pieceBegun_ = false;  // a file piece of the source is under way
  bool pieceInParts_ = false;
  bool noFileSend_ = false;  // the system sends no file here
};

// Inlined: these run on every response, and their results are mostly taken apart at once.
[[gnu::always_inline]] inline void ResponseSerializer::enterSegment(std::size_t index) {
  const Outgoing& out = writer_->outgoing();
  segment_ = index;
  segmentSent_ = 0;
  pieceBegun_ = false;
  if (index >= out.segments.size()) {
    part_ = Part::none;
  } else if (out.segments[index].source) {
    part_ = Part::source;
  } else if (heldGoesFromFile(out.segments[index])) {
    part_ = Part::heldFile;
  } else {
    part_ = Part::memory;
  }
}

[[gnu::always_inline]] inline ResponseSerializer::Next ResponseSerializer::next() {
  Next n;
  std::size_t at = 0;
  if (headSent_ < head_.size()) {
    n.bytes[at++] = std::string_view(head_.data() + headSent_, head_.size() - headSent_);
  }
  for (;;) {
    switch (part_) {
      case Part::none:
        break;
      case Part::memory: {
        const Outgoing& out = writer_->outgoing();
        const std::string_view all = out.segments[segment_].view();
        const auto sent = static_cast<std::size_t>(segmentSent_);
        n.bytes[at] = std::string_view(all.data() + sent, all.size() - sent);
        if (n.bytes[at].empty()) {
          enterSegment(segment_ + 1);  // its bytes have all gone, or it had none
          continue;
        }
        n.more = segment_ + 1 < out.segments.size();
        break;
      }
      case Part::heldFile:
        if (at > 0) {
          n.more = true;  // the head, with the file's bytes to follow
          break;
        }
        {
          const Outgoing::Segment& s = segment();
          n.kind = Next::Kind::file;
          n.file = s.heldFile;
          n.offset = s.heldOffset + segmentSent_;
          n.length = static_cast<std::int64_t>(s.held.size()) - segmentSent_;
          n.inParts = false;
        }
        return n;
      case Part::source: {
        const Outgoing::Segment& s = segment();
        if (piece_.kind == BodySource::Piece::Kind::bytes && !piece_.bytes.empty()) {
          n.bytes[at] = piece_.bytes;
          n.more = segment_ + 1 < writer_->outgoing().segments.size() ||
                   segmentSent_ + static_cast<std::int64_t>(piece_.bytes.size()) < s.limit;
          n.size = n.bytes[0].size() + n.bytes[1].size();
          n.kind = Next::Kind::bytes;
          return n;  // a source counts what it sends
        }
        if (at > 0) {
          n.more = true;  // the head, with the source's bytes to follow
          break;
        }
        if (piece_.kind == BodySource::Piece::Kind::file) {
          n.kind = noFileSend_ ? Next::Kind::copy : Next::Kind::file;
          n.file = piece_.file;
          n.offset = piece_.offset;
          n.length = piece_.length;
          n.inParts = pieceInParts_;
          return n;
        }
        if (segmentSent_ >= s.limit) {
          enterSegment(segment_ + 1);
          continue;
        }
        BodySource::Piece p = s.source->next();
        if (p.kind == BodySource::Piece::Kind::end || p.kind == BodySource::Piece::Kind::failed) {
          n.kind = Next::Kind::failed;  // the body ended short
          return n;
        }
        const std::int64_t left = s.limit - segmentSent_;
        if (p.kind == BodySource::Piece::Kind::file && !p.file->hasHandle()) {
          // A file that holds its bytes alone has nothing to transmit them from.
          const std::string_view held = p.file->heldBytes();
          if (p.offset < 0 || static_cast<std::uint64_t>(p.offset) >= held.size()) {
            n.kind = Next::Kind::failed;  // the body ended short
            return n;
          }
          const std::string_view bytes =
              held.substr(static_cast<std::size_t>(p.offset), static_cast<std::size_t>(p.length));
          p = {};
          p.kind = BodySource::Piece::Kind::bytes;
          p.bytes = bytes;
        }
        if (p.kind == BodySource::Piece::Kind::bytes) {
          p.bytes = p.bytes.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                          left, static_cast<std::int64_t>(p.bytes.size()))));
        } else {
          p.length = std::min(p.length, left);
          if (!pieceBegun_) {
            pieceBegun_ = true;
            pieceInParts_ = p.length > sizes::filePart;
          }
        }
        piece_ = p;
        continue;
      }
    }
    break;
  }
  n.size = n.bytes[0].size() + n.bytes[1].size();
  if (n.size == 0) return n;  // done: nothing is left
  n.kind = Next::Kind::bytes;
  n.last = !n.more;
  return n;
}

[[gnu::always_inline]] inline void ResponseSerializer::consume(std::size_t n) {
  const std::size_t inHead = std::min(n, head_.size() - headSent_);
  headSent_ += inHead;
  n -= inHead;
  switch (part_) {
    case Part::none:
    case Part::heldFile:
      return;
    case Part::memory:
      segmentSent_ += static_cast<std::int64_t>(n);
      if (static_cast<std::size_t>(segmentSent_) == segment().view().size()) {
        enterSegment(segment_ + 1);
      }
      return;
    case Part::source:
      if (n == 0) return;
      piece_.bytes.remove_prefix(n);
      countSource(static_cast<std::int64_t>(n));
      if (piece_.bytes.empty()) piece_ = {};
      return;
  }
}

inline void ResponseSerializer::consumeFile(std::int64_t n) {
  if (part_ == Part::heldFile) {
    segmentSent_ += n;
    if (segmentSent_ == static_cast<std::int64_t>(segment().held.size())) {
      enterSegment(segment_ + 1);
    }
    return;
  }
  // The source is asked again for the rest of its piece.
  countSource(n);
  if (n == piece_.length) pieceBegun_ = false;
  piece_ = {};
}

inline bool ResponseSerializer::fileSendRefused() {
  noFileSend_ = true;
  if (part_ != Part::heldFile) return true;
  // Before its first byte the held bytes stand in; after it they would join a second source.
  if (segmentSent_ > 0) return false;
  part_ = Part::memory;
  return true;
}

}  // namespace http
