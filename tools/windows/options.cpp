/*
 * Reads the arguments from left to right into a ParseResult and builds the texts shown to the
 * user. The parser stops at the first argument that is not an option, at "--", at a help request
 * or at the first error, and what follows is not examined. A repeated option overwrites its
 * earlier value. Rejected boolean values pass through the quoting code, so control characters in
 * them reach the message as escapes.
 */
#include "options.hpp"

#include <cstdint>

#include "text.hpp"

namespace options {

namespace {

bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

// Characters shown as escapes rather than as themselves: controls, spaces other
// than the ASCII one, format characters, separators and private use.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return false;
  if (c == 0xAD || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) ||
      (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
      (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || c == 0xFFFE ||
      c == 0xFFFF) {
    return false;
  }
  return true;
}

}  // namespace

std::string quote(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    const text::Utf8Char decoded = text::decodeUtf8(value.substr(i));
    const char32_t cp = decoded.value;
    const std::size_t len = decoded.length;
    // Nothing was decoded here, so this one byte is written as a hex escape and stepped over;
    // adding a length of zero would repeat the loop forever.
    if (len == 0) {
      out += "\\x";
      text::appendHex(out, value[i], text::lowerHexDigits);
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (printable(cp)) {
      out.append(value.substr(i, len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          int digits = cp < 0x80 ? 2 : cp < 0x10000 ? 4 : 8;
          out += digits == 2 ? "\\x" : digits == 4 ? "\\u" : "\\U";
          for (int d = digits - 1; d >= 0; --d) out += text::lowerHexDigits[(cp >> (4 * d)) & 15];
        }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

ParseResult parse(const std::vector<std::string>& args) {
  ParseResult result;
  // Returns a copy of `result`, which still holds the options read before the error.
  auto fail = [&](std::string message) {
    result.kind = ParseResult::Kind::error;
    result.message = std::move(message);
    return result;
  };
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // An empty argument or a lone "-" ends the options without an error.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++next;  // "--" ends the options and is consumed
        break;
      }
      hyphens = 2;
    }
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++next;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits, so "-port=a=b" gives "a=b". "-port=" counts as having an empty
    // value and does not take the next argument.
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // A value for this option must be attached with '='. In "-test false -port 80" the option
    // becomes true, "false" ends the loop and the port stays empty.
    if (name == "test") {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      result.options.test = b;
    } else if (name == "port") {
      if (!hasValue) {
        if (next >= args.size()) return fail("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like: "-port -test" sets the port to
        // "-test".
        value = args[next++];
      }
      result.options.port = value;
    } else if (name == "help" || name == "h") {
      result.kind = ParseResult::Kind::help;
      return result;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return result;
}

std::string usageText(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out +=
      ":\n"
      "  -port string\n"
      "    \tPuerto en el que se levantar\xC3\xA1 el servidor\n"
      "  -test\n"
      "    \tSirve tests/tests.html en lugar de public/index.html\n";
  return out;
}

}  // namespace options
