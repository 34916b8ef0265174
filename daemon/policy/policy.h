// The service's policy: which applications it admits and what each may do, the device's
// facts and the addresses of the privacy documents. Read from a JSON file (docs/policy.md);
// without a file every application of the service's user is admitted with no limits.
#ifndef ZELVO_DAEMON_POLICY_POLICY_H_
#define ZELVO_DAEMON_POLICY_POLICY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zelvo::Analytics::Daemon {

// The processing permission that governs a data class's events.
enum class Purpose { kMarketing, kSupport, kProductEnhancement };

// "marketing", "support", "product_enhancement": the keys of the permissions document.
std::wstring_view PurposeKey(Purpose purpose);

// Data-class id to purpose (found by a view of the id, without a copy).
using PurposeMap = std::map<std::wstring, Purpose, std::less<>>;

struct ApplicationPolicy {
  std::wstring name;
  // When set, only a peer running this executable (an absolute, resolved path) may
  // introduce itself under this name.
  std::optional<std::string> executable;
  // When set, the only data-class ids the application may register.
  std::optional<std::vector<std::wstring>> dataClasses;
  // Events per day (UTC); 0 means no limit. Unset: the policy's default.
  std::optional<std::int64_t> dailyEventQuota;
  // Whether the application may change the user's consent. Unset: the policy's default.
  std::optional<bool> consentWrite;
  // Data-class id to purpose; ids it does not name fall back to the policy's own map.
  PurposeMap purposes;
};

struct DevicePolicy {
  // Unset: the machine's id (/etc/machine-id).
  std::optional<std::wstring> serialNumber;
  std::wstring countryCode;
  std::wstring tenant;
  // A managed device's consent is set by its administrator, not by applications.
  bool managed = false;
  // False: the service keeps no events at all (they are acknowledged and dropped).
  bool processData = true;
};

struct DocumentsPolicy {
  std::wstring privacyUrl = L"https://zelvo.example/legal/privacy";
  std::wstring warrantyUrl = L"https://zelvo.example/legal/warranty";
  std::wstring telemetryUrl = L"https://zelvo.example/legal/telemetry";
};

// Where forwarding sends the records (docs/fleet.md); used with --forward-nats or
// --forward-otlp.
struct ForwardPolicy {
  std::string stream = "ZELVO_ANALYTICS";
  std::string subjectPrefix = "zelvo.analytics";
  std::string credentials;  // a NATS credentials file; empty: none
  // Whether the service creates the stream when it is missing (else it waits for it: the
  // collector's --create-stream sets it up on purpose).
  bool createStream = false;
  int replicas = 3;  // of the stream, when the service creates it
  // The most a message may be, when smaller than the server's payload limit.
  std::size_t maxMessageBytes = 1024 * 1024;
  int maxInFlight = 256;  // publishes awaiting JetStream's acknowledgement
  // Limits of the stream when the service creates it; 0: the server's (none, 2 minutes).
  std::int64_t maxAgeHours = 0;
  std::int64_t maxBytes = 0;
  std::int64_t duplicateWindowSeconds = 0;
  // OTLP/HTTP: the file holding the device's bearer token (empty: none is sent), and the
  // largest request body (records go in requests of up to this size).
  std::string tokenFile;
  std::int64_t maxRequestBytes = 4 << 20;
  // Linux: a PEM file of CA certificates to trust for the OTLP endpoint (a private CA), in
  // place of libcurl's CA bundle; empty: the system's. Windows takes its CAs from the certificate
  // store.
  std::string caFile;
};

// What the device keeps, and for how long (daemon/storage/retention.h); unset: the command line's,
// else the defaults.
struct StoragePolicy {
  std::optional<std::int64_t> maxDbMb;   // 0: no bound
  std::optional<std::int64_t> keepDays;  // 0: no age limit
};

struct Policy {
  // Unset: every application of the service's user is admitted.
  std::optional<std::vector<ApplicationPolicy>> applications;
  std::int64_t dailyEventQuota = 0;
  bool consentWrite = true;
  PurposeMap purposes;
  DevicePolicy device;
  DocumentsPolicy documents;
  ForwardPolicy forward;
  StoragePolicy storage;

  // The entry of an application, or nullptr when the policy lists applications and this is
  // not one of them. With no list, a default entry (no pins, no limits) is returned.
  const ApplicationPolicy* Find(std::wstring_view appName) const;

  // The effective limits of an admitted application.
  std::int64_t QuotaOf(const ApplicationPolicy& app) const;
  bool ConsentWriteOf(const ApplicationPolicy& app) const;
  std::optional<Purpose> PurposeOf(const ApplicationPolicy& app, std::wstring_view classId) const;
  bool MayRegister(const ApplicationPolicy& app, std::wstring_view classId) const;

 private:
  friend bool ParsePolicy(std::wstring_view text, Policy* policy, std::string* error);
  ApplicationPolicy defaultApp_;
  // Name to position in applications, so that finding one costs log n however long the list.
  std::map<std::wstring, std::size_t, std::less<>> index_;
};

// The largest policy file the service reads (a list of some hundred thousand applications
// fits); a larger one is refused before it is read.
constexpr std::size_t kMaxPolicyBytes = 64u * 1024u * 1024u;

// Reads a policy document. False and a message naming the member at fault in *error when the
// text is not a policy (unknown members included, so that a misspelt key is not silently
// ignored), or the line and column of a syntax error. Executable paths are taken as written;
// LoadPolicyFile resolves them.
bool ParsePolicy(std::wstring_view text, Policy* policy, std::string* error);

// Reads and parses the file, and resolves each executable to its real path. The file must be
// a regular file (not a FIFO or a device, which could block the start or never end) of at
// most kMaxPolicyBytes.
bool LoadPolicyFile(const std::string& path, Policy* policy, std::string* error);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_POLICY_POLICY_H_
