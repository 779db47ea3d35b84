// Content types from file name extensions: 16 built-in rows, then the host's
// registrations, which replace built-in rows with the same key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace files {

/// (extension key, media type) pairs in registration order; later ones win.
using ContentTypeRegistrations = std::vector<std::pair<std::string, std::string>>;

/// Takes one registration (extension key, media type); the views last for the call only.
using RegistrationVisitor = std::function<void(std::string_view, std::string_view)>;
/// Hands registrations, in order, to the visitor it is given.
using RegistrationSource = std::function<void(const RegistrationVisitor&)>;

/// About how many registrations a source will hand over and how many bytes
/// their keys and types take: the table is sized for them before they come,
/// instead of growing through copies. A guess; zero when unknown.
struct ExpectedRegistrations {
  std::size_t count = 0;
  std::size_t bytes = 0;
};

/// Lower-cases UTF-8 text by the Unicode rules.
using LowerCase = std::function<std::string(std::string_view)>;

/// A media type as read by RFC 2045 with the RFC 2231 parameter continuations.
struct MediaType {
  std::string type;                               ///< lower case; "/subtype" optional
  std::map<std::string, std::string> parameters;  ///< lower-case names, decoded values
};

/// Reads a Content-Type value; no value when it does not parse.
std::optional<MediaType> parseMediaType(std::string_view text);

/// The type, then "; name=value" per parameter in name order; a value that is
/// not a token is quoted, one with bytes outside printable ASCII is written in
/// the RFC 2231 extended notation.
std::string formatMediaType(const MediaType& mediaType);

/// What a registration stores for `value`: "text/" types without a charset
/// gain charset=utf-8 (reformatted), anything else is kept as given; no value
/// when `value` does not parse.
std::optional<std::string> registeredContentType(std::string_view value);

/// The extension of a file name: from the last "." of its final element
/// ("/" and backslash end the scan) to the end; empty when there is none.
std::string_view extensionOf(std::string_view name);

class ExtensionTable {
 public:
  /// Media type for an extension with its dot: the key as given first, then
  /// the key in lower case; empty when unknown. Does not allocate for ASCII keys.
  std::string_view typeForExtension(std::string_view extension) const;

  /// typeForExtension(extensionOf(name)).
  std::string_view typeForName(std::string_view name) const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  // Keys and types are kept in text_, each after its length (seven bits a
  // byte, low first), and named by where that length begins: a slot is three
  // words, so the table, built while the first request waits, fills fewer pages.
  using Ref = std::uint32_t;
  static constexpr Ref none = 0;  // text_ begins with a byte that names nothing
  using Map = std::unordered_map<std::string, Ref, KeyHash, std::equal_to<>>;
  // The folded keys, by open addressing. Under a key in lower case: the type
  // of the last key that folds to it and, when that key itself was
  // registered, its own type, which an exact match gets. Most keys are ASCII
  // in lower case and need no other entry.
  struct Slot {
    Ref key = none;  // none marks a free slot
    Ref type = none;
    Ref own = none;  // none unless the key itself was registered
  };

  /// The key in lower case: ASCII letters only for ASCII keys, else by lowerUnicode_.
  std::string fold(std::string_view key) const;
  void add(std::string_view key, Ref type);
  /// The slot of a folded key, made (with the key kept) when missing.
  Slot& folded(std::string_view key);
  /// Moves every key to a slot table of `size` (a power of two).
  void rehash(std::size_t size);
  const Slot* findFolded(std::string_view key) const;
  /// Keeps a copy of `text` for as long as the table lives.
  Ref keep(std::string_view text);
  std::string_view view(Ref ref) const;

  /// Room for `expected` more keys and types.
  void reserve(ExpectedRegistrations expected);

  friend ExtensionTable buildExtensionTable(const RegistrationSource&, LowerCase,
                                            ExpectedRegistrations);

  Map exact_;                // keys other than ASCII in lower case
  std::vector<Slot> slots_;  // a power of two in size, at most four fifths used
  std::size_t used_ = 0;
  std::string text_;
  LowerCase lowerUnicode_;

 public:
  ExtensionTable() = default;
  ExtensionTable(ExtensionTable&&) = default;
  ExtensionTable& operator=(ExtensionTable&&) = default;
  // Built once and shared: a copy would double a large table for nothing.
  ExtensionTable(const ExtensionTable&) = delete;
  ExtensionTable& operator=(const ExtensionTable&) = delete;
};

/// The built-in rows, then each registration whose key is at least 2 bytes and
/// begins with ".", except ".js" registered as plain text. `lowerUnicode`
/// folds keys holding bytes of 0x80 and above (when empty, only ASCII letters fold).
ExtensionTable buildExtensionTable(const RegistrationSource& registrations, LowerCase lowerUnicode,
                                   ExpectedRegistrations expected = {});
ExtensionTable buildExtensionTable(const ContentTypeRegistrations& registrations,
                                   LowerCase lowerUnicode);

/// The process-wide table, built from the host's registrations on first use
/// (first callers wait for it; later callers never do). Defined in mime_table.cpp.
std::string_view typeForExtension(std::string_view extension);
std::string_view typeForName(std::string_view name);

}  // namespace files
