// What the program needs from the operating system. posix.cpp and windows.cpp
// implement it; nothing else in the program includes system headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

/// The process's command-line words, the program name first (on Windows the
/// system's command line split by the Windows rules).
std::vector<std::string> commandLineWords(int argc, char** argv);

/// Full path of the running executable, UTF-8; empty when the system cannot say.
std::string executablePath();

enum class Stream { out, err };

/// Writes UTF-8 text in one write: wide-character output on a Windows console,
/// the bytes unchanged to files and pipes. Failures are ignored.
void write(Stream stream, std::string_view utf8);

/// The system's message for an error code, without trailing CR and LF.
std::string errorText(int code);

/// Port number of a TCP service name, if the system knows the name.
std::optional<int> lookupTcpService(const std::string& name);

/// Directory part of a path by this host's path rules.
std::string directoryOf(std::string_view path);

/// Makes a write to a connection the peer has closed fail instead of ending
/// the process (POSIX); nothing to do on Windows.
void ignoreBrokenPipeSignal();

/// Number of CPUs this process may run on.
unsigned usableCpuCount();

/// Hands memory that the allocator keeps free back to the system. It may take
/// milliseconds: call it when load has fallen, never on a request's path.
void giveBackFreeMemory();

/// Makes the allocator give large freed blocks straight back to the system,
/// whichever thread freed them: called once at start, before the loop threads.
void keepAllocatorSmall();

/// Lifts the soft limit on open descriptors to the hard limit, so that a
/// machine with a low default still takes thousands of connections (POSIX);
/// nothing to do on Windows. Failures are ignored.
void raiseOpenFileLimit();

}  // namespace host

namespace host {

/// Turns on TCP no-delay and keep-alive (15 s idle, 15 s between probes, 9
/// probes) on an accepted socket; failures are ignored.
void tuneAcceptedSocket(std::uintptr_t socket);

/// Keeps what was written to the socket but not yet sent to about `bytes`,
/// where the system can: a write then takes no more once that much waits, and
/// the socket counts as writable only below it. Failures are ignored.
void limitUnsentBytes(std::uintptr_t socket, int bytes);

/// Lets a new listening socket bind a port whose last server's connections
/// still wait out their close (POSIX); nothing on Windows, where the option
/// would let another process take a port in use. Call it before bind.
void allowRebindingPort(std::uintptr_t socket);

/// Sets the same options on the listening socket, where accepted sockets
/// inherit them from it; failures are ignored.
void tuneListeningSocket(std::uintptr_t socket);

/// Whether an accepted socket already has every option that
/// tuneAcceptedSocket sets (inherited from the listening socket).
bool acceptedSocketIsTuned(std::uintptr_t socket);

/// How an accept failure is treated: skipped silently (the client reset the
/// pending connection), retried after a delay (the client aborted it), or, for
/// a code not known to concern one connection, `unknown`.
enum class AcceptFailure { skip, retry, unknown };
AcceptFailure classifyAcceptFailure(int code);
/// Whether a listening socket still listens and holds no error of its own:
/// an accept failure with an unknown code then concerned one connection only.
bool listeningSocketIsSound(std::uintptr_t socket);

#ifndef _WIN32
/// Takes the next connection that waits on a listening socket, non-blocking
/// and closed on exec from the start: its descriptor, or -1 with the system's
/// code in `error`.
int acceptConnection(std::uintptr_t listening, int& error);
/// Whether an accept's code says only that no connection waits.
bool noConnectionWaits(int error);
/// Closes a descriptor that acceptConnection gave and nothing else took.
void closeAccepted(int socket);
#endif

}  // namespace host
