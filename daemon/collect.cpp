// COLLECT_DATACLASS: one batch of event records, as a few steps. Read the batch, resolve each
// record's data class, check the records, store the new ones (a batch sent again starts with
// records the service holds already), charge the daily quota. A refusal at any step undoes
// everything the command did.
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "daemon/analytics_service.h"
#include "daemon/document_members.h"
#include "daemon/log.h"
#include "dataclass/validation.h"

namespace Zelvo::Analytics::Daemon {
namespace {

using Step = std::optional<Refusal>;

struct BatchRecord {
  std::wstring classId;
  const Json::JsonObject* event = nullptr;         // the record's event object
  std::wstring text;                               // the record as stored
  const RegisteredDataClass* dataClass = nullptr;  // nullptr: not registered
  std::wstring eventTime;
};

struct BatchEntry {
  SessionFacts session;
  std::vector<BatchRecord> records;
};

struct Batch {
  Json::JsonObject root;  // what the records point into
  std::vector<BatchEntry> entries;
  std::size_t recordCount = 0;
};

struct Counts {
  std::int64_t fresh = 0;     // records not received before
  std::int64_t stored = 0;    // of those, stored
  std::int64_t skipped = 0;   // received before (a repeat)
  std::int64_t withheld = 0;  // fresh, acknowledged, but not stored for want of consent
};

Refusal Malformed(std::wstring why) { return Refusal{Emitters::MalformedJson, std::move(why)}; }

std::wstring RecordLabel(std::size_t number) { return L"record " + std::to_wstring(number); }

// --- read the batch ------------------------------------------------------------------------

// The session object: the string members V, DT, 1, 2, 3, 5, 6, 7 and the number 4.
Step ReadSession(const Json::JsonObject& s, SessionFacts* out) {
  std::wstring appName;
  if (!StringMember(s, L"V", &out->dataClassVersion) || !StringMember(s, L"DT", &out->startTime) ||
      !StringMember(s, L"1", &appName) || !StringMember(s, L"2", &out->appVersion) ||
      !StringMember(s, L"3", &out->sessionId) || !StringMember(s, L"5", &out->userId) ||
      !StringMember(s, L"6", &out->osVersion) || !StringMember(s, L"7", &out->environment)) {
    return Malformed(L"the session object lacks one of the string members V, DT, 1, 2, 3, 5, 6, 7");
  }
  if (out->sessionId.empty()) return Malformed(L"the session id (\"3\") is empty");
  const Json::JsonValue* number = MemberOfType(s, L"4", Json::JsonValueType::Number);
  if (number == nullptr) return Malformed(L"the session number (\"4\") is not a number");
  const double n = number->GetNumber();
  if (!(n >= -2147483648.0 && n <= 2147483647.0) || std::floor(n) != n) {
    return Malformed(L"the session number (\"4\") is not a 32-bit whole number");
  }
  out->sessionNumber = static_cast<std::int64_t>(n);
  return std::nullopt;
}

// The records: each an object of one member, the data class's id, holding the event object.
Step ReadRecords(const Json::JsonArray& records, std::vector<BatchRecord>* out) {
  for (std::uint32_t r = 0; r < records.Size(); ++r) {
    const Json::JsonValue& value = records.GetAt(r);
    const bool ok = value.ValueType() == Json::JsonValueType::Object &&
                    value.GetObject().Size() == 1 &&
                    value.GetObject().begin()->second.ValueType() == Json::JsonValueType::Object;
    if (!ok) {
      return Malformed(
          RecordLabel(r + 1) +
          L" is not an object with one member, the data class's id, holding an object");
    }
    const Json::JsonObject& record = value.GetObject();
    BatchRecord item;
    item.classId = record.begin()->first;
    item.event = &record.begin()->second.GetObject();
    item.text = record.Stringify();
    out->push_back(std::move(item));
  }
  return std::nullopt;
}

Step ReadEntry(const Json::JsonValue& value, BatchEntry* out) {
  if (value.ValueType() != Json::JsonValueType::Object) {
    return Malformed(L"an element of \"events\" is not an object");
  }
  const Json::JsonObject& entry = value.GetObject();
  const Json::JsonValue* appsession =
      MemberOfType(entry, L"appsession", Json::JsonValueType::Object);
  const Json::JsonValue* data = MemberOfType(entry, L"data", Json::JsonValueType::Array);
  if (appsession == nullptr) return Malformed(L"a batch entry has no \"appsession\" object");
  if (data == nullptr) return Malformed(L"a batch entry has no \"data\" array");
  if (auto refusal = ReadSession(appsession->GetObject(), &out->session)) return refusal;
  return ReadRecords(data->GetArray(), &out->records);
}

// {"events":[{"appsession":{...},"data":[{"<id>":{...}},..]},..]}
Step ReadBatch(std::wstring_view payload, Batch* batch) {
  if (!Json::JsonObject::TryParse(payload, &batch->root)) {
    return Malformed(L"the batch is not a JSON object");
  }
  const Json::JsonValue* events = MemberOfType(batch->root, L"events", Json::JsonValueType::Array);
  if (events == nullptr) return Malformed(L"the batch has no \"events\" array");
  const Json::JsonArray& list = events->GetArray();
  if (list.Size() == 0) return Malformed(L"the batch's \"events\" array is empty");
  for (std::uint32_t e = 0; e < list.Size(); ++e) {
    BatchEntry entry;
    if (auto refusal = ReadEntry(list.GetAt(e), &entry)) return refusal;
    batch->recordCount += entry.records.size();
    batch->entries.push_back(std::move(entry));
  }
  return std::nullopt;
}

// --- the steps against the database --------------------------------------------------------

class Collection {
 public:
  Collection(const Policy& policy, const ApplicationPolicy& app, Storage* storage,
             std::int64_t appId, std::wstring stamp)
      : policy_(policy), app_(app), storage_(storage), appId_(appId), stamp_(std::move(stamp)) {}

  void ResolveDataClasses(Batch* batch);
  Step CheckRecords(Batch* batch) const;
  Step StoreNewRecords(const Batch& batch);
  Step ChargeQuota(const std::wstring& day);
  const Counts& GetCounts() const { return counts_; }

 private:
  bool withheld(const BatchRecord& record) const;

  const Policy& policy_;
  const ApplicationPolicy& app_;
  Storage* storage_;
  const std::int64_t appId_;
  const std::wstring stamp_;
  ConsentRow consent_;
  // A deque, so that the records' pointers stay valid as classes are added.
  std::deque<RegisteredDataClass> classes_;
  Counts counts_;
};

// Each record against its data class: the version the record names, else the version
// registered last (a record's "V" is the version most recently registered by the session,
// which need not be its own data class's).
void Collection::ResolveDataClasses(Batch* batch) {
  std::map<std::pair<std::wstring, std::wstring>, const RegisteredDataClass*> known;
  for (auto& entry : batch->entries) {
    for (auto& record : entry.records) {
      std::wstring version;
      StringMember(*record.event, L"V", &version);
      auto key = std::make_pair(record.classId, std::move(version));
      auto it = known.find(key);
      if (it == known.end()) {
        auto found = storage_->FindDataClass(appId_, key.first, key.second);
        if (!found) found = storage_->LatestDataClass(appId_, key.first);
        if (found) classes_.push_back(std::move(*found));
        it = known.emplace(std::move(key), found ? &classes_.back() : nullptr).first;
      }
      record.dataClass = it->second;
    }
  }
}

// Registered, following the registered fields, and with a usable "DT"; the first record that
// is not gives the refusal.
Step Collection::CheckRecords(Batch* batch) const {
  std::size_t number = 0;
  for (auto& entry : batch->entries) {
    for (auto& record : entry.records) {
      const std::wstring label = RecordLabel(++number);
      if (record.dataClass == nullptr) {
        return Refusal{Emitters::UnregisteredDataclass,
                       label + L": the data class " + record.classId + L" is not registered"};
      }
      if (DataClass::CheckEvent(record.dataClass->fields, *record.event) != Emitters::Success) {
        return Refusal{Emitters::DataclassNotFollowRegisteredFormat,
                       label + L" does not follow the registered fields of " + record.classId};
      }
      const Json::JsonValue* dt = record.event->Lookup(L"DT");
      if (dt == nullptr || dt->IsNull() ||
          (dt->ValueType() == Json::JsonValueType::String && dt->GetString().empty())) {
        return Refusal{Emitters::DateTimeFieldIsRequired, label + L" has no \"DT\""};
      }
      if (dt->ValueType() != Json::JsonValueType::String ||
          !Platform::IsBasicDateTimeText(dt->GetString())) {
        return Refusal{Emitters::InvalidDatetimeFormat,
                       label + L": \"DT\" is not of the form YYYYMMDDTHHMMSS"};
      }
      record.eventTime = dt->GetString();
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

// A batch sent again under a session id the service holds starts with the records already
// received; only what follows them is new.
Step Collection::StoreNewRecords(const Batch& batch) {
  consent_ = storage_->Consent();
  for (const auto& entry : batch.entries) {
    // A batch entry without records is acknowledged and leaves nothing behind: an
    // application that sends on a timer does not grow the database.
    if (entry.records.empty()) continue;
    std::optional<StoredSession> session = storage_->FindSession(appId_, entry.session.sessionId);
    if (!session)
      session = StoredSession{storage_->InsertSession(appId_, entry.session, stamp_), 0};
    const std::int64_t count = static_cast<std::int64_t>(entry.records.size());
    const std::int64_t known = std::min(session->recordsReceived, count);
    for (std::int64_t i = 0; i < known; ++i) {
      const std::optional<std::wstring> kept = storage_->StoredRecord(session->rowId, i);
      if (kept && *kept != entry.records[static_cast<std::size_t>(i)].text) {
        return Refusal{Emitters::GenericError,
                       L"session " + entry.session.sessionId +
                           L" is known with other records; a new batch needs a new session id"};
      }
    }
    counts_.skipped += known;
    for (std::int64_t i = known; i < count; ++i) {
      const BatchRecord& record = entry.records[static_cast<std::size_t>(i)];
      ++counts_.fresh;
      if (withheld(record)) {
        ++counts_.withheld;
        continue;
      }
      storage_->InsertEvent(session->rowId, i, record.dataClass->rowId, record.eventTime,
                            record.text, stamp_);
      ++counts_.stored;
    }
    if (count > session->recordsReceived) storage_->SetRecordsReceived(session->rowId, count);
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

void LogBatch(const ClientState& client, const Policy& policy, std::size_t records,
              const Counts& c) {
  if (!LogEnabled(LogLevel::kInfo)) return;
  std::string line = "application " + Quoted(client.appName) + ": batch of " +
                     std::to_string(records) + " record(s), " + std::to_string(c.stored) +
                     " stored";
  if (c.skipped > 0) line += ", " + std::to_string(c.skipped) + " already received (a repeat)";
  if (c.withheld > 0) {
    line += ", " + std::to_string(c.withheld) + " acknowledged but not stored for want of consent";
    line += policy.device.processData ? " (a purpose is Rejected)" : " (process_data is false)";
  }
  LogInfo(line);
}

}  // namespace

Reply AnalyticsService::collect(const ClientState& client, std::wstring_view payload) {
  Batch batch;
  if (auto refusal = ReadBatch(payload, &batch)) return refuse(client, *refusal);
  const ApplicationPolicy* app = policy_.Find(client.appName);
  if (app == nullptr) {
    return refuse(client, Emitters::ApplicationIsNotAuthorizedToConnect,
                  L"the policy does not admit this application");
  }

  Storage::Savepoint unit(storage_);
  const std::wstring stamp = now();
  Collection collection(policy_, *app, storage_, storage_->ApplicationId(client.appName, stamp),
                        stamp);
  collection.ResolveDataClasses(&batch);
  Step refusal = collection.CheckRecords(&batch);
  if (!refusal) refusal = collection.StoreNewRecords(batch);
  if (!refusal) refusal = collection.ChargeQuota(Platform::UtcDayText(env_.clock->NowSeconds()));
  if (refusal) return refuse(client, *refusal);
  unit.Release();

  LogBatch(client, policy_, batch.recordCount, collection.GetCounts());
  return acknowledge(client);
}

}  // namespace Zelvo::Analytics::Daemon
