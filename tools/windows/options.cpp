#include "options.hpp"

#include <cstdint>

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

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b < 0x80) return cp = b, 1;
  if ((b & 0xE0) == 0xC0)
    len = 2, cp = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0)
    len = 3, cp = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0)
    len = 4, cp = b & 0x07, min = 0x10000;
  else
    return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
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

const char hexDigits[] = "0123456789abcdef";

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += hexDigits[b >> 4];
      out += hexDigits[b & 15];
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (printable(cp)) {
      out.append(text.substr(i, len));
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
          for (int d = digits - 1; d >= 0; --d) out += hexDigits[(cp >> (4 * d)) & 15];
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
  auto fail = [&](std::string message) {
    result.kind = ParseResult::Kind::error;
    result.message = std::move(message);
    return result;
  };
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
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
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "test") {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      result.options.test = b;
    } else if (name == "port") {
      if (!hasValue) {
        if (next >= args.size()) return fail("flag needs an argument: -" + name);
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
