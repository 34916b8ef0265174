/*
 * Deletes stored events by age or to keep the database within a size, and words the reason given
 * when it is at its bound.
 */
#include "daemon/retention.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// Later than every time text the service writes: no age limit.
constexpr std::wstring_view kNoCutoff = L"9";

}  // namespace

std::int64_t DeletableUpTo(Storage* storage, const RetentionLimits& limits) {
  // With forwarding on, events not yet forwarded are kept from deletion by age.
  return limits.forwarding ? storage->ForwardedUpTo() : storage->LastEventId();
}

// False means the database is still too large and nothing up to upTo was left to delete. A
// maxBytes of 0 or less sets no bound.
bool KeepWithinBound(Storage* storage, const RetentionLimits& limits, std::int64_t upTo) {
  if (limits.maxBytes <= 0) return true;
  while (storage->DatabaseBytes() > limits.maxBytes) {
    if (storage->DeleteOldEvents(upTo, kNoCutoff, kDeleteStep) == 0) return false;
    storage->GiveBackFreePages();
  }
  return true;
}

std::int64_t DeleteExpired(Storage* storage, const RetentionLimits& limits,
                           std::wstring_view cutoff, std::int64_t limit) {
  if (limits.keepDays <= 0) return 0;
  return storage->DeleteOldEvents(DeletableUpTo(storage, limits), cutoff, limit);
}

std::wstring BoundReason(const RetentionLimits& limits) {
  // Rounds down to whole MiB: 1572864 bytes read as 1 MiB.
  return L"the database is at its bound of " + std::to_wstring(limits.maxBytes / (1024 * 1024)) +
         L" MiB" +
         (limits.forwarding ? L" with records not yet forwarded"
                            : L", and the batch does not fit even once older records are gone");
}

}  // namespace Zelvo::Analytics::Daemon
