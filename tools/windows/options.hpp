// The command line of the program: the -port and -test options, their parsing
// rules, the usage text and the error messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace options {

struct Options {
  std::string port;   ///< text of -port; empty when not given
  bool test = false;  ///< -test
};

struct ParseResult {
  enum class Kind { ok, help, error };
  Kind kind = Kind::ok;
  Options options;
  std::string message;  ///< the error message, for Kind::error
};

/// Parses the arguments that follow the program name.
ParseResult parse(const std::vector<std::string>& args);

/// The usage text for program name `program`, every line ending in a line feed.
std::string usageText(std::string_view program);

/// A text in double quotes with escapes for quotes, backslashes and unprintable characters.
std::string quote(std::string_view text);

}  // namespace options
