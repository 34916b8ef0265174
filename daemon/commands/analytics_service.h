// The command side of zelvo-analyticsd: the handshake, the five commands and their replies,
// the checks of each document, and what is stored. No sockets here; the network side
// (daemon/engine/server.h) hands each request's command text in and sends the reply back.
//
// Reply forms, for an application named Foo:
//   handshake accepted            status 0   "Foo::ACK::"
//   data class registered, batch
//   stored, consent changed       status 0   "Foo::ACK::"
//   consent record                status 0   "Foo::CONSENT_RECORD::{...}"
//   privacy documents             status 0   "Foo::PRIVACY_DOCUMENTS::{...}"
//   any refusal                   status N   "ZelvoAnalytics::ERROR::{"Results":["ErrorCode:Name"],
//                                              "Message":"..."}"
// where N is the AnalyticsResult value of Name. The error header is a fixed word without ':'
// so that a reader that drops everything up to the fourth ':' is left with exactly the JSON
// object, whatever the application's name holds.
#ifndef ZELVO_DAEMON_COMMANDS_ANALYTICS_SERVICE_H_
#define ZELVO_DAEMON_COMMANDS_ANALYTICS_SERVICE_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/engine/request_handler.h"
#include "daemon/policy/policy.h"
#include "daemon/storage/retention.h"
#include "daemon/storage/storage.h"
#include "daemon/storage/write_state.h"
#include "json/json.h"
#include "log/repeat_limit.h"
#include "platform/calendar.h"
#include "platform/clock.h"
#include "protocol/batch.h"
#include "protocol/consent.h"
#include "protocol/refusal.h"
#include "zelvo/analytics/Session.h"

namespace Zelvo::Analytics::Daemon {

// What the service asks of the machine; tests put their own in place.
struct ServiceEnvironment {
  // The wall clock, for the times the service records and the day of the quota.
  const Platform::Clock* clock = &Platform::SystemClock();
  // The executable a process runs (daemon/os/process.h), or nullopt when it cannot be read.
  std::function<std::optional<std::string>(pid_t)> executableOf;
  // The device serial number of the consent record when the policy names none.
  std::wstring machineId;
  // How much of the last batch's parsed form is kept for the next batch to parse into
  // (KeptForReuse of the memory budget); 0 gives it back after every batch.
  std::size_t keptForReuse = 0;
  // Told whether the service can write its database: "cannot write (REASON) since TIME", or
  // "" once it can again (daemon/storage/write_state.h); the service records it in the lock file.
  std::function<void(const std::string&)> publishWriteState;
  // The database's bound and the age of records from the command line (unset: the policy's,
  // else the defaults), and whether records are forwarded (only forwarded ones may go).
  std::optional<std::int64_t> maxDbMb;
  std::optional<std::int64_t> keepDays;
  bool forwarding = false;
  // With forwarding on, the largest record that can be forwarded (its JSON text in bytes);
  // a batch with a larger record is refused. Empty: no forwarding.
  std::function<std::size_t()> forwardRecordLimit;
};

// Why a command is refused (protocol/refusal.h).
using Protocol::Refusal;

// The most fields a data class may be registered with; a registration with more is refused
// (MalformedDataclass) before its fields are read.
constexpr std::size_t kMaxDataClassFields = 10000;

// The commands live in a file each: handshake.cpp, register.cpp, collect.cpp and consent.cpp
// (the consent record, its change and the privacy documents); this file's .cpp reads the
// command text and dispatches.
class AnalyticsService final : public RequestHandler {
 public:
  // storage is not owned and must outlive the service.
  AnalyticsService(Policy policy, Storage* storage, ServiceEnvironment environment);

  bool NeedsStorage(const ClientState& client, std::wstring_view command) const override;
  Reply Handle(ClientState* client, std::wstring_view command) noexcept override;
  Reply HandleReceived(ClientState* client, std::wstring_view command,
                       std::string_view received) noexcept override;
  void BeginGroup() noexcept override;
  bool EndGroup() noexcept override;
  void AfterGroup() noexcept override;
  Reply GroupFailedReply() const override;
  Reply RejectionReply(Rejection why) const override;
  // Empties the database's write-ahead log (Storage::CheckpointAndTruncate) and gives back
  // the memory kept from the last batch.
  bool Idle() noexcept override;

  // Puts policy in place of the current one (SIGHUP). Any thread; requests in progress end
  // under the old policy, later ones see the new one.
  void ReplacePolicy(Policy policy);

  // The retention limits in force (RetentionLimits): the command line's, else the policy's,
  // else the defaults. Any thread.
  RetentionLimits LimitsInForce() const;
  // Records them in the database's settings table for its readers (RecordLimits), through
  // writer: the service's own storage before it serves, or, after ReplacePolicy, a connection
  // of the calling thread's own (the service's belongs to its storage thread). False, and a
  // warning in the log, when it cannot write them.
  bool RecordLimitsWith(Storage* writer) const noexcept;

  // A second connection to the same database, for reading the consent record: with one,
  // GetConsent needs no storage thread (NeedsStorage is false for it) and is answered while
  // large batches are being written. Not owned; must outlive the service.
  void SetConsentReader(Storage* reader) { reader_ = reader; }

  // The command kinds, and how a command text reads on a connection in a given state.
  enum class Kind {
    kConnectApp,
    kRegisterDataClass,
    kCollectDataClass,
    kGetConsent,
    kSetConsent,
    kGetPrivacyDocuments,
  };
  struct Parsed {
    // Success, or the error the text gets before any command runs: ApplicationIsNotConnected,
    // ApplicationPipeNotMatch or MalformedOrUnknownMessage.
    Emitters::AnalyticsResult result = Emitters::Success;
    Kind kind = Kind::kConnectApp;
    std::wstring_view name;     // the handshake's application name
    std::wstring_view payload;  // what follows the marker
  };
  static Parsed Parse(const ClientState& client, std::wstring_view command);

 private:
  // One command as its handler gets it: the parsed text, the whole text, and the bytes it
  // arrived as (empty when not known).
  struct Request {
    const Parsed& parsed;
    std::wstring_view command;
    std::string_view received;
  };
  // Whether a command writes the database (and so runs on the storage thread).
  enum class Stores {
    kNo,
    kYes,
    kWithoutReader,  // only without a consent reader (SetConsentReader)
  };
  // The table of the commands, in the order of Kind: each one's marker, whether it stores, and
  // its handler.
  struct Command {
    std::wstring_view marker;
    Kind kind;
    Stores stores;
    Reply (*handle)(AnalyticsService* service, ClientState* client, const Request& request);
  };
  static const Command& CommandOf(Kind kind);
  static const Command* CommandsBegin();
  static const Command* CommandsEnd();

  Reply handshake(ClientState* client, std::wstring_view name);
  Reply registerDataClass(const ClientState& client, std::wstring_view payload);
  // received: the bytes command arrived as, or empty when not known.
  Reply collect(const ClientState& client, std::wstring_view command, std::wstring_view payload,
                std::string_view received);
  Reply getConsent(const ClientState& client);
  Reply setConsent(const ClientState& client, std::wstring_view payload);
  Reply privacyDocuments(const ClientState& client) const;
  Protocol::DocumentUrls documentUrls() const;
  Reply refuse(const ClientState& client, Emitters::AnalyticsResult result,
               std::wstring_view message) const;
  Reply refuse(const ClientState& client, const Refusal& refusal) const {
    return refuse(client, refusal.result, refusal.message);
  }
  Reply acknowledge(const ClientState& client) const;
  // The reply to a command the service could not store for a reason of its own: NotStored,
  // so that the application keeps what it sent (protocol/markers.h, kNotStoredError).
  static Reply notStored(std::wstring_view reason);
  // A storage failure while serving a command of kind: the state of the database and the
  // reply.
  Reply storageFailed(Kind kind, const StorageError& error);
  // The limits in force: the command line's, else the policy's, else the defaults.
  RetentionLimits retentionLimits() const;
  // Deletes what has passed its age (a step at a time, when idle), and gives free pages back.
  // True once nothing past its age is left.
  bool expireRecords() noexcept;
  // A batch's records are stored (committed with the group, or now without one); line says
  // so in the log once they are.
  void batchStored(bool stored, std::string line);
  std::wstring now() const;

  Policy policy_;
  // Held shared while a request is handled, exclusively while the policy is replaced.
  mutable std::shared_mutex policyMutex_;
  Storage* storage_;
  Storage* reader_ = nullptr;
  std::mutex readerMutex_;  // GetConsent may run on two workers at once
  ServiceEnvironment env_;
  bool groupOpen_ = false;
  // What the group's batches leave for once it is committed: the log lines that say what was
  // stored, and whether records were (which shows the database can be written again).
  std::vector<std::string> groupLines_;
  bool groupStored_ = false;
  // Whether the database can be written (storage thread only), and why not.
  WriteState writeState_;
  // When records past their age were last looked for (storage thread).
  std::chrono::steady_clock::time_point expiredAt_{};
  bool expiryPending_ = true;  // the first idle moment looks
  RepeatLimit groupWarnings_;
  // The last batch read (storage thread only), whose document the next one parses into.
  Protocol::Batch batch_;
};

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_COMMANDS_ANALYTICS_SERVICE_H_
