// Entity-tag lists of If-Match and If-None-Match, and the conditional fields
// around them. Input: the entity tag of the file, a NUL, then the field values
// (If-Match, If-None-Match, If-Range, Range), each ended by a NUL.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "files/preconditions.hpp"

namespace {

using files::Condition;

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::string_view etag = input.until('\0');
  files::ConditionalFields fields;
  fields.ifMatch = input.until('\0');
  fields.ifNoneMatch = input.until('\0');
  fields.ifRange = input.until('\0');
  fields.range = input.until('\0');

  // A scanned tag is the front of the text, and the rest follows it.
  for (std::string_view text : {fields.ifMatch, fields.ifNoneMatch, fields.ifRange}) {
    if (const std::optional<files::EntityTag> tag = files::scanEntityTag(text)) {
      const std::string_view t = trimmed(text);
      FUZZ_CHECK(tag->tag.size() >= 2 && tag->tag.back() == '"');
      FUZZ_CHECK(t.substr(0, tag->tag.size()) == tag->tag);
      FUZZ_CHECK(t.substr(tag->tag.size()) == tag->rest);
    }
  }

  const Condition ifMatch = files::checkIfMatch(fields.ifMatch, etag);
  const Condition ifNoneMatch = files::checkIfNoneMatch(fields.ifNoneMatch, etag);
  FUZZ_CHECK((ifMatch == Condition::absent) == fields.ifMatch.empty());
  FUZZ_CHECK((ifNoneMatch == Condition::absent) == fields.ifNoneMatch.empty());
  // One list read both ways: a strong match is a weak one too.
  if (!fields.ifMatch.empty() && fields.ifMatch.find('*') == std::string_view::npos &&
      ifMatch == Condition::yes) {
    FUZZ_CHECK(files::checkIfNoneMatch(fields.ifMatch, etag) == Condition::no);
  }
  // The file's own tag is found in a list of itself, weakly always and
  // strongly unless it is weak.
  if (const std::optional<files::EntityTag> own = files::scanEntityTag(etag);
      own && own->rest.empty()) {
    const bool weak = own->tag.substr(0, 2) == "W/";
    for (const std::string& list :
         {std::string(own->tag), " ,\t" + std::string(own->tag) + " , "}) {
      FUZZ_CHECK(files::checkIfNoneMatch(list, own->tag) == Condition::no);
      FUZZ_CHECK(files::checkIfMatch(list, own->tag) == (weak ? Condition::no : Condition::yes));
    }
  }

  for (std::string_view method : {"GET", "HEAD", "POST"}) {
    const std::optional<files::ModTime> modTime = files::ModTime{784111777, 0};
    const files::PreconditionOutcome outcome =
        files::evaluatePreconditions(method, fields, etag, modTime);
    if (outcome.result == files::PreconditionResult::proceed) {
      FUZZ_CHECK(outcome.rangeText.empty() || outcome.rangeText == fields.range);
    } else {
      FUZZ_CHECK(outcome.rangeText.empty());
    }
    if (outcome.result == files::PreconditionResult::notModified) {
      FUZZ_CHECK(method != "POST");
    }
  }
  return 0;
}
