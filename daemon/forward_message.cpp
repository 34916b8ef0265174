/*
 * Builds the texts a publish of one stored record needs: message id, header values, subject and
 * JSON body. Ids and header values go through one percent-encoder, while the body is put together
 * from member writers that each leave a trailing comma. Nothing here keeps state, so the same
 * machine and record give the same id each time, which lets a record published again be recognised
 * as a duplicate.
 */
#include "daemon/forward_message.h"

#include "json/json.h"
#include "rpc/wire.h"

namespace Zelvo::Analytics::Daemon {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The percent sign is encoded too, so a literal "%3A" becomes "%253A" and cannot pass for an
// encoded colon. Bytes from 0x80 up go through unchanged, which keeps UTF-8 intact.
void AppendEncoded(std::string* out, std::string_view text, bool encodeColon) {
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative, count as below 0x20 and index
    // kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '%' || (encodeColon && c == ':')) {
      *out += '%';
      *out += kHex[c >> 4];
      *out += kHex[c & 0xF];
    } else {
      *out += ch;
    }
  }
}

// The name is written unescaped, so it must need no JSON escaping. The comma left at the end means
// another member has to follow.
void AppendString(std::string* out, std::string_view name, std::string_view utf8) {
  std::wstring quoted;
  Json::AppendQuoted(quoted, Zelvo::Parlen::Wire::FromUtf8(utf8));
  *out += '"';
  *out += name;
  *out += "\":";
  *out += Zelvo::Parlen::Wire::ToUtf8(quoted);
  *out += ',';
}

void AppendNumber(std::string* out, std::string_view name, std::int64_t n) {
  *out += '"';
  *out += name;
  *out += "\":";
  *out += std::to_string(n);
  *out += ',';
}

}  // namespace

std::string ForwardMessageId(std::string_view machine, const OutboxRecord& record) {
  std::string id;
  AppendEncoded(&id, machine, true);
  id += ':';
  AppendEncoded(&id, record.application, true);
  id += ':';
  AppendEncoded(&id, record.sessionId, true);
  id += ':';
  id += std::to_string(record.recordNumber);
  return id;
}

std::string HeaderValue(std::string_view text) {
  std::string out;
  AppendEncoded(&out, text, false);
  return out;
}

std::string ForwardSubject(std::string_view prefix, std::string_view machine) {
  std::string subject(prefix);
  subject += '.';
  // NATS allows no empty token, so an empty machine id becomes "_".
  if (machine.empty()) subject += '_';
  for (const char ch : machine) {
    const auto c = static_cast<unsigned char>(ch);
    // Different machine ids can share a subject: "a.b" and "a_b" both give "a_b".
    subject += (c <= 0x20 || c == 0x7F || c == '.' || c == '*' || c == '>') ? '_' : ch;
  }
  return subject;
}

std::string ForwardMessageBody(std::string_view machine, const OutboxRecord& r) {
  std::string body = "{";
  AppendString(&body, "machine", machine);
  AppendString(&body, "application", r.application);
  AppendString(&body, "app_version", r.appVersion);
  AppendString(&body, "session_id", r.sessionId);
  AppendNumber(&body, "session_number", r.sessionNumber);
  AppendString(&body, "user_id", r.userId);
  AppendString(&body, "os_version", r.osVersion);
  AppendString(&body, "environment", r.environment);
  AppendString(&body, "start_time", r.startTime);
  AppendString(&body, "data_class", r.dataClass);
  AppendString(&body, "data_class_version", r.dataClassVersion);
  AppendString(&body, "data_class_name", r.dataClassName);
  AppendNumber(&body, "record_number", r.recordNumber);
  AppendNumber(&body, "previous_record", r.previousRecord);
  AppendString(&body, "event_time", r.eventTime);
  AppendString(&body, "stored_at", r.storedAt);
  // The record is the JSON text the service checked and stored; it goes in as it is.
  body += "\"record\":";
  // As the last member it ends the run of commas. An empty record would leave the body invalid
  // JSON.
  body += r.record;
  body += '}';
  return body;
}

}  // namespace Zelvo::Analytics::Daemon
