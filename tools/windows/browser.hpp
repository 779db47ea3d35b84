// The delayed browser launch: half a second after start-up the server's own
// address is handed to the host's opener of URLs (rundll32's URL handler on
// Windows, xdg-open on Linux, open on macOS). Every failure is silent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace browser {

/// Starts the launch task: it sleeps 500 ms, calls openBrowser(url) once and
/// ends. Returns at once; the task ends with the process if it is still waiting.
void startLaunchTask(std::string url);

/// Starts the host's URL opener for `url` without waiting for it; failures are dropped.
void openBrowser(const std::string& url);

/// Which host's lookup rules apply.
enum class Rules { windows, posix };

/// What the lookup reads from the environment.
struct LookupEnv {
  std::optional<std::string> path;     ///< PATH
  std::optional<std::string> pathext;  ///< PATHEXT (Windows rules only)
  bool noCurrentDirectory = false;     ///< NoDefaultCurrentDirectoryInExePath is set
};

/// What the lookup asks of the file system. Relative paths are relative to the
/// current directory, which is the callbacks' business.
struct FileTests {
  std::function<bool(const std::string&)> isProgram;
  std::function<bool(const std::string&, const std::string&)> sameFile;
};

/// Finds the program `name` (no drive, colon or slash in it) on the search path.
/// A program found only in the current directory or through a relative entry,
/// or one whose current-directory namesake is a different file, is refused.
std::optional<std::string> findProgram(Rules rules, std::string_view name, const LookupEnv& env,
                                       const FileTests& files);

}  // namespace browser
