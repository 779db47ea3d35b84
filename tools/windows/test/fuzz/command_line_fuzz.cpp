// The Windows command-line splitter and the flag parser behind it. Input: a
// mode byte (even: a command line to split, program name first; odd: the
// arguments themselves, separated by NUL bytes), then the text.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "host/winpath.hpp"
#include "options.hpp"

namespace {

// One word quoted so that the splitter gives it back: backslashes double
// before a quote and at the end, a quote inside is escaped.
std::string quoteWord(std::string_view word) {
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    out += c;
    slashes = 0;
  }
  out.append(2 * slashes, '\\');
  return out + '"';
}

// Valid UTF-8 without control characters: a quoted text can go into any message.
bool printableUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (length == 0 || s.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

void checkFlags(const std::vector<std::string>& args) {
  const options::ParseResult result = options::parse(args);
  switch (result.kind) {
    case options::ParseResult::Kind::error:
      FUZZ_CHECK(!result.message.empty());
      break;
    case options::ParseResult::Kind::ok:
    case options::ParseResult::Kind::help:
      FUZZ_CHECK(result.message.empty());
      break;
  }
  for (const std::string& arg : args) {
    const std::string quoted = options::quote(arg);
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    FUZZ_CHECK(printableUtf8(quoted));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  std::vector<std::string> args;
  if (mode & 1) {
    while (!input.empty()) args.emplace_back(input.until('\0'));
    checkFlags(args);
    return 0;
  }

  const std::vector<std::string> words = host::splitWindowsCommandLine(input.rest());
  // Words quoted back into a line split into the same words.
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + quoteWord(word);
  FUZZ_CHECK(host::splitWindowsCommandLine(line) == words);
  // The flags follow the program name.
  if (words.size() > 1) args.assign(words.begin() + 1, words.end());
  checkFlags(args);
  return 0;
}
