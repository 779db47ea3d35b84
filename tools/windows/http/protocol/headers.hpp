// Header field names and the header sets: a response's (Headers), where every
// name given is canonicalised and the fields stay sorted by name so that
// writing them out needs no sorting; and a request's (RequestHeaders), views
// of the head as it came, where the few names the server reads have a slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/spare_block.hpp"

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

/// The request fields the server itself reads: a request's header set finds
/// each of them through a slot of its own.
inline constexpr std::size_t slotCount = 11;
inline constexpr std::int8_t noSlot = -1;

/// The slot of `name` (ASCII case ignored), or noSlot.
constexpr std::int8_t slotOf(std::string_view name) {
  const auto is = [name](std::string_view lower) {
    for (std::size_t i = 0; i < lower.size(); ++i) {
      const char c = name[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
    }
    return true;
  };
  switch (name.size()) {
    case 5:
      return is("range") ? 0 : noSlot;
    case 6:
      return is("expect") ? 1 : noSlot;
    case 7:
      return is("trailer") ? 2 : noSlot;
    case 8:
      return is("if-match") ? 3 : is("if-range") ? 4 : noSlot;
    case 10:
      return is("connection") ? 5 : noSlot;
    case 13:
      return is("if-none-match") ? 6 : noSlot;
    case 14:
      return is("content-length") ? 7 : noSlot;
    case 17:
      return is("transfer-encoding") ? 8 : is("if-modified-since") ? 9 : noSlot;
    case 19:
      return is("if-unmodified-since") ? 10 : noSlot;
    default:
      return noSlot;
  }
}

/// `view` moved from `from` to the same place in `to`, when it lies in `from`.
void rebaseView(std::string_view& view, std::string_view from, const char* to);

/// A field name as asked for. A name written in the code is looked at when
/// compiling; any other is looked at only when it is not found as it is.
class HeaderName {
 public:
  template <std::size_t N>
  consteval HeaderName(const char (&literal)[N])  // NOLINT: implicit on purpose
      : text_(literal, N - 1), form_(nameForm(text_)), known_(true), slot_(slotOf(text_)) {}
  HeaderName(std::string_view text) : text_(text) {}    // NOLINT
  HeaderName(const std::string& text) : text_(text) {}  // NOLINT
  std::string_view text() const { return text_; }
  NameForm form() const { return known_ ? form_ : nameForm(text_); }
  /// A name written in the code in canonical form.
  bool canonicalLiteral() const { return known_ && form_ == NameForm::canonicalToken; }
  /// The slot of a name written in the code; noSlot for any other.
  std::int8_t slot() const { return slot_; }

 private:
  std::string_view text_;
  NameForm form_ = NameForm::otherCase;
  bool known_ = false;
  std::int8_t slot_ = noSlot;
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
  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + fields_.size(); }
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

/// The fields of a request as they came: views of the head's bytes (or of
/// text the set holds), in arrival order, names as sent. Names are compared
/// with ASCII case ignored; each of the slotted names is found at once.
class RequestHeaders {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  /// The values of one name in arrival order.
  class Values {
   public:
    class Iterator {
     public:
      Iterator(const Field* at, const Field* end, std::string_view name)
          : at_(at), end_(end), name_(name) {}
      std::string_view operator*() const { return at_->value; }
      Iterator& operator++();
      bool operator==(const Iterator& other) const { return at_ == other.at_; }

     private:
      const Field* at_;
      const Field* end_;
      std::string_view name_;
    };

    Values(const Field* first, const Field* end, std::string_view name)
        : first_(first), end_(end), name_(name) {}
    Iterator begin() const { return Iterator(first_, end_, name_); }
    Iterator end() const { return Iterator(end_, end_, name_); }
    bool empty() const { return first_ == end_; }
    /// Counts the values: a walk over the fields from the first.
    std::size_t size() const;

   private:
    const Field* first_;  // the first field of the name, or end_
    const Field* end_;
    std::string_view name_;
  };

  RequestHeaders() {
    slots_.fill(0);
    lastOf_.fill(0);
  }
  /// The fields of `headers`, copied into text the set holds (for requests made in code).
  RequestHeaders(const Headers& headers);  // NOLINT: implicit on purpose
  RequestHeaders(const RequestHeaders& other);
  RequestHeaders& operator=(const RequestHeaders& other);
  // Moving keeps every view valid: held text lives in nodes that move along.
  RequestHeaders(RequestHeaders&&) noexcept = default;
  RequestHeaders& operator=(RequestHeaders&&) noexcept = default;

  /// The first value of `name`, or "" when there is none.
  std::string_view get(HeaderName name) const {
    const Field* f = find(name);
    return f ? f->value : std::string_view();
  }
  bool has(HeaderName name) const { return find(name) != nullptr; }
  Values values(HeaderName name) const {
    const Field* end = fields_.data() + fields_.size();
    if (name.slot() != noSlot) {
      // A slotted name's values lie between its first and its last field.
      const auto slot = static_cast<std::size_t>(name.slot());
      if (slots_[slot] == 0) return Values(end, end, name.text());
      return Values(&fields_[slots_[slot] - 1], fields_.data() + lastOf_[slot], name.text());
    }
    const Field* first = scan(name.text());
    return Values(first ? first : end, end, name.text());
  }
  /// Replaces the values of `name` by `value`, which must live as long as the
  /// set (a view of the same head, or held); adds the field when absent.
  void set(HeaderName name, std::string_view value);
  void remove(HeaderName name);

  /// Appends a field; the views must live as long as the set.
  void add(std::string_view name, std::string_view value) {
    fields_.push_back(Field{name, value});
    const std::int8_t slot = slotOf(name);
    if (slot == noSlot) return;
    const auto at = static_cast<std::size_t>(slot);
    const auto count = static_cast<std::uint32_t>(fields_.size());
    if (slots_[at] == 0) slots_[at] = count;
    lastOf_[at] = count;
  }
  /// The value of the field added last.
  std::string_view& lastValue() { return fields_.back().value; }
  void reserve(std::size_t fields) { fields_.reserve(fields); }
  /// Keeps `text` for as long as the set lives; the view is of the kept text.
  std::string_view hold(std::string text);
  /// Views that lie in `from` moved to the same place in `to`.
  void rebase(std::string_view from, const char* to);
  /// Calls `each` with every value, which it may narrow.
  template <typename Each>
  void forEachValue(Each each) {
    for (Field& f : fields_) each(f.value);
  }

  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + fields_.size(); }
  /// Number of field values (not of distinct names).
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  // A name written in the code is mostly one with a slot: no scan.
  const Field* find(HeaderName name) const {
    if (name.slot() == noSlot) return scan(name.text());
    const std::uint32_t at = slots_[static_cast<std::size_t>(name.slot())];
    return at == 0 ? nullptr : &fields_[at - 1];
  }
  const Field* scan(std::string_view name) const;
  void fillSlots();

  // Room for a browser's fields in the block this thread's last request freed.
  std::vector<Field, SpareAllocator<Field, 16 * sizeof(Field)>> fields_;
  // For each slotted name, one more than the index of its first field (0 when
  // absent), and of its last, so that a name sent once is read without a scan.
  std::array<std::uint32_t, slotCount> slots_;
  std::array<std::uint32_t, slotCount> lastOf_;
  std::forward_list<std::string> held_;
};

}  // namespace http
