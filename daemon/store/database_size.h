// The database's size as the bound of --max-db-mb counts it (daemon/storage/retention.h), for the
// service and for readers of its database alike.
#ifndef ZELVO_DAEMON_STORE_DATABASE_SIZE_H_
#define ZELVO_DAEMON_STORE_DATABASE_SIZE_H_

#include <cstdint>

namespace Zelvo::Analytics::Daemon {

// The file's pages when free pages can be given back (PRAGMA auto_vacuum is INCREMENTAL, as in
// a database made by this version), else the pages in use (an older database reuses its free
// pages but keeps its size).
inline std::int64_t BoundBytes(std::int64_t pages, std::int64_t freePages, std::int64_t pageSize,
                               bool incrementalVacuum) {
  return (incrementalVacuum ? pages : pages - freePages) * pageSize;
}

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_STORE_DATABASE_SIZE_H_
