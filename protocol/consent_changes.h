// A machine's consent changes as the fleet carries them, writer and reader side by side: the
// service forwards the changes it keeps (its consent_history) in these messages, the gateway
// makes the same ones of what devices send over OTLP/HTTP, and the collector reads them.
//
//   {"machine":"LAPTOP-0042","database":"9f3c0a7d51e2b846",
//    "database_started_at":"2027-01-03T17:00:00Z",
//    "consent_changes":[{"change":7,"marketing":"Accepted","support":"Rejected",
//      "product_enhancement":"Unknown","timestamp":"...","application":"PhotoEditor",
//      "changed_at":"2027-01-03T17:05:00Z"}]}
//
// "database" names the device database the changes were kept in: a database made afresh
// numbers its changes from 1 again under a new name, so that its changes are not taken for
// repeats of the old one's. Of a machine's changes the newest is the one of the latest
// database_started_at, and within it of the highest change number.
#ifndef ZELVO_PROTOCOL_CONSENT_CHANGES_H_
#define ZELVO_PROTOCOL_CONSENT_CHANGES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Zelvo::Analytics::Protocol {

// One change of the consent record, texts in UTF-8.
struct ConsentChange {
  std::int64_t number = 0;  // its place among the database's changes, from 1
  std::string marketing, support, productEnhancement;  // "Accepted", "Rejected", "Unknown"
  std::string timestamp;    // the consent's own time, as the application gave it
  std::string application;  // the application that made it, or "default"
  std::string changedAt;    // when the service stored it, "2024-01-31T17:45:02Z"
};

struct ConsentChanges {
  std::string machine;
  std::string database;                // the device database's name (hex)
  std::string databaseStartedAt;       // when that database first forwarded consent (UTC)
  std::vector<ConsentChange> changes;  // in change order
};

// How many changes one message holds at most.
constexpr std::size_t kMaxConsentChangesPerMessage = 256;

// Appends the message body. Texts must be valid UTF-8.
void WriteConsentChanges(const ConsentChanges& changes, std::string* out);
// At least the bytes one change adds to a body.
std::size_t ConsentChangeSizeBound(const ConsentChange& change);

// Whether text is a permission's text.
bool IsPermissionTextUtf8(std::string_view text);
// Why a change cannot be filed (a permission of another text, a number below 1, changed_at
// not a UTC time, a text holding U+0000, which PostgreSQL cannot hold), or empty.
std::string ConsentChangeRefusal(const ConsentChange& change);

// Reads a body. False and the reason when it is not one: not JSON in UTF-8, a member missing
// or of the wrong kind, a database name that is not 1 to 64 hex digits, no change, a change
// refused (ConsentChangeRefusal, naming it "change N: ..." by its place from 1), changes out
// of order.
bool ReadConsentChanges(std::string_view body, ConsentChanges* out, std::string* why);

}  // namespace Zelvo::Analytics::Protocol

#endif  // ZELVO_PROTOCOL_CONSENT_CHANGES_H_
