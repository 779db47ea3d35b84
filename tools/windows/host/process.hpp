// Starting other programs: what the program lookup asks of the file system and
// the environment, and the start of a process that is never waited for.
// process_posix.cpp and process_windows.cpp implement it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {

/// The value of an environment variable, or nothing when it is not set (an
/// empty value is set). Windows matches the name without regard to case.
std::optional<std::string> environmentVariable(const std::string& name);

/// Whether `path` names a program this host could start: on Windows an existing
/// entry that is not a directory, on POSIX an executable regular file. Relative
/// paths are taken from the current directory.
bool isProgramFile(const std::string& path);

/// Whether both paths name the same file.
bool sameFile(const std::string& a, const std::string& b);

/// Starts `program` (a path) with `words` (the program name first) and this
/// process's working directory and environment, its standard streams on the null
/// device. The process is never waited for; failures are ignored.
void startDetached(const std::string& program, const std::vector<std::string>& words);

}  // namespace host
