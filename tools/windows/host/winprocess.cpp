#include "host/winprocess.hpp"

#include <algorithm>
#include <set>

#include "text.hpp"

namespace host {

namespace {

// The name of an entry; hidden per-drive entries such as "=C:=C:\dir" keep
// their leading "=" as part of the name.
std::string_view entryName(std::string_view entry) {
  const std::size_t eq = entry.find('=', 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::string quoteWindowsArgument(std::string_view word) {
  if (word.empty()) return "\"\"";
  const bool blanks = word.find_first_of(" \t") != std::string_view::npos;
  const bool escapes = word.find_first_of("\"\\") != std::string_view::npos;
  if (!escapes) return blanks ? "\"" + std::string(word) + "\"" : std::string(word);

  std::string out;
  if (blanks) out += '"';
  std::size_t slashes = 0;
  for (const char c : word) {
    if (c == '\\') {
      ++slashes;
    } else {
      // Backslashes read literally unless a quote follows them.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  if (blanks) {
    // The closing quote must not be taken as an escaped one.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += quoteWindowsArgument(word);
  }
  return line;
}

std::vector<std::string> windowsChildEnvironment(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  bool systemRoot = false;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string name = text::lowerAsciiCopy(entryName(*it));
    if (!seen.insert(name).second) continue;
    if (name == "systemroot") systemRoot = true;
    kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  // Some Windows components fail without SYSTEMROOT, even an empty one.
  if (!systemRoot) kept.push_back("SYSTEMROOT=");
  return kept;
}

}  // namespace host
