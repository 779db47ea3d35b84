#include "browser.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "host/process.hpp"
#include "host/winpath.hpp"
#include "text.hpp"

namespace browser {

namespace {

bool isWindowsSeparator(char c) {
  return c == '\\' || c == '/' || c == ':';
}

std::vector<std::string> programExtensions(const std::optional<std::string>& pathext) {
  if (!pathext || pathext->empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::vector<std::string> exts;
  const std::string lower = text::lowerAsciiCopy(*pathext);
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t end = lower.find(';', start);
    if (end == std::string::npos) end = lower.size();
    std::string ext = lower.substr(start, end - start);
    if (!ext.empty()) exts.push_back(ext[0] == '.' ? ext : "." + ext);
    start = end + 1;
  }
  return exts;
}

bool hasWindowsExtension(const std::string& path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '.') return true;
    if (isWindowsSeparator(path[i - 1])) return false;
  }
  return false;
}

// Windows splits at ";" outside double quotes, then drops the quotes, so that
// a quoted folder may hold a ";". POSIX has no quoting in PATH.
std::vector<std::string> splitSearchPath(Rules rules, const std::string& value) {
  std::vector<std::string> entries;
  const char separator = rules == Rules::windows ? ';' : ':';
  std::string current;
  bool quoted = false;
  for (const char c : value) {
    if (rules == Rules::windows && c == '"') {
      quoted = !quoted;
    } else if (c == separator && !quoted) {
      entries.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  entries.push_back(std::move(current));
  return entries;
}

std::string join(Rules rules, const std::string& dir, std::string_view name) {
  if (rules == Rules::posix) {
    return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
  }
  const bool ends = dir.back() == '\\' || dir.back() == '/' || (dir.size() == 2 && dir[1] == ':');
  return host::windowsClean(ends ? dir + std::string(name) : dir + "\\" + std::string(name));
}

bool isAbsolute(Rules rules, const std::string& path) {
  if (rules == Rules::posix) return !path.empty() && path[0] == '/';
  const std::size_t volume = host::windowsVolumeNameLength(path);
  if (volume == 0) return false;
  if (volume > 2) return true;  // a share or a device path
  return path.size() > 2 && (path[2] == '\\' || path[2] == '/');
}

// The candidate test for base path `base`: itself when it already carries an
// extension, else with each program extension in turn (Windows); the base
// itself on POSIX.
std::optional<std::string> candidate(Rules rules, const std::string& base,
                                     const std::vector<std::string>& exts, const FileTests& files) {
  if (rules == Rules::posix) {
    if (files.isProgram(base)) return base;
    return std::nullopt;
  }
  if (hasWindowsExtension(base) && files.isProgram(base)) return base;
  for (const std::string& ext : exts) {
    if (files.isProgram(base + ext)) return base + ext;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> findProgram(Rules rules, std::string_view name, const LookupEnv& env,
                                       const FileTests& files) {
  if (name.empty() ||
      name.find_first_of(rules == Rules::windows ? "\\/:" : "/") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::vector<std::string> exts =
      rules == Rules::windows ? programExtensions(env.pathext) : std::vector<std::string>{};

  // A program in the current directory is never started on its own account;
  // it only vetoes a search-path hit that is a different file.
  std::optional<std::string> currentMatch;
  if (!env.noCurrentDirectory) currentMatch = candidate(rules, std::string(name), exts, files);

  if (!env.path) return std::nullopt;
  for (const std::string& entry : splitSearchPath(rules, *env.path)) {
    if (entry.empty()) continue;
    std::optional<std::string> hit = candidate(rules, join(rules, entry, name), exts, files);
    if (!hit) continue;
    if (currentMatch && !files.sameFile(*currentMatch, *hit)) return std::nullopt;
    if (!isAbsolute(rules, *hit)) return std::nullopt;
    return hit;
  }
  return std::nullopt;
}

void openBrowser(const std::string& url) {
#if defined(_WIN32)
  const Rules rules = Rules::windows;
  const std::vector<std::string> words = {"rundll32", "url.dll,FileProtocolHandler", url};
#elif defined(__APPLE__)
  const Rules rules = Rules::posix;
  const std::vector<std::string> words = {"open", url};
#else
  const Rules rules = Rules::posix;
  const std::vector<std::string> words = {"xdg-open", url};
#endif
  LookupEnv env;
  env.path = host::environmentVariable("PATH");
  if (rules == Rules::windows) env.pathext = host::environmentVariable("PATHEXT");
  env.noCurrentDirectory =
      host::environmentVariable("NoDefaultCurrentDirectoryInExePath").has_value();
  const FileTests files{host::isProgramFile, host::sameFile};

  // The command line carries the name as written, not the path found.
  if (const auto program = findProgram(rules, words.front(), env, files)) {
    host::startDetached(*program, words);
  }
}

void startLaunchTask(std::string url) {
  try {
    std::thread([url = std::move(url)] {
      try {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        openBrowser(url);
      } catch (...) {
        // Nothing about the launch may disturb the server.
      }
    }).detach();
  } catch (...) {
    // A task that cannot be started is dropped like any other launch failure.
  }
}

}  // namespace browser
