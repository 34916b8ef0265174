// What the device keeps, and for how long: the database's bound (--max-db-mb, or the policy's
// storage.max_db_mb) and the age of records (--keep-days, storage.keep_days). To stay within
// them the service deletes the oldest records it may delete: with forwarding on, only records
// the forwarder has put in the stream (up to the forwarded-up-to mark), never one still
// waiting in the outbox; without forwarding, the oldest records. When nothing it may delete
// is left and a batch still does not fit, the batch is answered NotStored: the application
// keeps it.
#ifndef ZELVO_DAEMON_STORAGE_RETENTION_H_
#define ZELVO_DAEMON_STORAGE_RETENTION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/storage/storage.h"

namespace Zelvo::Analytics::Daemon {

// The defaults: a device owner's disk is not the analytics' to fill, and records have no
// business on a device for more than a quarter of a year.
constexpr std::int64_t kDefaultMaxDbMb = 512;
constexpr std::int64_t kDefaultKeepDays = 90;
// Records deleted in one step; a step's pages are counted before the next.
constexpr std::int64_t kDeleteStep = 500;

// Where a limit in force comes from: the command line wins over the policy, the policy over
// the default.
enum class LimitSource { kDefault, kPolicy, kCommandLine };

struct RetentionLimits {
  std::int64_t maxBytes = kDefaultMaxDbMb * 1024 * 1024;  // 0: no bound
  std::int64_t keepDays = kDefaultKeepDays;               // 0: no age limit
  bool forwarding = false;  // only what the forwarder has put in the stream may go
  LimitSource boundFrom = LimitSource::kDefault;
  LimitSource ageFrom = LimitSource::kDefault;
};

// The names of the settings rows that RecordLimits writes, and of their sources.
inline constexpr std::wstring_view kMaxDbMbSetting = L"max_db_mb";
inline constexpr std::wstring_view kKeepDaysSetting = L"keep_days";
inline constexpr std::wstring_view kForwardingSetting = L"forwarding";  // 1: only forwarded go
const wchar_t* LimitSourceName(LimitSource source);  // "default", "policy", "command line"

// Records the limits in force in the database's settings table (max_db_mb, keep_days,
// forwarding, each with its source and now), where a reader of the database (the device
// view) finds them; in one unit of work. Throws StorageError when it cannot write.
void RecordLimits(Storage* storage, const RetentionLimits& limits, std::wstring_view now);

// Once a batch is stored, inside its transaction (its records the last `justStored` rows):
// deletes the oldest records it may delete, never the batch's own, until the database is
// within the bound again, and gives their pages back. False when it is not: what is left may
// not go (and the caller undoes the batch). Within the bound it costs one PRAGMA.
bool KeepWithinBound(Storage* storage, const RetentionLimits& limits, std::int64_t justStored);

// Deletes up to limit records received before cutoff (a UTC time text) that it may delete;
// how many. Inside the caller's transaction.
std::int64_t DeleteExpired(Storage* storage, const RetentionLimits& limits,
                           std::wstring_view cutoff, std::int64_t limit);

// Why a batch that does not fit is kept by the application, for its reply and the log.
std::wstring BoundReason(const RetentionLimits& limits);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_STORAGE_RETENTION_H_
