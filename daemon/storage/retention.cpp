#include "daemon/storage/retention.h"

#include <algorithm>

namespace Zelvo::Analytics::Daemon {
namespace {

// Later than every time text the service writes: no age limit.
constexpr std::wstring_view kNoCutoff = L"9";

// The newest record that may be deleted: the forwarded-up-to mark, or without forwarding the
// newest record; never one of the last `justStored` (a command's records have consecutive
// ids, the highest of all), and never the newest of all: events.id counts on from the
// highest id in the table, and must never come back to ids the mark has passed.
std::int64_t DeletableUpTo(Storage* storage, const RetentionLimits& limits,
                           std::int64_t justStored) {
  const std::int64_t older = storage->LastEventId() - std::max<std::int64_t>(justStored, 1);
  return limits.forwarding ? std::min(storage->ForwardedUpTo(), older) : older;
}

}  // namespace

bool KeepWithinBound(Storage* storage, const RetentionLimits& limits, std::int64_t justStored) {
  if (limits.maxBytes <= 0 || storage->DatabaseBytes() <= limits.maxBytes) return true;
  const std::int64_t upTo = DeletableUpTo(storage, limits, justStored);
  while (storage->DatabaseBytes() > limits.maxBytes) {
    if (storage->DeleteOldEvents(upTo, kNoCutoff, kDeleteStep) == 0) return false;
    storage->GiveBackFreePages();
  }
  return true;
}

std::int64_t DeleteExpired(Storage* storage, const RetentionLimits& limits,
                           std::wstring_view cutoff, std::int64_t limit) {
  if (limits.keepDays <= 0) return 0;
  return storage->DeleteOldEvents(DeletableUpTo(storage, limits, 0), cutoff, limit);
}

const wchar_t* LimitSourceName(LimitSource source) {
  switch (source) {
    case LimitSource::kCommandLine:
      return L"command line";
    case LimitSource::kPolicy:
      return L"policy";
    case LimitSource::kDefault:
      break;
  }
  return L"default";
}

void RecordLimits(Storage* storage, const RetentionLimits& limits, std::wstring_view now) {
  Storage::Savepoint unit(storage);
  storage->SetSetting(kMaxDbMbSetting, limits.maxBytes / (1024 * 1024),
                      LimitSourceName(limits.boundFrom), now);
  storage->SetSetting(kKeepDaysSetting, limits.keepDays, LimitSourceName(limits.ageFrom), now);
  storage->SetSetting(kForwardingSetting, limits.forwarding ? 1 : 0,
                      LimitSourceName(LimitSource::kCommandLine), now);
  unit.Release();
}

std::wstring BoundReason(const RetentionLimits& limits) {
  return L"the database is at its bound of " + std::to_wstring(limits.maxBytes / (1024 * 1024)) +
         L" MiB" +
         (limits.forwarding ? L" with records not yet forwarded"
                            : L", and the batch does not fit even once older records are gone");
}

}  // namespace Zelvo::Analytics::Daemon
