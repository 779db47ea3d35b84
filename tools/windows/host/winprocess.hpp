// Windows process-creation rules as pure functions, so that they are compiled
// and tested on every host: quoting words into a command line, and the
// environment block a child receives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host {

/// One word quoted so that the Windows command-line rules read it back unchanged.
std::string quoteWindowsArgument(std::string_view word);

/// The words quoted one by one and joined with single spaces.
std::string windowsCommandLine(const std::vector<std::string>& words);

/// A child's environment from the parent's NAME=VALUE entries: names that differ
/// only in case are reduced to the last of them, and "SYSTEMROOT=" is appended
/// when no such variable is present.
std::vector<std::string> windowsChildEnvironment(const std::vector<std::string>& entries);

}  // namespace host
