/*
 * Answers which Content-Type belongs to a file name, from a table filled first with the built-in
 * rows and then with the host's registrations. A registered value is checked on the way in, and a
 * text type without a charset is given one. A lookup cuts the extension off the name, tries it as
 * spelled and then in lower case. Keys and types lie in one growing string and are referred to by
 * offset, so filling may move the string, while the views that lookups return hold only as long as
 * the table's text stays unchanged.
 */
#include "files/mime.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "text.hpp"

namespace files {

namespace {

struct BuiltIn {
  std::string_view extension;
  std::string_view type;
};

// These types go into the table as they stand, without passing through registeredContentType, so a
// text row has to carry its own charset. The order of the rows does not matter.
constexpr std::array<BuiltIn, 16> builtIns = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

constexpr bool isTokenSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

constexpr bool isTokenChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7F && !isTokenSpecial(c);
}

// Worked out at compile time, so that testing a byte is one array read. The index must be cast to
// unsigned char: where char is signed, a byte from 0x80 up would index before the array.
constexpr std::array<bool, 256> tokenChars = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = isTokenChar(static_cast<char>(b));
  return table;
}();

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!tokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// A bare "type/subtype" of two tokens that is not text: most registrations
// are like that, and such a value reads as a media type and is kept as it is.
bool keptAsGiven(std::string_view value) {
  // One pass: a token, "/", a token, and nothing else.
  const auto tokenEnd = [&](std::size_t i) {
    while (i < value.size() && tokenChars[static_cast<unsigned char>(value[i])]) ++i;
    return i;
  };
  // For "image/png" the first token ends at 5 and the second at 9, the full size, so the value is
  // kept. "image/png; a=b" also stops at 9 but has more to come, and "text/css" has the right
  // shape but may need a charset, so both are left to the parser.
  const std::size_t slash = tokenEnd(0);
  if (slash == 0 || slash == value.size() || value[slash] != '/') return false;
  const std::size_t last = tokenEnd(slash + 1);
  return last == value.size() && last > slash + 1 && value.substr(0, 5) != "text/";
}

constexpr bool isWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ASCII without upper-case letters: the key is its own folded form.
bool isLowerAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// A left-to-right reader of one Content-Type value.
class MediaTypeReader {
 public:
  explicit MediaTypeReader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }

  void skipWhitespace() {
    while (pos_ < text_.size() && isWhitespace(text_[pos_])) ++pos_;
  }

  bool take(char c) {
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // An empty result means that no token starts here; the position has then not moved.
  std::string_view token() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isTokenChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // A quoted-string without its quotes, each quoted pair reduced to its character.
  std::optional<std::string> quoted() {
    // Without an opening quote nothing is consumed, so parseMediaType can read a bare token from
    // the same place.
    if (!take('"')) return std::nullopt;
    std::string value;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return value;
      if (c == '\r' || c == '\n') return std::nullopt;
      if (c == '\\') {
        // A backslash at the very end has no character to quote, which makes the string malformed.
        if (pos_ == text_.size()) return std::nullopt;
        value += text_[pos_++];
      } else {
        value += c;
      }
    }
    return std::nullopt;
  }

 private:
  // A view, not a copy: the text must outlive the reader and the tokens it hands out.
  std::string_view text_;
  // Never passes text_.size(); atEnd and take depend on that, as they test for equality only.
  std::size_t pos_ = 0;
};

// charset'language'percent-encoded; only the charsets that need no conversion.
std::optional<std::string> decodeExtended(std::string_view value) {
  const std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view charset = value.substr(0, first);
  if (!text::equalsIgnoreAsciiCase(charset, "utf-8") &&
      !text::equalsIgnoreAsciiCase(charset, "us-ascii")) {
    return std::nullopt;
  }
  // In "utf-8'en'a%20b" the quotes are at 5 and 8, so decoding starts at 9 with "a%20b". The
  // language between the quotes is ignored.
  return text::percentDecode(value.substr(second + 1));
}

// Joins "name*" (one extended value) or "name*0", "name*1*", ... (numbered
// pieces, "*" marking the percent-encoded ones) into one value per name. A
// piece that cannot be decoded drops the whole parameter.
void joinContinuations(std::map<std::string, std::string>& pieces,
                       std::map<std::string, std::string>& parameters) {
  for (auto it = pieces.begin(); it != pieces.end();) {
    const std::string name = it->first.substr(0, it->first.find('*'));
    // For the name "title", the keys "title*", "title*0" and "title*1*" all sort before "title+",
    // so `next` is the first key of another name. Each branch continues from there, which handles
    // a name once however many pieces it has.
    auto next = pieces.lower_bound(name + '+');  // '+' sorts right after '*'
    if (name.empty()) {
      // "*=..." names no parameter; kept, it would be written back as "; =...".
      it = next;
      continue;
    }
    // The unnumbered form wins over numbered pieces of the same name. Its value replaces a plain
    // parameter of that name, which stays if the decoding fails.
    if (const auto single = pieces.find(name + '*'); single != pieces.end()) {
      if (auto value = decodeExtended(single->second)) parameters[name] = std::move(*value);
      it = next;
      continue;
    }
    std::string joined;
    bool found = false;
    bool valid = true;
    // Pieces are looked up by number because the map's order is by text, which puts "title*10"
    // before "title*2". The first missing number ends the value: with "title*0" and "title*2" only
    // the first piece is used.
    for (int n = 0; valid; ++n) {
      const std::string simple = name + '*' + std::to_string(n);
      if (const auto piece = pieces.find(simple); piece != pieces.end()) {
        joined += piece->second;
        found = true;
        continue;
      }
      const auto encoded = pieces.find(simple + '*');
      if (encoded == pieces.end()) break;
      found = true;
      // Only piece 0 carries the charset and language prefix; later encoded pieces are
      // percent-decoded as they are.
      auto value = n == 0 ? decodeExtended(encoded->second) : text::percentDecode(encoded->second);
      if (value) {
        joined += *value;
      } else {
        valid = false;
      }
    }
    if (found && valid) parameters[name] = std::move(joined);
    it = next;
  }
}

bool needsExtendedNotation(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return true;
  }
  return false;
}

void appendExtended(std::string& out, std::string_view value) {
  // The language is left empty, and decodeExtended can read the result back. Escaping goes byte by
  // byte, so a two-byte UTF-8 character becomes two escapes.
  out += "utf-8''";
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // RFC 2231 attribute-char: no space, controls, "*", "'", "%" or specials.
    if (b <= 0x20 || b >= 0x7F || c == '*' || c == '\'' || c == '%' || isTokenSpecial(c)) {
      text::appendPercentEscape(out, c);
    } else {
      out += c;
    }
  }
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view text) {
  MediaTypeReader in(text);
  MediaType result;
  in.skipWhitespace();
  const std::string_view type = in.token();
  if (type.empty()) return std::nullopt;
  // Type, subtype and parameter names are lowered, since they compare without regard to case;
  // parameter values keep their spelling.
  result.type = text::lowerAsciiCopy(type);
  // The subtype may be absent altogether, but a "/" with no token after it is an error.
  if (in.take('/')) {
    const std::string_view subtype = in.token();
    if (subtype.empty()) return std::nullopt;
    result.type += '/';
    result.type += text::lowerAsciiCopy(subtype);
  }

  std::map<std::string, std::string> pieces;  // names with "*", joined below
  while (true) {
    in.skipWhitespace();
    if (in.atEnd()) break;
    if (!in.take(';')) return std::nullopt;
    in.skipWhitespace();
    if (in.atEnd()) break;  // a trailing ";" is harmless
    const std::string_view name = in.token();
    if (name.empty()) return std::nullopt;
    in.skipWhitespace();
    if (!in.take('=')) return std::nullopt;
    in.skipWhitespace();
    std::string value;
    if (auto quoted = in.quoted()) {
      value = std::move(*quoted);
    } else {
      const std::string_view token = in.token();
      if (token.empty()) return std::nullopt;
      value = token;
    }
    std::string key = text::lowerAsciiCopy(name);
    auto& target = key.find('*') == std::string::npos ? result.parameters : pieces;
    // A repeated name rejects the whole value. Names are already lowered here, so "Charset=a;
    // charset=b" counts as a repeat.
    if (!target.emplace(std::move(key), std::move(value)).second) return std::nullopt;
  }
  joinContinuations(pieces, result.parameters);
  return result;
}

// Parameters come out in name order, as the map holds them. The value picks the notation: "utf-8"
// is written bare, "a b" in quotes, and one with control or non-ASCII bytes in the extended form.
// An empty value is no token and is written as "".
std::string formatMediaType(const MediaType& mediaType) {
  std::string out = mediaType.type;
  for (const auto& [name, value] : mediaType.parameters) {
    out += "; ";
    out += name;
    if (needsExtendedNotation(value)) {
      out += "*=";
      appendExtended(out, value);
    } else if (isToken(value)) {
      out += '=';
      out += value;
    } else {
      out += "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

std::optional<std::string> registeredContentType(std::string_view value) {
  if (keptAsGiven(value)) return std::string(value);
  std::optional<MediaType> parsed = parseMediaType(value);
  if (!parsed) return std::nullopt;
  // The parse has served only as a check here: a value that needs no charset is returned in its
  // original spelling, not rewritten by formatMediaType.
  if (value.substr(0, 5) != "text/") return std::string(value);
  const auto charset = parsed->parameters.find("charset");
  if (charset != parsed->parameters.end() && !charset->second.empty()) return std::string(value);
  // Also replaces an empty charset. "text/css" ends up as "text/css; charset=utf-8".
  parsed->parameters["charset"] = "utf-8";
  return formatMediaType(*parsed);
}

// Gives the last dot and what follows: ".gz" for "archive.tar.gz", "." for "notes.", and nothing
// for "README" or "a.d/file", where the separator stops the search before the dot.
std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

namespace {

// FNV-1a: extensions are short, and a table slot wants only a few bits.
std::size_t hashKey(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3u;
  }
  // Slots are chosen by the low bits alone, so higher bits are mixed into them.
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace

ExtensionTable buildExtensionTable(const RegistrationSource& registrations, LowerCase lowerUnicode,
                                   ExpectedRegistrations expected) {
  ExtensionTable table;
  // Must be set before the first add, which folds keys through it.
  table.lowerUnicode_ = std::move(lowerUnicode);
  std::size_t builtInBytes = 0;
  for (const BuiltIn& row : builtIns) builtInBytes += row.extension.size() + row.type.size();
  table.reserve({expected.count + builtIns.size(), expected.bytes + builtInBytes});
  // Added first, so that a host registration for the same extension replaces the built-in type.
  for (const BuiltIn& row : builtIns) table.add(row.extension, table.keep(row.type));
  // A host lists a type's extensions one after another: the type is read
  // and kept once for them.
  std::string lastValue;
  std::optional<ExtensionTable::Ref> lastType;
  bool first = true;
  registrations([&](std::string_view key, std::string_view value) {
    // extensionOf returns text that starts with a dot, so a key without one could not be found by
    // file name.
    if (key.size() < 2 || key[0] != '.') return;
    // Hosts often call JavaScript plain text; the built-in row is the one
    // browsers accept for module scripts.
    if (key == ".js" && (value == "text/plain" || value == "text/plain; charset=utf-8")) return;
    // With ".jpeg" and ".jpg" listed in a row as "image/jpeg", the type is stored once and shared.
    // For a value that does not parse, lastType stays empty, so its keys are skipped and a
    // built-in row for them stands.
    if (first || value != lastValue) {
      lastType.reset();
      if (keptAsGiven(value)) {
        lastType = table.keep(value);
      } else if (const std::optional<std::string> type = registeredContentType(value)) {
        lastType = table.keep(*type);
      }
      lastValue = value;
      first = false;
    }
    if (lastType) table.add(key, *lastType);
  });
  return table;
}

ExtensionTable buildExtensionTable(const ContentTypeRegistrations& registrations,
                                   LowerCase lowerUnicode) {
  ExpectedRegistrations expected{registrations.size(), 0};
  for (const auto& [key, value] : registrations) expected.bytes += key.size() + value.size();
  return buildExtensionTable(
      [&registrations](const RegistrationVisitor& each) {
        for (const auto& [key, value] : registrations) each(key, value);
      },
      std::move(lowerUnicode), expected);
}

void ExtensionTable::reserve(ExpectedRegistrations expected) {
  // A guess is trusted as far as a large registration file goes; past that
  // the table grows as it fills.
  const std::size_t count = std::min<std::size_t>(expected.count, 1u << 14);
  // A byte more for each key's and type's length.
  text_.reserve(text_.size() + 1 +
                std::min<std::size_t>(expected.bytes + 2 * count, std::size_t{1} << 20));
  // Sizes start at 64 and double, because the probing masks need a power of two, and at most four
  // fifths of the slots are to be used. For 100 expected keys in an empty table, 500 > 256 leads
  // to 128 slots, where 500 <= 512 holds.
  std::size_t size = std::max<std::size_t>(64, slots_.size());
  while ((used_ + count) * 5 > size * 4) size *= 2;
  if (size != slots_.size()) rehash(size);
}

void ExtensionTable::rehash(std::size_t size) {
  // Slots hold offsets, so the text itself stays put, but references to slots from before this
  // call no longer hold.
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.key == none) continue;
    // Keys in the old table are distinct, so the first free slot will do and no texts are
    // compared.
    std::size_t i = hashKey(view(slot.key)) & mask;
    while (slots_[i].key != none) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void ExtensionTable::add(std::string_view key, Ref type) {
  if (isLowerAscii(key)) {
    Slot& entry = folded(key);
    entry.type = type;
    // `own` is the type given to the lower-case key itself, `type` the last one given to any
    // spelling that folds to it. If ".css" is added and then ".CSS", the second changes only
    // `type`: ".css" keeps its answer and ".Css" gets the new one.
    entry.own = type;
    return;
  }
  exact_.insert_or_assign(std::string(key), type);
  // Only an empty key, which no lookup asks for, could fold to nothing.
  if (const std::string f = fold(key); !f.empty()) folded(f).type = type;
}

const ExtensionTable::Slot* ExtensionTable::findFolded(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  // A free slot ends the search, so the table must never be full, and clearing a slot in place
  // would hide keys placed beyond it.
  for (std::size_t i = hashKey(key) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.key == none) return nullptr;
    if (view(slot.key) == key) return &slot;
  }
}

ExtensionTable::Slot& ExtensionTable::folded(std::string_view key) {
  // Growth comes before the probe, because rehashing would move the slot found. With 64 slots, 51
  // keys fit (255 <= 256) and asking for a 52nd doubles the table. The reference returned holds
  // until the next call that grows it.
  if ((used_ + 1) * 5 > slots_.size() * 4) rehash(std::max<std::size_t>(64, slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hashKey(key) & mask;
  for (; slots_[i].key != none; i = (i + 1) & mask) {
    if (view(slots_[i].key) == key) return slots_[i];
  }
  slots_[i].key = keep(key);
  ++used_;
  return slots_[i];
}

// `text` must not be a view into text_, whose buffer may move while the length is written.
ExtensionTable::Ref ExtensionTable::keep(std::string_view text) {
  if (text_.empty()) text_.push_back('\0');  // so that no kept text begins at none
  const auto ref = static_cast<Ref>(text_.size());
  // The length goes first, seven bits a byte, lowest bits first, with the top bit set while more
  // follow: 4 is one byte, 200 is 0xC8 0x01.
  for (std::size_t n = text.size();; n >>= 7) {
    if (n < 0x80) {
      text_.push_back(static_cast<char>(n));
      break;
    }
    text_.push_back(static_cast<char>(0x80 | (n & 0x7f)));
  }
  text_.append(text);
  return ref;
}

// Reverses keep: 0xC8 0x01 gives 72 + (1 << 7) = 200. `ref` must come from keep, and the view
// holds until text_ next changes.
std::string_view ExtensionTable::view(Ref ref) const {
  std::size_t length = 0;
  const char* p = text_.data() + ref;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) break;
  }
  return {p, length};
}

std::string_view ExtensionTable::typeForExtension(std::string_view extension) const {
  if (isLowerAscii(extension)) {
    // The key as given and its folded form are the same: one entry answers both.
    const Slot* found = findFolded(extension);
    if (!found) return {};
    // `own` is none when only other spellings were registered, such as ".FOO" for a lookup of
    // ".foo"; `type` answers then.
    return view(found->own != none ? found->own : found->type);
  }
  if (const auto exact = exact_.find(extension); exact != exact_.end()) return view(exact->second);
  const Slot* found = [&] {
    // The common case: an ASCII key folded into a buffer on the stack.
    std::array<char, 32> buffer;
    if (extension.size() <= buffer.size() && isAscii(extension)) {
      for (std::size_t i = 0; i < extension.size(); ++i) buffer[i] = text::lowerAscii(extension[i]);
      // The result points into slots_, not into the buffer, so it outlasts this lambda. Longer or
      // non-ASCII keys take the fold below, which yields the same key for ASCII.
      return findFolded(std::string_view(buffer.data(), extension.size()));
    }
    return findFolded(fold(extension));
  }();
  return found ? view(found->type) : std::string_view();
}

std::string ExtensionTable::fold(std::string_view key) const {
  // Both add and the lookup fold through here, so stored and sought keys agree. Without a host
  // function, only ASCII letters are lowered.
  return isAscii(key) || !lowerUnicode_ ? text::lowerAsciiCopy(key) : lowerUnicode_(key);
}

std::string_view ExtensionTable::typeForName(std::string_view name) const {
  return typeForExtension(extensionOf(name));
}

}  // namespace files
