/*
 * Stateless arithmetic on the sizes passed in: it prices requests, splits the budget into limits,
 * and picks which connections to close, leaving the closing itself to the caller.
 */
#include "daemon/engine/memory_budget.h"

#include <algorithm>

namespace Zelvo::Analytics::Daemon {

// Nothing is parsed, so separators inside strings count too: for JSON the result may be too high,
// never too low.
std::size_t CountTokens(std::string_view bytes) {
  std::size_t tokens = 0;
  for (char ch : bytes) tokens += ch == ',' || ch == ':' || ch == '[' || ch == '{';
  return tokens;
}

std::size_t RequestCost(std::size_t bytes, std::size_t tokens) {
  // The bytes, and three wide copies of them: the decoded command, and what serving it may
  // copy whole (the texts of the parsed document, or a name kept and echoed in the reply).
  return bytes * (1 + 3 * sizeof(wchar_t)) + tokens * kParsedBytesPerToken;
}

std::size_t DefaultBudgetMb(std::uint64_t addressable) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Dividing first keeps the product from overflowing for any 64-bit input.
  const std::uint64_t share = addressable / 8 * 3 / kMiB;
  return static_cast<std::size_t>(share < 64 ? 64 : share > 2048 ? 2048 : share);
}

std::size_t KeptForReuse(std::size_t maxMemory) {
  return std::min<std::size_t>(maxMemory / 32, 16 << 20);
}

std::size_t LimitFor(std::size_t maxMemory, bool small) {
  // Of 64 MiB, 6 are set aside: small requests get 58, large ones 42.
  const std::size_t usable = maxMemory - kKeptBuffers * KeptForReuse(maxMemory);
  return small || usable <= 2 * kSmallReserve ? usable : usable - kSmallReserve;
}

bool ChooseEvictions(std::size_t used, std::size_t bytes, std::size_t limit,
                     std::vector<BudgetHolder> candidates, std::vector<BudgetHolder>* close) {
  close->clear();
  if (used + bytes <= limit) return true;
  if (bytes > limit) return false;
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [](const BudgetHolder& h) { return h.charged < kEvictable; }),
                   candidates.end());
  std::size_t evictable = 0;
  for (const BudgetHolder& h : candidates) evictable += h.charged;
  // Settled before anybody is chosen, so a false return leaves close empty; the min keeps the
  // unsigned subtraction from wrapping.
  if (used - std::min(used, evictable) + bytes > limit) return false;
  std::sort(candidates.begin(), candidates.end(),
            [](const BudgetHolder& a, const BudgetHolder& b) { return a.charged > b.charged; });
  // With 10 MiB used, a limit of 10 and 8 wanted, holders of 5, 3 and 2 lose the first two.
  for (const BudgetHolder& biggest : candidates) {
    if (used + bytes <= limit) break;
    close->push_back(biggest);
    used -= std::min(used, biggest.charged);
  }
  return true;
}

// Adding half a MiB before the shift rounds to the nearest.
std::string MiB(std::size_t bytes) { return std::to_string((bytes + (1 << 19)) >> 20) + " MiB"; }

}  // namespace Zelvo::Analytics::Daemon
