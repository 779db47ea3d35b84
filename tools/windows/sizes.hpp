// Sizes that the connection, the response writer and the open-file cache
// rely on together, in one place with the relations between them checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace sizes {

/// A regular file at most this large is held in memory by the open-file cache.
inline constexpr std::int64_t heldFile = 16384;
/// The bytes of the files that one thread holds in memory, with their paths
/// and bookkeeping: an unbundled app's modules fit (950 modules of 4 KiB take
/// about 4.5 MiB).
inline constexpr std::size_t heldBytes = 16 << 20;
/// Held files that a thread keeps open as well, to send bytes above
/// `oneWrite` from; others of that size go from memory.
inline constexpr std::size_t heldHandles = 64;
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
/// Bytes a request head may take from the connection, read-ahead included.
inline constexpr std::size_t headBudget = 1'048'576 + 4'096;
/// A kept connection waits without a limit until this many bytes of its next
/// request are there, then the head's own rules apply; the stray line ends
/// that some clients send after a POST body are looked for among them.
inline constexpr std::size_t requestStart = 4;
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
/// The response writer's buffer: bytes a handler writes gather here before
/// they become a segment (or a chunk) of the body.
inline constexpr std::size_t responseBuffer = 2048;
/// A body copied from a source without a known length: its first bytes pass
/// through the buffer, so that a short one is still sent with its length.
inline constexpr std::size_t firstCopied = 512;
/// Bytes of a source copied through the writer at a time, as one chunk.
inline constexpr std::size_t writerCopy = 32768;
/// Bytes of a file copied at a time where the system sends no file itself.
inline constexpr std::size_t sendCopy = 65536;
/// The most one TransmitFile call is asked to send.
inline constexpr std::int64_t transmitChunk = std::int64_t{1} << 30;

static_assert(heldFile <= static_cast<std::int64_t>(smallBody),
              "a held file must be a small body, or its held bytes would never be used");
static_assert(oneWrite < smallBody, "only a small body is held, so only one can go from its file");
static_assert(idleRead <= smallInput, "an idle read's bytes must fit the small input block");
static_assert(smallInput <= readChunk, "a head read in chunks starts in the small block");
static_assert(arenaInput < mappedBlock, "the arena's input blocks must be below the map threshold");
static_assert(unsentLimit < filePart, "a part must be more than what may wait unsent");
static_assert(headBudget + readChunk <= std::numeric_limits<std::uint32_t>::max(),
              "the input buffer and its offsets count in 32 bits, and hold at most a head's "
              "budget and a read");
static_assert(requestStart <= idleRead, "an idle read must be able to bring a request's start");
static_assert(firstCopied <= responseBuffer,
              "the first copied bytes must fit the buffer, or a short body loses its length");
static_assert(transmitChunk <= std::numeric_limits<std::int32_t>::max(),
              "TransmitFile takes a 32-bit count, and at most 2^31 - 2 bytes a call");

}  // namespace sizes
