// The descriptor limit the process started with, for programs it starts: a
// browser should not inherit the limit the server raised for its connections.
#pragma once

#include <sys/resource.h>

namespace host {

/// The limit before raiseOpenFileLimit() changed it; false when it did not.
bool startingOpenFileLimit(rlimit& limit);

}  // namespace host
