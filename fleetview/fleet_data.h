// What the fleet view shows, read from the collector's PostgreSQL database under a read-only
// role and written as the JSON of its data endpoints. Each call takes a connection of its own
// (a read-only transaction, a statement timeout) and every list is bounded. Failures throw
// FleetError with PostgreSQL's reason.
#ifndef ZELVO_FLEETVIEW_FLEET_DATA_H_
#define ZELVO_FLEETVIEW_FLEET_DATA_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Zelvo {
namespace FleetView {

class FleetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t kMaxMachines = 500;
inline constexpr std::int64_t kMaxDataClasses = 500;
inline constexpr std::int64_t kMaxDailyRows = 10000;
// Consent per purpose reads at most this many rows (application and permissions: 27 an
// application) and shows this many applications.
inline constexpr std::int64_t kMaxConsentRows = 5000;
inline constexpr std::size_t kMaxConsentApplications = 100;
inline constexpr std::int64_t kDefaultDays = 14;
inline constexpr std::int64_t kMaxDays = 92;
inline constexpr int kDefaultSettleSeconds = 60;

class FleetData {
 public:
  // conninfo: a libpq connection string. collectors: the collectors' health addresses
  // (HOST:PORT of their --metrics), asked for GET /health with each overview.
  // settleSeconds: how far the kept counts' watermark stays behind the server's clock, longer
  // than any collector's transaction takes (Daily()).
  FleetData(std::string conninfo, std::vector<std::string> collectors,
            int settleSeconds = kDefaultSettleSeconds);
  ~FleetData();
  FleetData(const FleetData&) = delete;
  FleetData& operator=(const FleetData&) = delete;

  // Connects once: false and *why when the database cannot be reached or the role may write.
  bool Check(std::string* why) const;

  // Totals, machines with their lag, data-class versions, consent per purpose (null before
  // the collector's schema held consent), the collector's health.
  std::string Overview() const;
  // Records per UTC day of the last `days` days (to today) per application, data class and
  // version.
  //
  // A page of many days would count millions of rows each time; the view keeps the counts of
  // the records filed before a watermark instead (StartCounting), and at each request moves
  // the watermark on by the records filed since and counts those after it afresh, so that
  // each request reads only what was filed since the last. The watermark stays settleSeconds
  // behind the server's clock: a record's received_at is its transaction's start, so a
  // collector's transaction shorter than that is never passed over. Records deleted from events are
  // not taken off the kept counts.
  std::string Daily(std::int64_t days) const;

  // Counts the records filed so far, on a thread of its own; until that is done, Daily()
  // counts from the events table itself ("source": "query" rather than "kept").
  void StartCounting();

 private:
  struct Kept;
  std::string conninfo_;
  std::vector<std::string> collectors_;
  int settleSeconds_;
  std::unique_ptr<Kept> kept_;
  std::thread counting_;
};

// Makes the view's indexes and grants SELECT on the collector's tables to role, as the owner
// whose conninfo is given. False and *why on failure.
bool Prepare(const std::string& conninfo, const std::string& role, std::string* why);

}  // namespace FleetView
}  // namespace Zelvo

#endif  // ZELVO_FLEETVIEW_FLEET_DATA_H_
