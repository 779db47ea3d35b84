// Sizes that the connection, the response writer and the open-file cache
// rely on together, in one place with the relations between them checked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sizes {

/// A regular file at most this large is held in memory by the open-file cache.
inline constexpr std::int64_t heldFile = 16384;
/// A body of a known length at most this large is read into the response and
/// leaves with its head; a larger one is left to the system's file transmission.
inline constexpr std::size_t smallBody = 16384;
/// Above this a held body still goes from its file by the system's file
/// transmission: the client then copies file-cache pages rather than bytes
/// this core has just written; below it the second system call costs more.
inline constexpr std::size_t oneWrite = 8192;
/// A large file body goes out a part at a time, each once at most
/// `unsentLimit` bytes of the last still wait unsent in the socket.
inline constexpr std::int64_t filePart = 256 << 10;
inline constexpr int unsentLimit = 64 << 10;
/// Input read at a time for a head or a body.
inline constexpr std::size_t readChunk = 4096;
/// The allocator maps a block this large or larger on its own and unmaps it
/// when it is freed (its threshold is fixed at start), so such a block never
/// stays in a thread's arena.
inline constexpr std::size_t mappedBlock = 128 << 10;
/// An input block up to this size comes from the thread's arena; a larger one,
/// for a long head, is taken at least `mappedBlock` bytes.
inline constexpr std::size_t arenaInput = 2 * readChunk;
/// An idle connection's read lands in this many bytes inside the connection:
/// a short request (a load tool's, a range request with its host and port) fits.
inline constexpr std::size_t idleRead = 96;
/// The input block of one short read, as a kept connection's next request mostly is.
inline constexpr std::size_t smallInput = 128;
/// The allocation that an idle connection's object fits; a Windows socket's
/// own state (for its completion port) is larger.
#ifdef _WIN32
inline constexpr std::size_t idleConnection = 256;
#else
inline constexpr std::size_t idleConnection = 192;
#endif

static_assert(heldFile <= static_cast<std::int64_t>(smallBody),
              "a held file must be a small body, or its held bytes would never be used");
static_assert(oneWrite < smallBody, "only a small body is held, so only one can go from its file");
static_assert(idleRead <= smallInput, "an idle read's bytes must fit the small input block");
static_assert(smallInput <= readChunk, "a head read in chunks starts in the small block");
static_assert(arenaInput < mappedBlock, "the arena's input blocks must be below the map threshold");
static_assert(unsentLimit < filePart, "a part must be more than what may wait unsent");

}  // namespace sizes
