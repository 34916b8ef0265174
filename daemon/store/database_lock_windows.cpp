#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <utility>

#include "daemon/store/database_lock.h"
#include "platform/system_error.h"
#include "text/utf8.h"
#include "zelvo/analytics/Version.h"

namespace Zelvo::Analytics::Daemon {
namespace {

// Windows locks are mandatory: the byte locked lies far past the text that names the holder,
// so that others can still read that text.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

HANDLE OpenLockFile(const std::string& path, DWORD access, DWORD disposition) {
  // Shared, so that a second service can open it and find it locked; never a reparse point
  // planted in its place.
  return ::CreateFileW(Zelvo::Text::DecodeUtf8Replacing(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The byte of the lock, exclusive (a service) or shared (a reader of the record), without
// waiting.
bool LockFar(HANDLE file, bool exclusive) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  const DWORD mode = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return ::LockFileEx(file, mode, 0, 1, 0, &at) != FALSE;
}

void UnlockFar(std::intptr_t file) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  ::UnlockFileEx(reinterpret_cast<HANDLE>(file), 0, 1, 0, &at);
}

LockTry AttemptLock(std::intptr_t file, bool exclusive, int* osError) {
  if (LockFar(reinterpret_cast<HANDLE>(file), exclusive)) return LockTry::kTaken;
  const DWORD e = ::GetLastError();
  *osError = static_cast<int>(e);
  return e == ERROR_LOCK_VIOLATION ? LockTry::kBusy : LockTry::kFailed;
}

constexpr LockCalls kLockFileEx = {AttemptLock, UnlockFar};

}  // namespace

std::unique_ptr<DatabaseLock> DatabaseLock::Acquire(const std::string& database,
                                                    std::string* error) {
  std::string path = database + ".lock";
  const HANDLE file = OpenLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) {
    *error = Platform::SystemErrorText(database + ": cannot create its lock file " + path,
                                       static_cast<int>(::GetLastError()));
    return nullptr;
  }
  int lockError = 0;
  const LockOutcome outcome =
      TakeServiceLock(reinterpret_cast<std::intptr_t>(file), kLockFileEx, &lockError);
  if (outcome != LockOutcome::kTaken) {
    ::CloseHandle(file);
    *error = outcome == LockOutcome::kFailed
                 ? Platform::SystemErrorText("cannot lock " + path, lockError)
                 : LockRefusalText(outcome, database, path);
    return nullptr;
  }
  std::unique_ptr<DatabaseLock> lock(
      new DatabaseLock(reinterpret_cast<std::intptr_t>(file), std::move(path)));
  lock->RecordHolder();
  return lock;
}

void DatabaseLock::RecordHolder() {
  const HANDLE file = reinterpret_cast<HANDLE>(fd_);
  const std::string text =
      HolderRecordText(static_cast<long>(::GetCurrentProcessId()), writeState_);
  // The record is a courtesy; the lock is what counts. Written over the old one in place.
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) return;
  DWORD written = 0;
  if (!::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return;
  ::SetEndOfFile(file);
}

void DatabaseLock::RecordWriteState(std::string state) {
  writeState_ = std::move(state);
  RecordHolder();
}

std::optional<DatabaseHolder> DatabaseLock::Holder(const std::string& database) {
  const HANDLE file = OpenLockFile(database + ".lock", GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<DatabaseHolder> holder;
  // Shared: two readers do not stand in each other's way, and a service that starts meanwhile
  // waits this one out.
  if (LockFar(file, false)) {
    UnlockFar(reinterpret_cast<std::intptr_t>(file));  // nobody holds it
  } else if (::GetLastError() == ERROR_LOCK_VIOLATION) {
    char text[kHolderRecordBytes] = {};
    DWORD n = 0;
    if (!::ReadFile(file, text, sizeof text, &n, nullptr)) n = 0;
    holder = ReadHolderRecord(std::string_view(text, n));
  }
  ::CloseHandle(file);
  return holder;
}

DatabaseLock::~DatabaseLock() { ::CloseHandle(reinterpret_cast<HANDLE>(fd_)); }

}  // namespace Zelvo::Analytics::Daemon
