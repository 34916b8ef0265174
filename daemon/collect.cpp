// COLLECT_DATACLASS: one batch of event records, as a few steps. Read the batch, resolve each
// record's data class, check the records, store the new ones (a batch sent again starts with
// records the service holds already), charge the daily quota. A refusal at any step undoes
// everything the command did.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "daemon/analytics_service.h"
#include "daemon/log.h"
#include "dataclass/validation.h"
#include "protocol/document_members.h"
#include "rpc/wire.h"

namespace Zelvo::Analytics::Daemon {
namespace {

using Protocol::MemberOfType;
using Protocol::StringMember;

using Step = std::optional<Refusal>;

struct BatchRecord {
  std::wstring_view classId;
  const Json::JsonNode* event = nullptr;           // the record's event object
  std::wstring_view text;                          // the record's text in the command
  std::string_view received;                       // its bytes as they arrived, if known
  const RegisteredDataClass* dataClass = nullptr;  // nullptr: not registered
  std::wstring_view eventTime;
  char eventTimeUtf8[16] = {};  // the same text (digits and 'T')
};

struct BatchEntry {
  SessionFacts session;
  std::vector<BatchRecord> records;
};

struct Batch {
  Json::JsonDocument doc;  // what the records point into (with the command's text)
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

// Where the parts of a command's wide text lie in the bytes it arrived as. The text is the
// decoding of those bytes, so each unit stands for the UTF-8 bytes of its character, and
// parts are found with one walk from the front. Bytes that were no UTF-8 decode to U+FFFD
// and may have been fewer: from the first U+FFFD on (a real one too) no bytes are given, and
// the caller falls back on writing the text as UTF-8 itself.
class ReceivedBytes {
 public:
  ReceivedBytes(std::wstring_view text, std::string_view bytes)
      : at_(text.data()), end_(text.data() + text.size()), bytes_(bytes), usable_(!bytes.empty()) {}

  // The bytes of part (a view into the text, at or after the previous part), or false.
  bool Of(std::wstring_view part, std::string_view* out) {
    if (!usable_ || part.data() < at_ || part.data() + part.size() > end_) return false;
    const std::size_t start = walkTo(part.data());
    const std::size_t stop = walkTo(part.data() + part.size());
    if (!usable_ || stop > bytes_.size()) return usable_ = false;
    *out = bytes_.substr(start, stop - start);
    return true;
  }

 private:
  std::size_t walkTo(const wchar_t* to) noexcept {
    std::size_t n = offset_;
    for (const wchar_t* p = at_; p != to; ++p) {
      const std::uint32_t u =
          sizeof(wchar_t) == 2 ? static_cast<std::uint16_t>(*p) : static_cast<std::uint32_t>(*p);
      if (u < 0x80) {
        n += 1;
      } else if (u < 0x800) {
        n += 2;
      } else if (u >= 0xD800 && u <= 0xDBFF) {
        n += 4;  // with its low surrogate, which adds nothing
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
      } else if (u == 0xFFFD) {
        usable_ = false;
      } else {
        n += u < 0x10000 ? 3 : 4;
      }
    }
    at_ = to;
    offset_ = n;
    return n;
  }

  const wchar_t* at_;
  const wchar_t* end_;
  std::string_view bytes_;
  std::size_t offset_ = 0;
  bool usable_;
};

// --- read the batch ------------------------------------------------------------------------

// The session object: the string members V, DT, 1, 2, 3, 5, 6, 7 and the number 4.
Step ReadSession(const Json::JsonNode& s, SessionFacts* out) {
  std::wstring_view appName;
  if (!StringMember(s, L"V", &out->dataClassVersion) || !StringMember(s, L"DT", &out->startTime) ||
      !StringMember(s, L"1", &appName) || !StringMember(s, L"2", &out->appVersion) ||
      !StringMember(s, L"3", &out->sessionId) || !StringMember(s, L"5", &out->userId) ||
      !StringMember(s, L"6", &out->osVersion) || !StringMember(s, L"7", &out->environment)) {
    return Malformed(L"the session object lacks one of the string members V, DT, 1, 2, 3, 5, 6, 7");
  }
  if (out->sessionId.empty()) return Malformed(L"the session id (\"3\") is empty");
  const Json::JsonNode* number = MemberOfType(s, L"4", Json::JsonValueType::Number);
  if (number == nullptr) return Malformed(L"the session number (\"4\") is not a number");
  const double n = number->GetNumber();
  if (!(n >= -2147483648.0 && n <= 2147483647.0) || std::floor(n) != n) {
    return Malformed(L"the session number (\"4\") is not a 32-bit whole number");
  }
  out->sessionNumber = static_cast<std::int64_t>(n);
  return std::nullopt;
}

// The records: each an object of one member, the data class's id, holding the event object.
// A record is kept as it stands in the command, without being written again.
Step ReadRecords(const Json::JsonNode& records, ReceivedBytes* received,
                 std::vector<BatchRecord>* out) {
  out->reserve(records.Size());
  for (std::uint32_t r = 0; r < records.Size(); ++r) {
    const Json::JsonNode& value = records.GetAt(r);
    const bool ok =
        value.IsObject() && value.Size() == 1 && value.MembersBegin()->Value().IsObject();
    if (!ok) {
      return Malformed(
          RecordLabel(r + 1) +
          L" is not an object with one member, the data class's id, holding an object");
    }
    BatchRecord item;
    item.classId = value.MembersBegin()->Name();
    item.event = &value.MembersBegin()->Value();
    item.text = value.SourceText();
    received->Of(item.text, &item.received);
    out->push_back(item);
  }
  return std::nullopt;
}

Step ReadEntry(const Json::JsonNode& value, ReceivedBytes* received, BatchEntry* out) {
  if (!value.IsObject()) return Malformed(L"an element of \"events\" is not an object");
  const Json::JsonNode* appsession =
      MemberOfType(value, L"appsession", Json::JsonValueType::Object);
  const Json::JsonNode* data = MemberOfType(value, L"data", Json::JsonValueType::Array);
  if (appsession == nullptr) return Malformed(L"a batch entry has no \"appsession\" object");
  if (data == nullptr) return Malformed(L"a batch entry has no \"data\" array");
  if (auto refusal = ReadSession(*appsession, &out->session)) return refusal;
  return ReadRecords(*data, received, &out->records);
}

// {"events":[{"appsession":{...},"data":[{"<id>":{...}},..]},..]}, parsed into one pooled
// document; payload (part of command, which arrived as received) must outlive the batch.
Step ReadBatch(std::wstring_view command, std::wstring_view payload, std::string_view received,
               Batch* batch) {
  if (!batch->doc.Parse(payload) || !batch->doc.Root().IsObject()) {
    return Malformed(L"the batch is not a JSON object");
  }
  const Json::JsonNode* events =
      MemberOfType(batch->doc.Root(), L"events", Json::JsonValueType::Array);
  if (events == nullptr) return Malformed(L"the batch has no \"events\" array");
  if (events->Size() == 0) return Malformed(L"the batch's \"events\" array is empty");
  ReceivedBytes bytes(command, received);
  for (std::uint32_t e = 0; e < events->Size(); ++e) {
    BatchEntry entry;
    if (auto refusal = ReadEntry(events->GetAt(e), &bytes, &entry)) return refusal;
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
      : policy_(policy),
        app_(app),
        storage_(storage),
        appId_(appId),
        stamp_(std::move(stamp)),
        stampUtf8_(Zelvo::Parlen::Wire::ToUtf8(stamp_)) {}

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
  const std::string stampUtf8_;
  ConsentRow consent_;
  // Shared with the storage's cache, so that naming a class costs no copy of its fields.
  std::vector<std::shared_ptr<const RegisteredDataClass>> classes_;
  Counts counts_;
};

// Each record against its data class: the version the record names, else the version
// registered last (a record's "V" is the version most recently registered by the session,
// which need not be its own data class's).
void Collection::ResolveDataClasses(Batch* batch) {
  std::map<std::pair<std::wstring, std::wstring>, const RegisteredDataClass*> known;
  // Records of one class and version usually follow each other: the last answer is kept.
  std::wstring_view lastClass, lastVersion;
  const RegisteredDataClass* last = nullptr;
  bool haveLast = false;
  for (auto& entry : batch->entries) {
    for (auto& record : entry.records) {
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
      record.dataClass = last;
    }
  }
}

// Registered, following the registered fields, and with a usable "DT"; the first record that
// is not gives the refusal.
Step Collection::CheckRecords(Batch* batch) const {
  std::size_t number = 0;
  for (auto& entry : batch->entries) {
    for (auto& record : entry.records) {
      ++number;  // the record's label is written only for a refusal
      if (record.dataClass == nullptr) {
        return Refusal{Emitters::UnregisteredDataclass, RecordLabel(number) + L": the data class " +
                                                            std::wstring(record.classId) +
                                                            L" is not registered"};
      }
      if (DataClass::CheckEvent(record.dataClass->fields, *record.event) != Emitters::Success) {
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
      record.eventTime = dt->GetString();
      // A basic date-time text is fifteen ASCII characters.
      for (std::size_t i = 0; i < record.eventTime.size() && i < 15; ++i) {
        record.eventTimeUtf8[i] = static_cast<char>(record.eventTime[i]);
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
      // Stored as it arrived when its bytes are known, else written as UTF-8 here.
      const std::string_view time(record.eventTimeUtf8, std::strlen(record.eventTimeUtf8));
      if (!record.received.empty()) {
        storage_->InsertEvent(session->rowId, i, record.dataClass->rowId, time, record.received,
                              stampUtf8_);
      } else {
        storage_->InsertEvent(session->rowId, i, record.dataClass->rowId, time,
                              std::string_view(Zelvo::Parlen::Wire::ToUtf8(record.text)),
                              stampUtf8_);
      }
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

Reply AnalyticsService::collect(const ClientState& client, std::wstring_view command,
                                std::wstring_view payload, std::string_view received) {
  Batch batch;
  if (auto refusal = ReadBatch(command, payload, received, &batch)) {
    return refuse(client, *refusal);
  }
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
