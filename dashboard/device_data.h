// What the device view shows, read from the service's database and written as the JSON of its
// data endpoints. Each call opens the database read only, reads, and closes it again before it
// returns: a WAL reader never blocks the service's writer, and no snapshot outlives a request
// (a held one would keep the service's write-ahead log from being reset). Every list is
// bounded, so a response is bounded whatever the database holds. Failures of SQLite throw
// Analytics::Daemon::StorageError.
#ifndef ZELVO_DASHBOARD_DEVICE_DATA_H_
#define ZELVO_DASHBOARD_DEVICE_DATA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Zelvo {
namespace Dashboard {

// The bounds of the responses.
inline constexpr std::int64_t kMaxDataClasses = 500;  // versions of data classes listed
inline constexpr std::int64_t kMaxFields = 64;        // fields listed per version
inline constexpr std::int64_t kMaxSeries = 64;        // application and data class pairs
inline constexpr std::int64_t kMaxBuckets = 1000;     // points of a series
inline constexpr std::int64_t kDefaultLatest = 100;   // records in the latest table
inline constexpr std::int64_t kMaxLatest = 500;
inline constexpr std::int64_t kMaxConsentChanges = 100;  // of the consent history, newest
inline constexpr std::size_t kMaxRecordBytes = 2048;     // of each record's text shown
inline constexpr std::size_t kMaxTextBytes = 256;        // of every other stored text

// Which records the latest table shows; an absent filter matches every value.
struct LatestQuery {
  std::optional<std::string> application;
  std::optional<std::string> dataClass;
  std::int64_t limit = kDefaultLatest;
};

// The range of the chart, in seconds since 1970 UTC; an absent end is the oldest (or newest)
// stored record's time.
struct SeriesQuery {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
};

// The width of one point of a chart over [from, to): a step of a fixed ladder (a minute to a
// day) that gives at most kMaxBuckets points, or the whole days that do.
std::int64_t BucketSeconds(std::int64_t from, std::int64_t to);

// Seconds since 1970 of a UTC time "YYYY-MM-DDTHH:MM:SS..." (the service's received_at);
// nullopt for anything else.
std::optional<std::int64_t> UtcSeconds(std::string_view text);

class DeviceData {
 public:
  explicit DeviceData(std::string path) : path_(std::move(path)) {}

  // The applications with their data classes (fields, versions, registration, counts), the
  // consent record and its history, forwarding and storage (sizes, the retention limits the
  // service recorded, the service's write state), and the totals.
  std::string Overview() const;
  // Stored records per application and data class per bucket of time, by the time the service
  // received them.
  std::string Series(const SeriesQuery& query) const;
  // The newest records, newest first.
  std::string Latest(const LatestQuery& query) const;

  const std::string& Path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace Dashboard
}  // namespace Zelvo

#endif  // ZELVO_DASHBOARD_DEVICE_DATA_H_
