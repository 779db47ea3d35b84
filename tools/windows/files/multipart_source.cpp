/*
 * Turns the steps of a multipart body into pieces to send, either bytes or a region of the open
 * file. next() shows what is left of the current step without consuming it; advance() takes off
 * what was sent, and a used-up step makes next() fetch another.
 */
#include "files/multipart_source.hpp"

#include <utility>

namespace files {

namespace {

class MultipartSource : public http::BodySource {
 public:
  MultipartSource(MultipartBody body, std::shared_ptr<host::File> file)
      : body_(std::move(body)), file_(std::move(file)) {}

  Piece next() override {
    for (;;) {
      switch (step_.kind) {
        case MultipartBody::Step::Kind::write:
          if (!step_.bytes.empty()) {
            Piece piece;
            piece.kind = Piece::Kind::bytes;
            piece.bytes = step_.bytes;
            return piece;
          }
          break;
        case MultipartBody::Step::Kind::copy:
          if (step_.length > 0) {
            Piece piece;
            piece.kind = Piece::Kind::file;
            // A bare pointer, good only while this source or another owner holds the file.
            piece.file = file_.get();
            piece.offset = step_.offset;
            piece.length = step_.length;
            return piece;
          }
          break;
        case MultipartBody::Step::Kind::done:
          // Until body_.next() has run once, done is just the starting value; after that it ends
          // the body, however often next() is called.
          if (started_) return {};
          break;
      }
      started_ = true;
      step_ = body_.next();
    }
  }

  // `sent` must not exceed what the last piece held.
  void advance(std::int64_t sent) override {
    if (step_.kind == MultipartBody::Step::Kind::write) {
      step_.bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (step_.kind == MultipartBody::Step::Kind::copy) {
      // Sending 20 of offset 100, length 50 leaves offset 120, length 30.
      step_.offset += sent;
      step_.length -= sent;
    }
  }

 private:
  MultipartBody body_;
  std::shared_ptr<host::File> file_;
  MultipartBody::Step step_;  // what is left of the current step
  bool started_ = false;
};

}  // namespace

std::shared_ptr<http::BodySource> multipartSource(MultipartBody body,
                                                  std::shared_ptr<host::File> file) {
  return std::make_shared<MultipartSource>(std::move(body), std::move(file));
}

}  // namespace files
