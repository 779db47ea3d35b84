// Header field names and the header set of requests and responses: every name
// given is canonicalised, and the fields stay sorted by name so that lookups are
// a binary search and writing them out needs no sorting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

/// True for the token characters of RFC 9110 (tchar).
bool isTokenChar(char c);

/// True for a non-empty run of token characters.
bool isToken(std::string_view text);

/// Whether a comma-separated field value holds `token`, ASCII case ignored and
/// spaces and tabs around each element dropped.
bool hasToken(std::string_view value, std::string_view token);

/// "content-type" -> "Content-Type": the first character and each one after "-"
/// upper case, the others lower case; a name with a non-token character is kept.
std::string canonicalHeaderName(std::string_view name);

/// What a field name looks like: already canonical (a token in canonical
/// case), not a token (kept as it is, so canonical too), or a token in
/// another case.
enum class NameForm { canonicalToken, notToken, otherCase };

/// The token characters of RFC 9110 (tchar), by byte.
inline constexpr std::array<bool, 256> tokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

constexpr NameForm nameForm(std::string_view name) {
  if (name.empty()) return NameForm::notToken;
  bool upper = true;
  bool canonicalCase = true;
  for (const char c : name) {
    if (!tokenChars[static_cast<unsigned char>(c)]) return NameForm::notToken;
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) canonicalCase = false;
    upper = c == '-';
  }
  return canonicalCase ? NameForm::canonicalToken : NameForm::otherCase;
}

/// A field name as asked for. A name written in the code is looked at when
/// compiling; any other is looked at only when it is not found as it is.
class HeaderName {
 public:
  template <std::size_t N>
  consteval HeaderName(const char (&literal)[N])  // NOLINT: implicit on purpose
      : text_(literal, N - 1), form_(nameForm(text_)), known_(true) {}
  HeaderName(std::string_view text) : text_(text) {}    // NOLINT
  HeaderName(const std::string& text) : text_(text) {}  // NOLINT
  std::string_view text() const { return text_; }
  NameForm form() const { return known_ ? form_ : nameForm(text_); }
  /// A name written in the code in canonical form.
  bool canonicalLiteral() const { return known_ && form_ == NameForm::canonicalToken; }

 private:
  std::string_view text_;
  NameForm form_ = NameForm::otherCase;
  bool known_ = false;
};

class Headers {
 public:
  struct Field {
    std::string name;  ///< canonical
    std::string value;
  };

  /// The values of one name in arrival order, without copies.
  class Values {
   public:
    class Iterator {
     public:
      explicit Iterator(const Field* at) : at_(at) {}
      const std::string& operator*() const { return at_->value; }
      Iterator& operator++() { return ++at_, *this; }
      bool operator==(const Iterator&) const = default;

     private:
      const Field* at_;
    };

    Values(const Field* first, const Field* last) : first_(first), last_(last) {}
    Iterator begin() const { return Iterator(first_); }
    Iterator end() const { return Iterator(last_); }
    std::size_t size() const { return static_cast<std::size_t>(last_ - first_); }
    bool empty() const { return first_ == last_; }
    const std::string& operator[](std::size_t i) const { return first_[i].value; }

   private:
    const Field* first_;
    const Field* last_;
  };

  Headers() = default;

  /// Takes fields in arrival order; canonicalises their names and sorts them by
  /// name, keeping the arrival order of the values of each name.
  explicit Headers(std::vector<Field> fields);

  /// The first value of `name`, or "" when there is none.
  const std::string& get(HeaderName name) const;
  bool has(HeaderName name) const;
  Values values(HeaderName name) const;

  /// Replaces all values of `name` by `value`.
  void set(HeaderName name, std::string_view value);
  /// Adds `value` after the values that `name` already has.
  void add(HeaderName name, std::string_view value);
  void remove(HeaderName name);
  void reserve(std::size_t fields) { fields_.reserve(fields); }
  void clear() {
    fields_.clear();
    names_ = 0;
    allTokens_ = true;
  }
  /// False when a name that is not a token may be stored (such fields are
  /// never written out).
  bool allTokens() const { return allTokens_; }

  /// Fields in byte order of their names, the values of one name in arrival order.
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  /// Number of field values (not of distinct names).
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  struct Range {
    std::size_t first;
    std::size_t last;
  };
  struct Adding {
    bool canonical = true;  ///< `name` is its own canonical form
    bool token = true;      ///< `name` is a token
  };
  /// Positions of the fields named `name` (canonicalised); with `adding`, an
  /// absent name's range is where it would go, and what to store is told.
  Range find(HeaderName name, Adding* adding = nullptr) const;
  /// False when no field can be named `name`; most lookups ask for an absent name.
  bool mayHave(std::string_view name) const;
  static std::uint64_t nameBit(std::string_view name);
  /// Where a name that no field has goes among the sorted fields.
  std::size_t placeOfAbsent(std::string_view name) const;

  std::vector<Field> fields_;  // sorted by name; equal names in arrival order
  // A bit for each stored name's first letter (case folded) and length; a bit
  // may stay set after its fields are removed.
  std::uint64_t names_ = 0;
  bool allTokens_ = true;  // stays false once a name that is not a token came in
};

}  // namespace http
