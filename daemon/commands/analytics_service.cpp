// Reading a command text and dispatching it; the error replies; the storage groups.
#include "daemon/commands/analytics_service.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "daemon/os/process.h"
#include "json/json.h"
#include "log/log.h"
#include "protocol/error_reply.h"
#include "protocol/markers.h"
#include "protocol/results.h"

namespace Zelvo::Analytics::Daemon {

namespace Markers = Zelvo::Analytics::Protocol;
using Emitters::AnalyticsResult;

namespace {

// Why a command that cannot be read is refused, by the result Parse() gave it.
constexpr std::pair<AnalyticsResult, const wchar_t*> kUnreadableCommand[] = {
    {Emitters::ApplicationIsNotConnected, L"a command came before the handshake"},
    {Emitters::ApplicationPipeNotMatch,
     L"the command names another application than the handshake"},
    {Emitters::MalformedOrUnknownMessage, L"the command's marker is unknown"},
};

bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
// The size check has to come first: for a text shorter than the suffix the subtraction would wrap
// round, and compare() throws for a start past the end.
bool EndsWith(std::wstring_view text, std::wstring_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// The rows must stand in the order of Kind, because CommandOf() uses the kind as an index. The
// handlers capture nothing, so they convert to the plain function pointers of Command and get the
// service as an argument.
const AnalyticsService::Command* AnalyticsService::CommandsBegin() {
  // Each handler reads the parts of the request its command has.
  static constexpr Command kCommands[] = {
      {Markers::kConnectAppMarker, Kind::kConnectApp, Stores::kNo,
       [](AnalyticsService* s, ClientState* c, const Request& r) {
         // The handshake is the one handler given the client by pointer, so it can change the
         // connection's state; the others take it as const.
         return s->handshake(c, r.parsed.name);
       }},
      {Markers::kRegisterDataClassMarker, Kind::kRegisterDataClass, Stores::kYes,
       [](AnalyticsService* s, ClientState* c, const Request& r) {
         return s->registerDataClass(*c, r.parsed.payload);
       }},
      {Markers::kCollectDataClassMarker, Kind::kCollectDataClass, Stores::kYes,
       [](AnalyticsService* s, ClientState* c, const Request& r) {
         return s->collect(*c, r.command, r.parsed.payload, r.received);
       }},
      {Markers::kGetConsentMarker, Kind::kGetConsent, Stores::kWithoutReader,
       [](AnalyticsService* s, ClientState* c, const Request&) { return s->getConsent(*c); }},
      {Markers::kSetConsentMarker, Kind::kSetConsent, Stores::kYes,
       [](AnalyticsService* s, ClientState* c, const Request& r) {
         return s->setConsent(*c, r.parsed.payload);
       }},
      {Markers::kGetPrivacyDocumentsMarker, Kind::kGetPrivacyDocuments, Stores::kNo,
       [](AnalyticsService* s, ClientState* c, const Request&) { return s->privacyDocuments(*c); }},
  };
  // This checks the number of rows, not their order. The last kind has the value 5, so 6 rows are
  // required; a kind added after it must be named here and in CommandsEnd().
  static_assert(sizeof kCommands / sizeof kCommands[0] ==
                static_cast<std::size_t>(Kind::kGetPrivacyDocuments) + 1);
  return kCommands;
}

const AnalyticsService::Command* AnalyticsService::CommandsEnd() {
  return CommandsBegin() + static_cast<std::size_t>(Kind::kGetPrivacyDocuments) + 1;
}

// There is no range check: kind must be one of the enumerators.
const AnalyticsService::Command& AnalyticsService::CommandOf(Kind kind) {
  return CommandsBegin()[static_cast<std::size_t>(kind)];
}

// Members are initialized in the order the class declares them, so env_ must stay declared before
// writeState_, which is built from it.
AnalyticsService::AnalyticsService(Policy policy, Storage* storage, ServiceEnvironment environment)
    : policy_(std::move(policy)),
      storage_(storage),
      env_(std::move(environment)),
      writeState_(env_.publishWriteState) {
  // An environment may come with these unset; filling them in here lets now() and expireRecords()
  // use the clock without a check.
  if (!env_.executableOf) env_.executableOf = ProcessExecutable;
  if (env_.clock == nullptr) env_.clock = &Platform::SystemClock();
}

// The exclusive lock is granted once no request holds the shared one, so a handler sees one policy
// from start to end. The new policy is built before the call, which leaves only the move under the
// lock.
void AnalyticsService::ReplacePolicy(Policy policy) {
  std::unique_lock<std::shared_mutex> lock(policyMutex_);
  policy_ = std::move(policy);
}

std::wstring AnalyticsService::now() const {
  return Platform::UtcTimeText(env_.clock->NowSeconds());
}

// Depends on nothing but its two arguments, so NeedsStorage() and HandleReceived() can each parse
// the same text. The name and payload are views into command and are valid only as long as its
// text is.
AnalyticsService::Parsed AnalyticsService::Parse(const ClientState& client,
                                                 std::wstring_view command) {
  Parsed p;
  // The handshake is the name and the marker with nothing after it, so a name may hold any
  // text, markers included.
  if (EndsWith(command, Markers::kConnectAppMarker)) {
    p.kind = Kind::kConnectApp;
    p.name = command.substr(0, command.size() - Markers::kConnectAppMarker.size());
    // A text that is the marker alone names no application. The kind is already set, but callers
    // look at the result first.
    if (p.name.empty()) p.result = Emitters::MalformedOrUnknownMessage;
    return p;
  }
  // (Only for a text that is refused: a batch is long.)
  const auto hasMarker = [command] {
    return std::any_of(CommandsBegin(), CommandsEnd(), [&](const Command& c) {
      return command.find(c.marker) != std::wstring_view::npos;
    });
  };
  // A text holding a known marker is told that the handshake is missing; one without is simply
  // malformed.
  if (!client.connected) {
    p.result =
        hasMarker() ? Emitters::ApplicationIsNotConnected : Emitters::MalformedOrUnknownMessage;
    return p;
  }
  // The name is matched as the handshake gave it, not looked for up to a separator, so markers
  // inside a name do no harm. Connected as "Foo", a text "Foobar" plus a marker passes this test,
  // but the rest begins with "bar", no row matches, and the result is ApplicationPipeNotMatch.
  if (StartsWith(command, client.appName)) {
    const std::wstring_view rest = command.substr(client.appName.size());
    for (const Command* c = CommandsBegin(); c != CommandsEnd(); ++c) {
      // The handshake's marker counts only at the end of a text, which was tested above, so its
      // row is passed over here.
      if (c->kind != Kind::kConnectApp && StartsWith(rest, c->marker)) {
        p.kind = c->kind;
        p.name = command.substr(0, client.appName.size());
        p.payload = rest.substr(c->marker.size());
        return p;
      }
    }
  }
  p.result = hasMarker() ? Emitters::ApplicationPipeNotMatch : Emitters::MalformedOrUnknownMessage;
  return p;
}

// A text that Parse() refuses needs no storage, as its reply is made from the text and the
// client's state alone.
bool AnalyticsService::NeedsStorage(const ClientState& client, std::wstring_view command) const {
  const Parsed p = Parse(client, command);
  if (p.result != Emitters::Success) return false;
  switch (CommandOf(p.kind).stores) {
    case Stores::kNo:
      return false;
    case Stores::kYes:
      return true;
    case Stores::kWithoutReader:
      return reader_ == nullptr;
  }
  // Reached only by a value outside the enum, which is treated like a command that writes.
  return true;
}

Reply AnalyticsService::refuse(const ClientState& client, AnalyticsResult result,
                               std::wstring_view message) const {
  if (LogEnabled(LogLevel::kInfo)) {
    std::string line = "refused ";
    line += client.connected ? "application " + Quoted(client.appName) : std::string("a client");
    // A result without a name comes back as null, which must not be appended to a string.
    const char* name = Protocol::ResultName(result);
    line += " (pid " + std::to_string(client.peer.pid) + "): " + (name ? name : "GenericError");
    if (!message.empty()) line += ": " + Quoted(message, 300);
    LogInfo(line);
  }
  return Reply{static_cast<std::int32_t>(result), Protocol::ErrorReplyText(result, message)};
}

Reply AnalyticsService::acknowledge(const ClientState& client) const {
  return Reply{0, Protocol::CommandText(client.appName, Markers::kAckMarker)};
}

// The status is the same GenericError other failures give; the reply's text is what sets this case
// apart.
Reply AnalyticsService::notStored(std::wstring_view reason) {
  return Reply{Emitters::GenericError, Protocol::NotStoredReplyText(reason)};
}

// The failure is recorded before the reply is chosen, whatever the command was. Only a batch gets
// NotStored; a registration has an error of its own, and the rest get GenericError.
Reply AnalyticsService::storageFailed(Kind kind, const StorageError& error) {
  const std::wstring reason = error.Reason();
  writeState_.Failed(reason, now());
  if (kind == Kind::kCollectDataClass) return notStored(reason);
  const AnalyticsResult result = kind == Kind::kRegisterDataClass
                                     ? Emitters::ErrorIODataclassRegistration
                                     : Emitters::GenericError;
  return Reply{result, Protocol::ErrorReplyText(
                           result, L"the service could not write its database: " + reason)};
}

Reply AnalyticsService::Handle(ClientState* client, std::wstring_view command) noexcept {
  return HandleReceived(client, command, std::string_view());
}

Reply AnalyticsService::HandleReceived(ClientState* client, std::wstring_view command,
                                       std::string_view received) noexcept {
  // Held until the reply is built, so handlers read policy_ without locking. They must use
  // retentionLimits(), not LimitsInForce(): a thread may not lock a shared_mutex it already holds.
  std::shared_lock<std::shared_mutex> policyLock(policyMutex_);
  try {
    const Parsed p = Parse(*client, command);
    if (p.result == Emitters::Success) {
      // The request refers to p and to the caller's text, so a handler must not keep it after
      // returning.
      return CommandOf(p.kind).handle(this, client, Request{p, command, received});
    }
    for (const auto& [result, why] : kUnreadableCommand) {
      if (result == p.result) return refuse(*client, result, why);
    }
    return refuse(*client, p.result, L"");
  } catch (const StorageError& e) {
    // The first parse went out of scope with the try block, so the kind is read again. The inner
    // try is needed because building the reply can throw, and an exception leaving a noexcept
    // function ends the process.
    try {
      return storageFailed(Parse(*client, command).kind, e);
    } catch (...) {
      return Reply{Emitters::GenericError, std::wstring()};
    }
  } catch (const std::exception& e) {
    try {
      // The exception's text goes to the log only; the client gets the general error.
      LogError(std::string("command failed: ") + e.what());
      return Reply{Emitters::GenericError, Protocol::ErrorReplyText(Emitters::GenericError)};
    } catch (...) {
      // Out of memory for the error reply too: the status alone says it.
      return Reply{Emitters::GenericError, std::wstring()};
    }
  }
}

void AnalyticsService::batchStored(bool stored, std::string line) {
  // Inside a group nothing is certain until the commit, so the result and the line wait for
  // EndGroup(). One stored batch is enough to set groupStored_, and a later one that stored
  // nothing does not clear it.
  if (groupOpen_) {
    groupStored_ = groupStored_ || stored;
    if (!line.empty()) groupLines_.push_back(std::move(line));
    return;
  }
  if (stored) writeState_.Succeeded();
  if (!line.empty()) LogInfo(line);
}

void AnalyticsService::BeginGroup() noexcept {
  // The state is cleared first, so nothing of an earlier group is reported with this one.
  // groupOpen_ is set only after Begin() succeeded; otherwise EndGroup() finds nothing to commit
  // and returns true.
  groupOpen_ = false;
  groupStored_ = false;
  groupLines_.clear();
  try {
    storage_->Begin();
    groupOpen_ = true;
  } catch (const StorageError& e) {
    // Each command then commits on its own.
    groupWarnings_.Write(std::string("storage: cannot open a group transaction: ") + e.what());
  }
}

bool AnalyticsService::EndGroup() noexcept {
  const bool wasOpen = groupOpen_;
  groupOpen_ = false;
  if (!wasOpen) return true;
  try {
    storage_->Commit();
    // Only after the commit may the log say that records were stored. A group that stored none
    // says nothing about whether the database can be written, so the write state is left alone.
    if (groupStored_) writeState_.Succeeded();
    for (const std::string& line : groupLines_) LogInfo(line);
    groupLines_.clear();
    return true;
  } catch (const StorageError& e) {
    // Nothing of the group was kept: its batches are answered NotStored.
    groupLines_.clear();
    try {
      writeState_.Failed(e.Reason(), now());
    } catch (...) {
      // Out of memory for the log line: the replies still say what happened.
    }
    return false;
  }
}

void AnalyticsService::AfterGroup() noexcept { storage_->CheckpointWhenDue(); }

namespace {

// The command line's value, else the policy's, else the default, and which it is.
std::int64_t LimitOf(const std::optional<std::int64_t>& commandLine,
                     const std::optional<std::int64_t>& policy, std::int64_t fallback,
                     LimitSource* from) {
  *from = commandLine ? LimitSource::kCommandLine
          : policy    ? LimitSource::kPolicy
                      : LimitSource::kDefault;
  // What counts is whether a value is set, not what it is: a 0 on the command line still wins over
  // the policy. With no command line value, a policy of 512 and a default of 1000, the result is
  // 512 from kPolicy.
  return commandLine.value_or(policy.value_or(fallback));
}

}  // namespace

// Takes no lock: the caller must hold policyMutex_.
RetentionLimits AnalyticsService::retentionLimits() const {
  RetentionLimits limits;
  // Megabytes become bytes in 64-bit arithmetic: 2 gives 2,097,152.
  limits.maxBytes =
      LimitOf(env_.maxDbMb, policy_.storage.maxDbMb, kDefaultMaxDbMb, &limits.boundFrom) * 1024 *
      1024;
  limits.keepDays =
      LimitOf(env_.keepDays, policy_.storage.keepDays, kDefaultKeepDays, &limits.ageFrom);
  limits.forwarding = env_.forwarding;
  return limits;
}

RetentionLimits AnalyticsService::LimitsInForce() const {
  std::shared_lock<std::shared_mutex> policyLock(policyMutex_);
  return retentionLimits();
}

bool AnalyticsService::RecordLimitsWith(Storage* writer) const noexcept {
  try {
    // LimitsInForce() has let go of the policy lock by the time the write starts, so a slow
    // database does not hold up ReplacePolicy().
    RecordLimits(writer, LimitsInForce(), now());
    return true;
  } catch (const std::exception& e) {
    try {
      LogWarning(std::string("storage: cannot record the retention limits in force: ") + e.what());
    } catch (...) {
      // Out of memory for the line: the settings row stays as it was.
    }
    return false;
  }
}

bool AnalyticsService::expireRecords() noexcept {
  // Looked for once a minute, and at every idle moment while a step left more.
  constexpr std::int64_t kExpiryStep = 5000;
  // The steady clock spaces the searches, so a change of the wall clock cannot delay or repeat
  // them; the wall clock is used only for the cutoff.
  const auto steady = std::chrono::steady_clock::now();
  if (!expiryPending_ && steady - expiredAt_ < std::chrono::minutes(1)) return true;
  // Set before the work, so a failed attempt counts too: if DeleteExpired() throws, deleted stays
  // 0, nothing is pending and the next try comes a minute later.
  expiredAt_ = steady;
  std::int64_t deleted = 0;
  try {
    std::shared_lock<std::shared_mutex> policyLock(policyMutex_);
    const RetentionLimits limits = retentionLimits();
    // With keepDays 30 the cutoff lies 2,592,000 seconds before now.
    const std::wstring cutoff =
        Platform::UtcTimeText(env_.clock->NowSeconds() - limits.keepDays * 24 * 3600);
    Storage::Savepoint unit(storage_);
    deleted = DeleteExpired(storage_, limits, cutoff, kExpiryStep);
    unit.Release();
  } catch (const std::exception& e) {
    groupWarnings_.Write(std::string("storage: cannot delete records past their age: ") + e.what());
  }
  // A full step means there may be more: 5000 deleted asks for another step at the next idle
  // moment, 4999 does not. If exactly 5000 were due, the next step finds none and clears the flag.
  expiryPending_ = deleted == kExpiryStep;
  if (deleted > 0) {
    if (LogEnabled(LogLevel::kInfo)) {
      LogInfo("retention: " + std::to_string(deleted) + " record(s) past their age deleted");
    }
    try {
      storage_->GiveBackFreePages();
    } catch (const std::exception&) {
      // Given back at the next chance.
    }
  }
  return !expiryPending_;
}

bool AnalyticsService::Idle() noexcept {
  batch_.doc.Trim(0);
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<Protocol::BatchEntry>().swap(batch_.entries);
  // Expiry runs before the checkpoint, so the log its deletes wrote can be emptied in the same
  // idle moment. The result is kept in a variable and tested last, so the checkpoint runs even
  // when expired records are left.
  const bool expired = expireRecords();
  return storage_->CheckpointAndTruncate() && expired;
}

Reply AnalyticsService::RejectionReply(Rejection why) const {
  if (why == Rejection::kInvalidText) {
    return Reply{Emitters::MalformedOrUnknownMessage,
                 Protocol::ErrorReplyText(Emitters::MalformedOrUnknownMessage,
                                          L"the command is not well-formed UTF-8")};
  }
  // Refused only when the request alone would take more than the whole budget (a request
  // that merely has to wait for memory waits): sent again it would be refused again, so this
  // is a refusal the application is told of, not a batch for it to keep for ever.
  return Reply{
      Emitters::GenericError,
      Protocol::ErrorReplyText(Emitters::GenericError,
                               L"the request would take more memory than the service may use")};
}

// EndGroup() has normally recorded the reason by now; the fixed text serves when it could not. The
// reply has the form storageFailed() gives a single batch.
Reply AnalyticsService::GroupFailedReply() const {
  return notStored(writeState_.Failing() ? writeState_.Reason()
                                         : L"the service could not write its database");
}

}  // namespace Zelvo::Analytics::Daemon
