// The rules of the service's memory budget: what a request is counted at while it is served,
// the part of the budget large requests and reads may use, and whom to close to make room.
// The engine keeps the count (buffers of its connections and costs of requests in progress,
// daemon/engine/connection_book.h) and asks these rules what to do with it.
#ifndef ZELVO_DAEMON_ENGINE_MEMORY_BUDGET_H_
#define ZELVO_DAEMON_ENGINE_MEMORY_BUDGET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Zelvo::Analytics::Daemon {

// Requests up to this size are small: they may use the reserve at the top of the budget
// (and they go to the small requests' worker).
constexpr std::size_t kSmallRequest = 64 * 1024;
// The top of the memory budget that only small requests and reads may use.
constexpr std::size_t kSmallReserve = 16 << 20;
// Connections holding less than this are never closed to make room.
constexpr std::size_t kEvictable = 1 << 20;
// Buffers up to this size are kept by a connection from one request to the next.
constexpr std::size_t kKeptBuffer = 64 * 1024;
// What parsing costs per JSON separator or opening bracket of a request: the value or member
// it starts, with its share of the containers' growth and the parser's stacks.
constexpr std::size_t kParsedBytesPerToken = 160;

// What serving a request of bytes UTF-8 bytes with tokens JSON separators and opening
// brackets (CountTokens) is counted at: the bytes themselves, their decoded wide text and the
// parsed form of the JSON document they may carry (each value and member of which costs far
// more than its text).
std::size_t CountTokens(std::string_view bytes);
std::size_t RequestCost(std::size_t bytes, std::size_t tokens);

// Between requests the service keeps the memory of a recent large one for the next: the
// buffer its bytes arrived in and its decoded text, and its parsed batch, each up to
// this many bytes of a budget of maxMemory (a thirty-second of it, at most 16 MiB). Memory
// given back at the end of every request comes back as new pages at the next, and filling
// new pages costs more than the reading, decoding and parsing done in them. What is kept is
// given back once the service is idle.
std::size_t KeptForReuse(std::size_t maxMemory);
// How many buffers of up to KeptForReuse bytes are kept: the bytes, the text, the batch.
constexpr std::size_t kKeptBuffers = 3;

// The part of a budget of maxMemory bytes that requests and reads of this size may use: what
// is left once the memory kept for reuse (kKeptBuffers times KeptForReuse) is set aside;
// large ones also leave the reserve free, so that clients with small requests never wait for
// large ones to finish (a budget too small for a reserve is all theirs).
std::size_t LimitFor(std::size_t maxMemory, bool small);

// The default budget, in MiB, of a process that can address `addressable` bytes: three
// eighths of them, at least 64 and at most 2048. That leaves room for the largest request (a
// 64 MiB batch takes about 1.1 GiB to serve) and the rest of the address space for what the
// budget does not count (SQLite, the threads' stacks, memory the heap keeps after a request):
// the 32-bit Windows service, large-address-aware, addresses 4 GiB on 64-bit Windows and gets
// 1535 MiB (2 GiB on 32-bit Windows: 767); a 64-bit process gets 2048 unless its address space
// is limited (RLIMIT_AS).
std::size_t DefaultBudgetMb(std::uint64_t addressable);
// What this process can address: its user-mode address space, within RLIMIT_AS on POSIX (one
// file per OS: address_space_posix.cpp, address_space_windows.cpp).
std::uint64_t AddressableBytes();
// DefaultBudgetMb of this process.
inline std::size_t DefaultBudgetMb() { return DefaultBudgetMb(AddressableBytes()); }

// A connection that could be closed to make room: one no request of which is being served.
struct BudgetHolder {
  std::uint64_t key = 0;
  std::size_t charged = 0;  // what its buffers count against the budget
};

// Whom to close, the biggest first, so that bytes more fit under limit while used are in use
// (closing a connection gives back all it is charged). Connections holding less than
// kEvictable are never chosen. False, choosing nobody, when the bytes would not fit even with
// every candidate closed; true with nobody chosen when they fit already.
bool ChooseEvictions(std::size_t used, std::size_t bytes, std::size_t limit,
                     std::vector<BudgetHolder> candidates, std::vector<BudgetHolder>* close);

// "12 MiB", rounded, for log lines about the budget.
std::string MiB(std::size_t bytes);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_ENGINE_MEMORY_BUDGET_H_
