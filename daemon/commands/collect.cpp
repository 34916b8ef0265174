// COLLECT_DATACLASS: one batch of event records, as a few steps. Read the batch, resolve each
// record's data class, check the records, store the new ones (a batch sent again starts with
// records the service holds already; a copy's batch is a session of its own), charge the
// daily quota. A refusal at any step undoes
// everything the command did.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "daemon/commands/analytics_service.h"
#include "dataclass/validation.h"
#include "log/log.h"
#include "protocol/batch.h"
#include "protocol/document_members.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Daemon {
namespace {

using Protocol::StringMember;

using Step = std::optional<Refusal>;

using Protocol::Batch;
using Protocol::BatchEntry;
using Protocol::BatchRecord;

// Between a session id and the number of a copy stored under it.
constexpr std::wstring_view kCopySuffix = L".copy";
using Protocol::ReadBatch;
using Protocol::RecordLabel;

// What the service makes of one record of the batch, in the batch's order.
struct Judgement {
  const RegisteredDataClass* dataClass = nullptr;  // nullptr: not registered
  std::wstring_view eventTime;
  char eventTimeUtf8[16] = {};  // the same text (digits and 'T')
};

struct Counts {
  std::int64_t fresh = 0;     // records not received before
  std::int64_t stored = 0;    // of those, stored
  std::int64_t skipped = 0;   // received before (a repeat)
  std::int64_t withheld = 0;  // fresh, acknowledged, but not stored for want of consent
};

// --- the steps against the database --------------------------------------------------------

class Collection {
 public:
  Collection(const Policy& policy, const ApplicationPolicy& app, Storage* storage,
             std::int64_t appId, std::wstring stamp)
      : policy_(policy),
        app_(app),
        storage_(storage),
        appId_(appId),
        stamp_(std::move(stamp)),
        stampUtf8_(Zelvo::Text::EncodeUtf8Replacing(stamp_)) {}

  void ResolveDataClasses(const Batch& batch);
  Step CheckRecords(const Batch& batch);
  Step StoreNewRecords(const Batch& batch);
  Step ChargeQuota(const std::wstring& day);
  const Counts& GetCounts() const { return counts_; }

 private:
  bool withheld(const BatchRecord& record) const;
  bool continues(const StoredSession& session, const BatchEntry& entry);
  StoredSession sessionOf(const BatchEntry& entry);

  const Policy& policy_;
  const ApplicationPolicy& app_;
  Storage* storage_;
  const std::int64_t appId_;
  const std::wstring stamp_;
  const std::string stampUtf8_;
  ConsentRow consent_;
  // Shared with the storage's cache, so that naming a class costs no copy of its fields.
  std::vector<std::shared_ptr<const RegisteredDataClass>> classes_;
  std::vector<Judgement> judged_;  // one for each record of the batch
  Counts counts_;
};

// Each record against its data class: the version the record names, else the version
// registered last (a record's "V" is the version most recently registered by the session,
// which need not be its own data class's).
void Collection::ResolveDataClasses(const Batch& batch) {
  judged_.assign(batch.recordCount, Judgement{});
  std::size_t number = 0;
  std::map<std::pair<std::wstring, std::wstring>, const RegisteredDataClass*> known;
  // Records of one class and version usually follow each other: the last answer is kept.
  std::wstring_view lastClass, lastVersion;
  const RegisteredDataClass* last = nullptr;
  bool haveLast = false;
  for (const auto& entry : batch.entries) {
    for (const auto& record : entry.records) {
      std::wstring_view version;
      StringMember(*record.event, L"V", &version);
      if (!haveLast || record.classId != lastClass || version != lastVersion) {
        auto key = std::make_pair(std::wstring(record.classId), std::wstring(version));
        auto it = known.find(key);
        if (it == known.end()) {
          auto found = storage_->DataClassOf(appId_, key.first, key.second);
          if (!found) found = storage_->LatestDataClassOf(appId_, key.first);
          it = known.emplace(std::move(key), found.get()).first;
          if (found) classes_.push_back(std::move(found));
        }
        last = it->second;
        lastClass = record.classId;
        lastVersion = version;
        haveLast = true;
      }
      judged_[number++].dataClass = last;
    }
  }
}

// Registered, following the registered fields, and with a usable "DT"; the first record that
// is not gives the refusal.
Step Collection::CheckRecords(const Batch& batch) {
  std::size_t number = 0;
  for (const auto& entry : batch.entries) {
    for (const auto& record : entry.records) {
      Judgement& judged = judged_[number];
      ++number;  // the record's label is written only for a refusal
      if (judged.dataClass == nullptr) {
        return Refusal{Emitters::UnregisteredDataclass, RecordLabel(number) + L": the data class " +
                                                            std::wstring(record.classId) +
                                                            L" is not registered"};
      }
      if (DataClass::CheckEvent(judged.dataClass->fields, *record.event) != Emitters::Success) {
        return Refusal{Emitters::DataclassNotFollowRegisteredFormat,
                       RecordLabel(number) + L" does not follow the registered fields of " +
                           std::wstring(record.classId)};
      }
      const Json::JsonNode* dt = record.event->Lookup(L"DT");
      if (dt == nullptr || dt->IsNull() || (dt->IsString() && dt->GetString().empty())) {
        return Refusal{Emitters::DateTimeFieldIsRequired, RecordLabel(number) + L" has no \"DT\""};
      }
      if (!dt->IsString() || !Platform::IsBasicDateTimeText(dt->GetString())) {
        return Refusal{Emitters::InvalidDatetimeFormat,
                       RecordLabel(number) + L": \"DT\" is not of the form YYYYMMDDTHHMMSS"};
      }
      judged.eventTime = dt->GetString();
      // A basic date-time text is fifteen ASCII characters.
      for (std::size_t i = 0; i < judged.eventTime.size() && i < 15; ++i) {
        judged.eventTimeUtf8[i] = static_cast<char>(judged.eventTime[i]);
      }
    }
  }
  return std::nullopt;
}

// Acknowledged but not stored: the device lets no data be processed, or the user rejected
// the purpose of the record's data class.
bool Collection::withheld(const BatchRecord& record) const {
  if (!policy_.device.processData) return true;
  const std::optional<Purpose> purpose = policy_.PurposeOf(app_, record.classId);
  if (!purpose) return false;
  const std::wstring& permission = *purpose == Purpose::kMarketing ? consent_.marketing
                                   : *purpose == Purpose::kSupport ? consent_.support
                                                                   : consent_.productEnhancement;
  return permission == L"Rejected";
}

// Whether entry's records continue what session holds: the records it holds, in the same
// order, and maybe more. A record acknowledged but not stored (for want of consent) is not
// compared; when retention deleted some of the session's records, at least one record must
// still compare, or the batch is taken for another session's (stored once more, rather than
// taken for a repeat and lost).
bool Collection::continues(const StoredSession& session, const BatchEntry& entry) {
  const std::int64_t count = static_cast<std::int64_t>(entry.records.size());
  const std::int64_t known = std::min(session.recordsReceived, count);
  bool compared = false;
  for (std::int64_t i = 0; i < known; ++i) {
    const std::optional<std::wstring> kept = storage_->StoredRecord(session.rowId, i);
    if (!kept) continue;
    if (*kept != entry.records[static_cast<std::size_t>(i)].text) return false;
    compared = true;
  }
  return compared || !session.pruned || known == 0;
}

// The session that entry's records belong to. A session id the service does not hold is a
// new session. One it holds is the same session when the records continue what it holds (a
// batch sent again, maybe with more); otherwise the batch comes from a copy of the
// application's session (a copy has its identity and its queue, then records of its own),
// and is stored as a session of its own: "ID.copyN", naming the session it copies, with its
// own record numbers. A copy's batches sent again are found the same way among its copies.
StoredSession Collection::sessionOf(const BatchEntry& entry) {
  const std::wstring& id = entry.session.sessionId;
  const std::optional<StoredSession> original = storage_->FindSession(appId_, id);
  if (!original) return StoredSession{storage_->InsertSession(appId_, entry.session, stamp_), 0};
  if (continues(*original, entry)) return *original;
  const std::vector<StoredSession> copies = storage_->CopiesOf(original->rowId);
  for (const StoredSession& copy : copies) {
    if (continues(copy, entry)) return copy;
  }
  // The next free name: a session id may be any text, "ID.copy1" too.
  const auto copyName = [&id](std::size_t n) {
    return std::wstring(id).append(kCopySuffix).append(std::to_wstring(n));
  };
  std::size_t n = copies.size() + 1;
  std::wstring copyId = copyName(n);
  while (storage_->FindSession(appId_, copyId)) copyId = copyName(++n);
  return StoredSession{storage_->InsertCopy(appId_, entry.session, copyId, original->rowId, stamp_),
                       0};
}

// A batch sent again under a session id the service holds starts with the records already
// received; only what follows them is new.
Step Collection::StoreNewRecords(const Batch& batch) {
  consent_ = storage_->Consent();
  std::size_t first = 0;  // the entry's first record in the batch
  for (const auto& entry : batch.entries) {
    const std::size_t next = first + entry.records.size();
    // A batch entry without records is acknowledged and leaves nothing behind: an
    // application that sends on a timer does not grow the database.
    if (entry.records.empty()) continue;
    const Judgement* judged = &judged_[first];
    first = next;
    const StoredSession session = sessionOf(entry);
    const std::int64_t count = static_cast<std::int64_t>(entry.records.size());
    const std::int64_t known = std::min(session.recordsReceived, count);
    counts_.skipped += known;
    for (std::int64_t i = known; i < count; ++i) {
      const BatchRecord& record = entry.records[static_cast<std::size_t>(i)];
      const Judgement& judgement = judged[i];
      ++counts_.fresh;
      if (withheld(record)) {
        ++counts_.withheld;
        continue;
      }
      // Stored as it arrived when its bytes are known, else written as UTF-8 here.
      const std::string_view time(judgement.eventTimeUtf8, std::strlen(judgement.eventTimeUtf8));
      if (!record.received.empty()) {
        storage_->InsertEvent(session.rowId, i, judgement.dataClass->rowId, time, record.received,
                              stampUtf8_);
      } else {
        storage_->InsertEvent(session.rowId, i, judgement.dataClass->rowId, time,
                              std::string_view(Zelvo::Text::EncodeUtf8Replacing(record.text)),
                              stampUtf8_);
      }
      ++counts_.stored;
    }
    if (count > session.recordsReceived) storage_->SetRecordsReceived(session.rowId, count);
  }
  return std::nullopt;
}

Step Collection::ChargeQuota(const std::wstring& day) {
  if (counts_.fresh == 0) return std::nullopt;
  const std::int64_t quota = policy_.QuotaOf(app_);
  if (quota > 0) {
    const std::int64_t used = storage_->DailyEvents(appId_, day);
    if (used + counts_.fresh > quota) {
      return Refusal{Emitters::QuotaExceeded, L"the batch's " + std::to_wstring(counts_.fresh) +
                                                  L" new events exceed the daily quota (" +
                                                  std::to_wstring(used) + L" of " +
                                                  std::to_wstring(quota) + L" used)"};
    }
  }
  storage_->AddDailyEvents(appId_, day, counts_.fresh);
  return std::nullopt;
}

// With forwarding on, a record whose message could not fit the stream is refused here, before
// anything is stored, rather than acknowledged and never forwarded.
Step CheckForwardable(const Batch& batch, std::size_t maxRecordBytes) {
  if (maxRecordBytes == 0) return std::nullopt;
  std::size_t number = 0;
  for (const auto& entry : batch.entries) {
    for (const auto& record : entry.records) {
      ++number;
      const std::size_t bytes = record.received.empty() ? Zelvo::Text::Utf8LengthBound(record.text)
                                                        : record.received.size();
      if (bytes > maxRecordBytes) {
        return Refusal{Emitters::FieldValueTooLong,
                       RecordLabel(number) + L" is " + std::to_wstring(bytes) +
                           L" bytes: more than the " + std::to_wstring(maxRecordBytes) +
                           L" a forwarded record may be"};
      }
    }
  }
  return std::nullopt;
}

// The log line of a stored batch; empty when info lines are not kept.
std::string BatchLine(const ClientState& client, const Policy& policy, std::size_t records,
                      const Counts& c) {
  if (!LogEnabled(LogLevel::kInfo)) return std::string();
  std::string line = "application " + Quoted(client.appName) + ": batch of " +
                     std::to_string(records) + " record(s), " + std::to_string(c.stored) +
                     " stored";
  if (c.skipped > 0) line += ", " + std::to_string(c.skipped) + " already received (a repeat)";
  if (c.withheld > 0) {
    line += ", " + std::to_string(c.withheld) + " acknowledged but not stored for want of consent";
    line += policy.device.processData ? " (a purpose is Rejected)" : " (process_data is false)";
  }
  return line;
}

// The batch read into the service's own, forgotten when the command is answered (it points
// into the command's text); its document keeps up to keptForReuse bytes of pool for the next.
class BatchInUse {
 public:
  BatchInUse(Batch* batch, std::size_t keep) : batch_(batch), keep_(keep) {}
  ~BatchInUse() {
    batch_->entries.clear();
    batch_->doc.Trim(keep_);
  }
  BatchInUse(const BatchInUse&) = delete;
  BatchInUse& operator=(const BatchInUse&) = delete;

 private:
  Batch* batch_;
  std::size_t keep_;
};

}  // namespace

Reply AnalyticsService::collect(const ClientState& client, std::wstring_view command,
                                std::wstring_view payload, std::string_view received) {
  // The database failed a moment ago: the application keeps the batch, and the service tries
  // again once its wait is over rather than for every batch sent meanwhile.
  if (writeState_.Waiting()) {
    writeState_.Kept();
    return notStored(writeState_.Reason());
  }
  const BatchInUse inUse(&batch_, env_.keptForReuse);
  Batch& batch = batch_;
  if (auto refusal = ReadBatch(command, payload, received, &batch)) {
    return refuse(client, *refusal);
  }
  const ApplicationPolicy* app = policy_.Find(client.appName);
  if (app == nullptr) {
    return refuse(client, Emitters::ApplicationIsNotAuthorizedToConnect,
                  L"the policy does not admit this application");
  }
  if (env_.forwardRecordLimit) {
    if (auto refusal = CheckForwardable(batch, env_.forwardRecordLimit())) {
      return refuse(client, *refusal);
    }
  }

  Storage::Savepoint unit(storage_);
  const std::wstring stamp = now();
  Collection collection(policy_, *app, storage_, storage_->ApplicationId(client.appName, stamp),
                        stamp);
  collection.ResolveDataClasses(batch);
  Step refusal = collection.CheckRecords(batch);
  if (!refusal) refusal = collection.StoreNewRecords(batch);
  if (!refusal) refusal = collection.ChargeQuota(Platform::UtcDayText(env_.clock->NowSeconds()));
  if (refusal) return refuse(client, *refusal);
  // Within the database's bound, by deleting the oldest records it may delete (in this
  // command's transaction); else the batch is undone and the application keeps it.
  const RetentionLimits limits = retentionLimits();
  if (!KeepWithinBound(storage_, limits, collection.GetCounts().stored)) {
    const std::wstring reason = BoundReason(limits);
    writeState_.Failed(reason, now());
    return notStored(reason);
  }
  unit.Release();

  batchStored(collection.GetCounts().stored > 0,
              BatchLine(client, policy_, batch.recordCount, collection.GetCounts()));
  return acknowledge(client);
}

}  // namespace Zelvo::Analytics::Daemon
