/*
 * Keeps the fields of a message in two kinds of set and answers lookups by name in both. Headers
 * owns its strings under canonical names, sorted; a 64-bit mask, names_, turns away many absent
 * names before find searches, and set and add insert at the position find or placeOfAbsent gives.
 * RequestHeaders keeps views in arrival order, compares names without regard to case, and records
 * positions in slots_ and lastOf_, which fillSlots rebuilds after an erase has shifted the fields.
 * Its views point into text owned elsewhere or handed to hold, so copying a set has to move the
 * latter onto the copy's own strings.
 */
#include "http/protocol/headers.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <utility>

#include "text.hpp"

namespace http {

namespace {

// The character at `i` of the canonical form of `name`; `token` says whether the
// whole name is a token (otherwise the name is kept as it is).
char canonicalAt(std::string_view name, std::size_t i, bool token) {
  const char c = name[i];
  if (!token) return c;
  return i == 0 || name[i - 1] == '-' ? text::upperAscii(c) : text::lowerAscii(c);
}

// Changes only the case of letters, never the length, so nameBit gives the same bit before and
// after.
void canonicalizeInPlace(std::string& name) {
  if (!isToken(name)) return;
  bool upper = true;
  for (char& c : name) {
    c = upper ? text::upperAscii(c) : text::lowerAscii(c);
    upper = c == '-';
  }
}

// get returns a reference, so an absent name needs a string that outlives the call.
const std::string emptyValue;

// Names are short: eight bytes at a time, the last eight overlapping.
bool equalBytes(const char* a, const char* b, std::size_t n) {
  // memcpy reads a word from any address, aligned or not.
  const auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    // The bound is strict because the last word is left to the final compare. With n = 13 the loop
    // checks bytes 0 to 7 and the final compare bytes 5 to 12; with n = 8 the loop does not run.
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (word(a + i) != word(b + i)) return false;
    }
    return word(a + n - 8) == word(b + n - 8);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

bool isTokenChar(char c) {
  // char may be signed, and a byte of 0x80 or more would then be a negative index.
  return tokenChars[static_cast<unsigned char>(c)];
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  canonicalizeInPlace(out);
  return out;
}

Headers::Headers(std::vector<Field> fields) : fields_(std::move(fields)) {
  for (Field& f : fields_) {
    allTokens_ = allTokens_ && isToken(f.name);
    canonicalizeInPlace(f.name);
    names_ |= nameBit(f.name);
  }
  const auto byName = [](const Field& a, const Field& b) { return a.name < b.name; };
  // A request carries a dozen fields or so: a stable insertion sort needs no
  // scratch buffer there.
  if (fields_.size() > 32) {
    // Stable, so that the values of one name keep their arrival order.
    std::stable_sort(fields_.begin(), fields_.end(), byName);
    return;
  }
  for (std::size_t i = 1; i < fields_.size(); ++i) {
    std::size_t j = i;
    // A field already in order stays put and costs no moves. The comparison is strict here and in
    // the shift below, so a field never passes one of the same name.
    if (!byName(fields_[j], fields_[j - 1])) continue;
    Field moving = std::move(fields_[j]);
    for (; j > 0 && byName(moving, fields_[j - 1]); --j) fields_[j] = std::move(fields_[j - 1]);
    fields_[j] = std::move(moving);
  }
}

// The first letter is folded to upper case, so any spelling of a name gives one bit: "host" and
// "Host" both give (72 * 7 + 4) & 63 = 60. Different names can share a bit, so a set bit means
// only "perhaps", while a clear one proves absence.
std::uint64_t Headers::nameBit(std::string_view name) {
  const unsigned first = name.empty() ? 0 : static_cast<unsigned char>(text::upperAscii(name[0]));
  return std::uint64_t{1} << ((first * 7 + name.size()) & 63);
}

bool Headers::mayHave(std::string_view name) const {
  return (names_ & nameBit(name)) != 0;
}

// Looks for the exact bytes first and turns to the form of the name only after a miss. An absent
// name yields an empty range; its position has meaning only when `adding` is given or the name is
// in another case.
Headers::Range Headers::find(HeaderName asked, Adding* adding) const {
  const std::string_view name = asked.text();
  const Field* begin = fields_.data();
  const Field* end = begin + fields_.size();
  // The stored names are canonical and callers mostly ask in canonical form:
  // the name is first looked for as it is, byte for byte. A header set holds a
  // few fields, so a scan that compares lengths first beats a binary search.
  const auto same = [&](const Field& f) {
    return f.name.size() == name.size() && equalBytes(f.name.data(), name.data(), name.size());
  };
  const Field* first = begin;
  if (fields_.size() <= 16) {
    while (first != end && !same(*first)) ++first;
  } else {
    // Gives the first field not less than `name`; if that field has another name, the range below
    // stays empty.
    first = std::partition_point(begin, end,
                                 [&](const Field& f) { return std::string_view(f.name) < name; });
  }
  const Field* last = first;
  while (last != end && same(*last)) ++last;
  if (first != last) {
    // The stored name may itself be no token, but allTokens_ became false when it came in, and
    // `token = true` cannot raise it again.
    if (adding) *adding = Adding{true, true};
    return {static_cast<std::size_t>(first - begin), static_cast<std::size_t>(last - begin)};
  }
  const NameForm form = asked.form();
  if (form != NameForm::otherCase) {
    // Absent; only adding needs to know where it would go.
    if (!adding) return {0, 0};
    *adding = Adding{true, form == NameForm::canonicalToken};
    first = std::partition_point(begin, end,
                                 [&](const Field& f) { return std::string_view(f.name) < name; });
    return {static_cast<std::size_t>(first - begin), static_cast<std::size_t>(first - begin)};
  }
  // Any other spelling is compared in its canonical form character by
  // character, without making that form first.
  if (adding) *adding = Adding{false, true};
  // Must order names just as the sort did, by unsigned bytes and then by length, or the binary
  // search would miss. Asked for "content-type", a stored "Content-Length" agrees up to the dash
  // and then has 'L' before 'T', so it counts as before.
  const auto storedBefore = [&](const Field& f) {
    const std::size_t n = std::min(f.name.size(), name.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto stored = static_cast<unsigned char>(f.name[i]);
      const auto wanted = static_cast<unsigned char>(canonicalAt(name, i, true));
      if (stored != wanted) return stored < wanted;
    }
    return f.name.size() < name.size();
  };
  const auto named = [&](const Field& f) {
    if (f.name.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (f.name[i] != canonicalAt(name, i, true)) return false;
    }
    return true;
  };
  first = std::partition_point(begin, end, storedBefore);
  last = first;
  while (last != end && named(*last)) ++last;
  return {static_cast<std::size_t>(first - begin), static_cast<std::size_t>(last - begin)};
}

const std::string& Headers::get(HeaderName name) const {
  if (!mayHave(name.text())) return emptyValue;
  const Range r = find(name);
  // The reference points into fields_, so a later change to the set may invalidate it.
  return r.first == r.last ? emptyValue : fields_[r.first].value;
}

bool Headers::has(HeaderName name) const {
  if (!mayHave(name.text())) return false;
  const Range r = find(name);
  return r.first != r.last;
}

Headers::Values Headers::values(HeaderName name) const {
  if (!mayHave(name.text())) return Values(nullptr, nullptr);
  const Range r = find(name);
  // These pointers also go into fields_: changing the set while walking the values may leave them
  // dangling.
  return Values(fields_.data() + r.first, fields_.data() + r.last);
}

std::size_t Headers::placeOfAbsent(std::string_view name) const {
  // `name` is a canonical token, so not empty. Names mostly differ in their
  // first byte; the order is that of std::string_view's comparison (unsigned).
  const auto before = [&](const std::string& stored) {
    if (stored.empty()) return true;
    const auto a = static_cast<unsigned char>(stored[0]);
    const auto b = static_cast<unsigned char>(name[0]);
    return a != b ? a < b : std::string_view(stored) < name;
  };
  // Small sets are walked from the back, so a name that sorts last is placed after one comparison
  // and fields set in name order are cheap.
  std::size_t at = fields_.size();
  if (at > 16) {
    return static_cast<std::size_t>(
        std::partition_point(fields_.begin(), fields_.end(),
                             [&](const Field& f) { return before(f.name); }) -
        fields_.begin());
  }
  while (at > 0 && !before(fields_[at - 1].name)) --at;
  return at;
}

void Headers::set(HeaderName asked, std::string_view value) {
  const std::string_view name = asked.text();
  // The name is known to be a canonical token, so it is stored as given and allTokens_ need not
  // change.
  if (asked.canonicalLiteral() && !mayHave(name)) {
    // Certainly absent, as most names a response sets are: straight to its place.
    names_ |= nameBit(name);
    const std::size_t at = placeOfAbsent(name);
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(at),
                   Field{std::string(name), std::string(value)});
    return;
  }
  names_ |= nameBit(name);
  Adding adding;
  const Range r = find(asked, &adding);
  if (r.first == r.last) {
    allTokens_ = allTokens_ && adding.token;
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(r.first),
                   Field{adding.canonical ? std::string(name) : canonicalHeaderName(name),
                         std::string(value)});
    return;
  }
  // The first field is reused and the others of the same name go; with a single value the erased
  // range is empty.
  fields_[r.first].value = value;
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(r.first + 1),
                fields_.begin() + static_cast<std::ptrdiff_t>(r.last));
}

void Headers::add(HeaderName asked, std::string_view value) {
  const std::string_view name = asked.text();
  names_ |= nameBit(name);
  Adding adding;
  const Range r = find(asked, &adding);
  allTokens_ = allTokens_ && adding.token;
  // r.last is one past the existing values, so the new one comes after them; for an absent name it
  // is the sorted place.
  fields_.insert(
      fields_.begin() + static_cast<std::ptrdiff_t>(r.last),
      Field{adding.canonical ? std::string(name) : canonicalHeaderName(name), std::string(value)});
}

void Headers::remove(HeaderName name) {
  // The bit in names_ is not cleared afterwards, since another stored name may share it. A stale
  // bit costs a search, never a wrong answer.
  if (!mayHave(name.text())) return;
  const Range r = find(name);
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(r.first),
                fields_.begin() + static_cast<std::ptrdiff_t>(r.last));
}

void rebaseView(std::string_view& view, std::string_view from, const char* to) {
  // The two pointers may belong to different buffers, where the built-in <= has no specified
  // result; std::less_equal gives a total order.
  const std::less_equal<const char*> atOrBefore;
  if (view.data() == nullptr || !atOrBefore(from.data(), view.data()) ||
      !atOrBefore(view.data() + view.size(), from.data() + from.size())) {
    return;
  }
  // Only the offset is carried over, so `to` must hold the same bytes in the same layout: a view
  // 10 bytes into `from` becomes one 10 bytes into `to`.
  view = std::string_view(to + (view.data() - from.data()), view.size());
}

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::equalsIgnoreAsciiCase(a, b);
}

}  // namespace

// Steps off the current field before comparing, so it must not be called at the end. For a slotted
// name end_ lies just past its last field, which spares a walk over the rest.
RequestHeaders::Values::Iterator& RequestHeaders::Values::Iterator::operator++() {
  do {
    ++at_;
  } while (at_ != end_ && !sameName(at_->name, name_));
  return *this;
}

std::size_t RequestHeaders::Values::size() const {
  std::size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

// Joins all names and values into one string, so the whole set needs a single held text. The
// slicing loop must take the pieces in the order and lengths in which they were appended.
RequestHeaders::RequestHeaders(const Headers& headers) : RequestHeaders() {
  std::size_t total = 0;
  for (const Headers::Field& f : headers) total += f.name.size() + f.value.size();
  std::string all;
  all.reserve(total);
  for (const Headers::Field& f : headers) all.append(f.name).append(f.value);
  // Sliced once held: a short text moves with its bytes.
  std::string_view rest = hold(std::move(all));
  fields_.reserve(headers.size());
  for (const Headers::Field& f : headers) {
    const std::string_view name = rest.substr(0, f.name.size());
    const std::string_view value = rest.substr(f.name.size(), f.value.size());
    rest.remove_prefix(f.name.size() + f.value.size());
    add(name, value);
  }
}

// The copied views still point into the other set's held strings. Both lists have the same order,
// so each string is paired with its copy and the views into it are moved across. Views of text not
// held stay as they are, and that text must outlive the copy too.
RequestHeaders::RequestHeaders(const RequestHeaders& other)
    : fields_(other.fields_), slots_(other.slots_), lastOf_(other.lastOf_), held_(other.held_) {
  auto mine = held_.begin();
  for (const std::string& theirs : other.held_) {
    rebase(theirs, mine->data());
    ++mine;
  }
}

RequestHeaders& RequestHeaders::operator=(const RequestHeaders& other) {
  // The copy is made in full before the move, so a failed allocation leaves this set unchanged.
  if (this != &other) *this = RequestHeaders(other);
  return *this;
}

const RequestHeaders::Field* RequestHeaders::scan(std::string_view name) const {
  for (const Field& f : fields_) {
    if (sameName(f.name, name)) return &f;
  }
  return nullptr;
}

void RequestHeaders::set(HeaderName name, std::string_view value) {
  const Field* first = find(name);
  if (!first) {
    add(name.text(), value);
    return;
  }
  const auto at = fields_.begin() + (first - fields_.data());
  // Only the view is stored; the field keeps its place and the spelling of its name.
  at->value = value;
  const std::string_view text = name.text();
  const auto later =
      std::remove_if(at + 1, fields_.end(), [&](const Field& f) { return sameName(f.name, text); });
  // Nothing was removed, so no index shifted and the slots still hold.
  if (later == fields_.end()) return;
  fields_.erase(later, fields_.end());
  fillSlots();
}

void RequestHeaders::remove(HeaderName name) {
  if (!find(name)) return;
  const std::string_view text = name.text();
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return sameName(f.name, text); }),
                fields_.end());
  fillSlots();
}

// Runs from the last field to the first, so the final write to slots_ is the earliest field, while
// lastOf_ keeps its first write. With Range at indexes 0 and 2, index 2 sets both to 3, then index
// 0 lowers slots_ to 1.
void RequestHeaders::fillSlots() {
  slots_.fill(0);
  lastOf_.fill(0);
  for (std::size_t i = fields_.size(); i-- > 0;) {
    const std::int8_t slot = slotOf(fields_[i].name);
    if (slot == noSlot) continue;
    const auto at = static_cast<std::size_t>(slot);
    slots_[at] = static_cast<std::uint32_t>(i + 1);
    if (lastOf_[at] == 0) lastOf_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

std::string_view RequestHeaders::hold(std::string text) {
  // List nodes stay where they are when another is added, so views of texts held earlier remain
  // valid.
  held_.push_front(std::move(text));
  return held_.front();
}

void RequestHeaders::rebase(std::string_view from, const char* to) {
  for (Field& f : fields_) {
    rebaseView(f.name, from, to);
    rebaseView(f.value, from, to);
  }
}

bool hasToken(std::string_view value, std::string_view token) {
  while (true) {
    const std::size_t comma = value.find(',');
    // Without a comma, `comma` is npos and substr takes all that is left, so the last element is
    // compared before the loop gives up. For "keep-alive, Upgrade" the second round trims "
    // Upgrade" to "Upgrade".
    if (text::equalsIgnoreAsciiCase(text::trim(value.substr(0, comma), " \t"), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace http
