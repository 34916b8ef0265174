/*
 * Turns stored records and consent changes into size-bounded messages for a NATS stream, and reads
 * record bodies back into a session and its records. The grouping functions take entries in order,
 * append their JSON to a body and close the message at the byte limit or the count limit, and for
 * records also where the session changes. ReadForwardMessage checks the whole body in one scan,
 * then runs a new Scanner over each nested piece of text. Record texts stay views into the body,
 * so the body must outlive the result. Nothing is kept between calls, so equal input gives equal
 * messages.
 */
#include "protocol/forwarded_record.h"

#include <algorithm>
#include <cstdint>

#include "protocol/json_text.h"
#include "text/utf8.h"

namespace Zelvo::Analytics::Protocol {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Percent-encodes control bytes and '%', and ':' only when asked, since ids use it as their
// separator. Encoding '%' itself keeps distinct texts distinct: "a:b" becomes "a%3Ab", while a
// literal "a%3Ab" becomes "a%253Ab".
void AppendEncoded(std::string* out, std::string_view text, bool encodeColon) {
  for (const char ch : text) {
    // Through unsigned char, because a signed char would make UTF-8 bytes from 0x80 up negative,
    // so that they pass the test for controls and index kHex below its start.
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

// A JSON string of UTF-8 text: quotes, backslashes and control characters escaped, the rest
// as it is.
void AppendJsonString(std::string* out, std::string_view utf8) {
  *out += '"';
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += ch;
    } else if (c < 0x20) {
      *out += "\\u00";
      *out += kHex[c >> 4];
      *out += kHex[c & 0xF];
    } else {
      *out += ch;
    }
  }
  *out += '"';
}

// Writes the member with a comma after it, so whatever comes next in the object has to be another
// member. The name goes in unescaped and must need no escaping.
void AppendString(std::string* out, std::string_view name, std::string_view utf8) {
  *out += '"';
  *out += name;
  *out += "\":";
  AppendJsonString(out, utf8);
  *out += ',';
}

// Leaves a trailing comma too, under the same rule as AppendString.
void AppendNumber(std::string* out, std::string_view name, std::int64_t n) {
  *out += '"';
  *out += name;
  *out += "\":";
  *out += std::to_string(n);
  *out += ',';
}

// The part of an id that all records of one session share, ending in ':' so that the record number
// can follow directly. The three texts are encoded with their colons, so the separators are the
// only colons in it.
std::string IdBase(std::string_view machine, const OutboxRecord& r) {
  std::string id;
  AppendEncoded(&id, machine, true);
  id += ':';
  AppendEncoded(&id, r.application, true);
  id += ':';
  AppendEncoded(&id, r.sessionId, true);
  id += ':';
  return id;
}

// The session's facts, shared by every record of a message: the body up to its records.
std::string SessionPart(std::string_view machine, const OutboxRecord& r) {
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
  // Leaves the array open. The caller joins the records with commas and closes with "]}", the two
  // bytes that the size calculation adds.
  body += "\"records\":[";
  return body;
}

// One element of the "records" array, complete with its braces but without a separating comma.
std::string RecordPart(const OutboxRecord& r) {
  std::string e = "{";
  AppendString(&e, "data_class", r.dataClass);
  AppendString(&e, "data_class_version", r.dataClassVersion);
  AppendString(&e, "data_class_name", r.dataClassName);
  AppendNumber(&e, "record_number", r.recordNumber);
  AppendNumber(&e, "previous_record", r.previousRecord);
  AppendString(&e, "event_time", r.eventTime);
  AppendString(&e, "stored_at", r.storedAt);
  // The record is the JSON text the service checked and stored; it goes in as it is.
  e += "\"record\":";
  // Nothing here checks this text: it must be one complete JSON value, or the whole message body
  // becomes ill-formed.
  e += r.record;
  e += '}';
  return e;
}

// The header block as the server counts it: "NATS/1.0\r\n", "Name: value\r\n" each, "\r\n".
std::size_t HeadersSize(const ForwardHeaders& headers) {
  // 12 is the 10 bytes of the version line and the 2 of the closing empty line. Each header adds 4
  // bytes for ": " and its line end, so a name of 11 bytes with a value of 7 counts as 22.
  std::size_t n = 12;
  for (const auto& [name, value] : headers) n += name.size() + value.size() + 4;
  return n;
}

// The id is passed in already encoded by IdBase, while machine and application are encoded here.
// GroupForwardMessages also calls this with an empty id and a count of 0, to measure the part that
// stays constant.
ForwardHeaders HeadersOf(std::string_view machine, const OutboxRecord& r, std::string id,
                         std::size_t records) {
  return {{"Nats-Msg-Id", std::move(id)},
          {"Zelvo-Machine", HeaderValue(machine)},
          {"Zelvo-Application", HeaderValue(r.application)},
          {"Zelvo-Records", std::to_string(records)}};
}

}  // namespace

// Counts headers and body as they stand, so it gives the published size only once both are
// complete.
std::size_t ForwardMessage::Size() const { return HeadersSize(headers) + body.size(); }

std::string ForwardMessageId(std::string_view machine, const OutboxRecord& first,
                             const OutboxRecord& last) {
  std::string id = IdBase(machine, first);
  id += std::to_string(first.recordNumber);
  // A message of one record has no range part, so the id shows whether it covers one record or
  // several.
  if (last.recordNumber != first.recordNumber) id += "-" + std::to_string(last.recordNumber);
  return id;
}

// Colons stay as they are, because a header's value begins after the first one and may hold more.
std::string HeaderValue(std::string_view text) {
  std::string out;
  AppendEncoded(&out, text, false);
  return out;
}

std::string ForwardSubject(std::string_view prefix, std::string_view machine) {
  std::string subject(prefix);
  subject += '.';
  // A subject token may not be empty, so a machine without a name gets "_" as its token.
  if (machine.empty()) subject += '_';
  for (const char ch : machine) {
    const auto c = static_cast<unsigned char>(ch);
    // The replacement is one-way: "a.b" and "a_b" both give "a_b". The exact machine name is to be
    // taken from the message, not from the subject.
    subject += (c <= 0x20 || c == 0x7F || c == '.' || c == '*' || c == '>') ? '_' : ch;
  }
  return subject;
}

std::string WithoutPassword(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The host part ends at the first '/', '?' or '#'; an '@' after that belongs to the path or
  // query and must not count. Without any of them find_first_of gives npos, which min turns into
  // the length.
  const std::size_t end = std::min(url.find_first_of("/?#", from), url.size());
  // The last '@' is the one before the host, so an '@' inside the password is removed along with
  // the rest of it.
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(url);
  const std::size_t colon = url.find(':', from);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon)) + std::string(url.substr(at));
}

// Starts a message at each record not yet covered and adds the ones after it while session, count
// and size allow. The size is worked out before a record is added, so nothing has to be taken back
// out. Records must come in outbox order, with those of a session next to each other to share a
// message.
std::vector<ForwardMessage> GroupForwardMessages(std::string_view machine,
                                                 const std::vector<OutboxRecord>& records,
                                                 std::size_t maxBytes, bool cut) {
  std::vector<ForwardMessage> out;
  std::size_t i = 0;
  while (i < records.size()) {
    const OutboxRecord& first = records[i];
    ForwardMessage m;
    m.firstId = m.lastId = first.id;
    m.body = SessionPart(machine, first);
    m.body += RecordPart(first);
    m.records = 1;
    m.id = ForwardMessageId(machine, first, first);
    // The headers but the id and the count do not change as records join.
    const std::size_t fixedHeaders = HeadersSize(HeadersOf(machine, first, std::string(), 0)) - 1;
    // The final Size() without building the headers. The 1 taken off fixedHeaders is the digit of
    // the placeholder count "0"; the real count is added by its length, so going from 9 to 10
    // records costs one byte more.
    auto sizeWith = [&](std::size_t idSize, std::size_t count, std::size_t bodySize) {
      return fixedHeaders + idSize + std::to_string(count).size() + bodySize + 2;  // "]}"
    };
    // The first record is tested alone. If it is too large, it becomes an entry with no id and no
    // headers, whose body is the size in decimal, and the loop moves on so that it cannot hold up
    // the records behind it.
    if (sizeWith(m.id.size(), 1, m.body.size()) > maxBytes) {
      ForwardMessage aside;
      aside.firstId = aside.lastId = first.id;
      aside.records = 1;
      aside.setAside = true;
      aside.body = std::to_string(sizeWith(m.id.size(), 1, m.body.size()));
      out.push_back(std::move(aside));
      ++i;
      continue;
    }
    ++i;
    // From the second record on the id has the form "M:A:S:7-8", so its length is this base plus
    // the digits of the newest record number.
    const std::string base = IdBase(machine, first) + std::to_string(first.recordNumber) + "-";
    // Only the first record's session facts are written to the body, so a record of another stored
    // session must start a new message.
    while (i < records.size() && records[i].sessionRow == first.sessionRow &&
           m.records < kMaxRecordsPerMessage) {
      std::string part = RecordPart(records[i]);
      const std::size_t idSize = base.size() + std::to_string(records[i].recordNumber).size();
      // The extra 1 is the comma before the record. On a break i still points at this record,
      // which then opens the next message.
      if (sizeWith(idSize, m.records + 1, m.body.size() + 1 + part.size()) > maxBytes) break;
      m.body += ',';
      m.body += part;
      m.lastId = records[i].id;
      ++m.records;
      ++i;
    }
    // With five records of one session and then three of another, a cut read returns the first
    // message and leaves the three for later. If nothing has been put out yet, the unfinished
    // message goes out all the same, since otherwise the same read would repeat without progress.
    if (cut && i == records.size() && m.records < kMaxRecordsPerMessage && !out.empty()) break;
    m.body += "]}";
    // i has passed the last record that joined, so records[i - 1] is that one. The id and the
    // count header can be set only now.
    m.id = ForwardMessageId(machine, first, records[i - 1]);
    m.headers = HeadersOf(machine, first, m.id, m.records);
    out.push_back(std::move(m));
  }
  return out;
}

std::string ConsentMessageId(std::string_view machine, std::string_view database,
                             std::int64_t first, std::int64_t last) {
  std::string id;
  AppendEncoded(&id, machine, true);
  id += ':';
  id += kConsentKind;
  id += ':';
  // The database is encoded as well, since a colon in its name would change the number of parts in
  // the id.
  AppendEncoded(&id, database, true);
  id += ':' + std::to_string(first) + ':' + std::to_string(last);
  return id;
}

// Picks a first count from size bounds, then writes the message and measures it, dropping changes
// from the end until it fits. The measured size decides, so a loose bound costs extra rounds but
// does not let a message exceed the limit.
std::vector<ForwardMessage> GroupConsentMessages(const ConsentChanges& changes,
                                                 std::size_t maxBytes) {
  std::vector<ForwardMessage> out;
  auto headersOf = [&](std::string id, std::size_t count) {
    return ForwardHeaders{{"Nats-Msg-Id", std::move(id)},
                          {"Zelvo-Machine", HeaderValue(changes.machine)},
                          {kKindHeader, kConsentKind},
                          {"Zelvo-Consent-Changes", std::to_string(count)}};
  };
  // Copied whole so that each message carries everything in changes besides the list; the list is
  // replaced on each try below.
  Protocol::ConsentChanges part = changes;
  std::size_t i = 0;
  while (i < changes.changes.size()) {
    // As many as the bound says fit, then fewer until the message itself does.
    std::size_t n = 0, bytes = 0;
    const std::size_t fixed =
        HeadersSize(headersOf(
            ConsentMessageId(changes.machine, changes.database, INT64_MAX, INT64_MAX), 999)) +
        256 + 6 * (changes.machine.size() + changes.database.size());
    while (i + n < changes.changes.size() && n < Protocol::kMaxConsentChangesPerMessage) {
      const std::size_t more = Protocol::ConsentChangeSizeBound(changes.changes[i + n]);
      // The first change is taken whatever its size, so n is at least 1 and the outer loop always
      // advances.
      if (n > 0 && fixed + bytes + more > maxBytes) break;
      bytes += more;
      ++n;
    }
    ForwardMessage m;
    for (;;) {
      part.changes.assign(changes.changes.begin() + static_cast<std::ptrdiff_t>(i),
                          changes.changes.begin() + static_cast<std::ptrdiff_t>(i + n));
      m = ForwardMessage();
      m.firstId = part.changes.front().number;
      m.lastId = part.changes.back().number;
      m.records = n;
      m.id = ConsentMessageId(changes.machine, changes.database, m.firstId, m.lastId);
      m.headers = headersOf(m.id, n);
      Protocol::WriteConsentChanges(part, &m.body);
      // A single change that is still too large also leaves the loop and is set aside below.
      if (m.Size() <= maxBytes || n == 1) break;
      --n;
    }
    if (m.Size() > maxBytes) {
      m.setAside = true;
      // The size is taken while body and headers are still in place; clearing the headers first
      // would give a smaller number.
      m.body = std::to_string(m.Size());
      m.headers.clear();
    }
    out.push_back(std::move(m));
    i += n;
  }
  return out;
}

// --- the reading side ------------------------------------------------------------------------

namespace {

// A JSON reader over the body's bytes that finds each value's text where it is, so that a
// record goes on exactly as it came, and decodes the texts the collector files.
class Scanner {
 public:
  // Keeps a view only, so the text must outlive the scanner and the pieces it hands out.
  explicit Scanner(std::string_view text) : s_(text) {}

  struct Member {
    std::string_view name;   // as written (the forwarder's names have no escapes)
    std::string_view value;  // the value's text
  };

  // The members of the object at the current place.
  bool Object(std::vector<Member>* members) {
    // Each member's value is stepped over, not interpreted, and its text is kept as a view. On
    // failure the members found so far stay in the vector, and the scanner stops where the text
    // went wrong.
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return true;
    for (;;) {
      space();
      // i_ is at the opening quote here and one past the closing quote after skipString, hence the
      // + 1 and the - 1.
      const std::size_t nameStart = i_ + 1;
      if (!skipString()) return false;
      const std::string_view name = s_.substr(nameStart, i_ - 1 - nameStart);
      space();
      if (!take(':')) return false;
      space();
      const std::size_t valueStart = i_;
      if (!skipValue(0)) return false;
      members->push_back(Member{name, s_.substr(valueStart, i_ - valueStart)});
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  // The elements of the array at the current place, each as text.
  bool Array(std::vector<std::string_view>* items) {
    space();
    if (!take('[')) return false;
    space();
    if (take(']')) return true;
    for (;;) {
      space();
      const std::size_t start = i_;
      if (!skipValue(0)) return false;
      items->push_back(s_.substr(start, i_ - start));
      space();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  // Space may follow the value, but any other byte means that the text holds more than one value.
  bool AtEnd() {
    space();
    return i_ == s_.size();
  }
  // Whether the strings read so far hold what jsonb refuses.
  bool JsonbUnsafe() const { return jsonbUnsafe_; }

  // A JSON string's value as UTF-8; false when it is none or holds U+0000 or a lone
  // surrogate (which no PostgreSQL text holds).
  static bool DecodeText(std::string_view token, std::string* out) {
    // The token is fully checked first, so the loop below can take for granted that escapes are
    // complete, hex digits valid and surrogates paired.
    Scanner sc(token);
    if (!sc.skipString() || sc.i_ != token.size() || sc.jsonbUnsafe_) return false;
    out->clear();
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
      if (token[i] != '\\') {
        *out += token[i];
        continue;
      }
      const char e = token[++i];
      switch (e) {
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          // i is at the 'u'; adding 4 puts it on the last hex digit, and the loop's own step moves
          // past it.
          char32_t cp = Hex4(token.substr(i + 1, 4));
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            const char32_t low = Hex4(token.substr(i + 3, 4));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
          AppendCodePoint(out, cp);
          break;
        }
        // Only the quote, the backslash and '/' get here, and each stands for itself.
        default:
          *out += e;
          break;
      }
    }
    return true;
  }

 private:
  // Expects digits that IsHex4 has accepted. c | 0x20 turns 'A' to 'F' into lower case, so one
  // subtraction serves both.
  static char32_t Hex4(std::string_view h) {
    char32_t v = 0;
    for (const char c : h) {
      v <<= 4;
      v |= static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }
  static bool IsHex4(std::string_view h) {
    // The length test matters at the end of the text, where substr returns fewer than four
    // characters.
    return h.size() == 4 && std::all_of(h.begin(), h.end(), [](char c) {
             return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
           });
  }
  static void AppendCodePoint(std::string* out, char32_t cp) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  void space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // Steps over one string, checking escapes, control bytes and UTF-8. Code points that jsonb
  // refuses do not fail the read: they set a flag that stays set, so that a record holding them
  // can still be passed on.
  bool skipString() {
    if (!take('"')) return false;
    bool afterHigh = false;  // the last escape was a high surrogate
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        jsonbUnsafe_ |= afterHigh;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        const char e = s_[i_ + 1];
        if (e == 'u') {
          const std::string_view h = s_.substr(i_ + 2, 4);
          if (!IsHex4(h)) return false;
          const char32_t u = Hex4(h);
          const bool high = u >= 0xD800 && u <= 0xDBFF;
          const bool low = u >= 0xDC00 && u <= 0xDFFF;
          // Unsafe are U+0000, a high surrogate not followed by a low one, and a low one without a
          // high before it. Every other way to go on from a high surrogate (plain text, another
          // escape, the end) is caught by testing afterHigh there.
          jsonbUnsafe_ |= u == 0 || (afterHigh && !low) || (!afterHigh && low);
          afterHigh = high;
          i_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        jsonbUnsafe_ |= afterHigh;
        afterHigh = false;
        i_ += 2;
        continue;
      }
      jsonbUnsafe_ |= afterHigh;
      afterHigh = false;
      if (c < 0x80) {
        ++i_;
        continue;
      }
      char32_t cp;
      const std::size_t n = Zelvo::Text::DecodeSequence(s_.substr(i_), &cp);
      // A length of 0 means the bytes are not valid UTF-8, and the whole text is refused.
      if (n == 0) return false;
      i_ += n;
    }
    return false;
  }

  bool skipValue(int depth) {
    // The depth limit bounds the recursion, so that deeply nested input is refused instead of
    // using up the stack.
    if (depth > 512 || i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') return skipString();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      space();
      if (take(close)) return true;
      for (;;) {
        space();
        if (c == '{') {
          if (!skipString()) return false;
          space();
          if (!take(':')) return false;
          space();
        }
        if (!skipValue(depth + 1)) return false;
        space();
        if (take(close)) return true;
        if (!take(',')) return false;
      }
    }
    for (const std::string_view word : {"true", "false", "null"}) {
      // Only the word itself is matched. With "truex" the 'x' is left over, and the caller refuses
      // it for want of a comma or a closing bracket.
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return skipNumber();
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool skipNumber() {
    take('-');
    // Nothing may follow a leading zero as a digit: "012" stops after the 0, and the caller then
    // fails on the "1".
    if (take('0')) {
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      // '-' is tried only when there was no '+', so at most one sign is taken.
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool jsonbUnsafe_ = false;
};

// Names are compared as written, without decoding escapes, and the first of several equal names
// wins. The pointer is valid only while the vector is unchanged.
const std::string_view* Find(const std::vector<Scanner::Member>& members, std::string_view name) {
  for (const auto& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// A whole number from -1 to 2^53, as the forwarder writes them.
bool WholeNumber(std::string_view text, std::int64_t* out) {
  // At most 17 characters, so the sum below stays far under the limit of int64. Fractions and
  // exponents fail on their first character that is no digit.
  if (text.empty() || text.size() > 17) return false;
  const bool negative = text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return false;
  std::int64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // The only negative number let through is -1, which previousRecord uses for "none".
  if (negative && v != 1) return false;
  *out = negative ? -v : v;
  return true;
}

// Reads required members by name and puts the reason for a failure in *why. Calls are chained with
// ||, so the reason names the first member that failed. It holds a reference and a pointer, and
// both targets must outlive it.
class MemberReader {
 public:
  MemberReader(const std::vector<Scanner::Member>& members, std::string* why)
      : members_(members), why_(why) {}
  bool Text(std::string_view name, std::string* out) {
    const std::string_view* v = Find(members_, name);
    if (v != nullptr && Scanner::DecodeText(*v, out)) return true;
    return fail(name);
  }
  bool Whole(std::string_view name, std::int64_t* out) {
    const std::string_view* v = Find(members_, name);
    if (v != nullptr && WholeNumber(*v, out)) return true;
    return fail(name);
  }

 private:
  // Returns false in every case, so that callers can report and leave in one statement.
  bool fail(std::string_view name) {
    *why_ = "member \"" + std::string(name) + "\" missing, of the wrong kind or not a text " +
            "PostgreSQL holds";
    return false;
  }
  const std::vector<Scanner::Member>& members_;
  std::string* why_;
};

bool ReadRecord(const std::vector<Scanner::Member>& members, ForwardedRecord* r, std::string* why) {
  MemberReader m(members, why);
  if (!m.Text("data_class", &r->dataClass) || !m.Text("data_class_version", &r->dataClassVersion) ||
      !m.Text("data_class_name", &r->dataClassName) ||
      !m.Whole("record_number", &r->recordNumber) ||
      !m.Whole("previous_record", &r->previousRecord) || !m.Text("event_time", &r->eventTime) ||
      !m.Text("stored_at", &r->storedAt)) {
    return false;
  }
  // Whole admits -1 for the sake of previous_record, so a record number needs this further test.
  if (r->recordNumber < 0) {
    *why = "member \"record_number\" is negative";
    return false;
  }
  if (!Protocol::IsUtcTimeText(r->storedAt)) {
    *why = "\"stored_at\" is not a UTC time";
    return false;
  }
  const std::string_view* record = Find(members, "record");
  if (record == nullptr || record->empty() || (*record)[0] != '{') {
    *why = "member \"record\" missing or not an object";
    return false;
  }
  // A new scanner over this text alone, so that the jsonb flag speaks for this record and not for
  // its neighbours or the session.
  Scanner check(*record);
  std::vector<Scanner::Member> ignored;
  check.Object(&ignored);  // well-formed: the whole body was read already
  // A view into the body given to ReadForwardMessage, not a copy.
  r->record = *record;
  r->jsonbCanHold = !check.JsonbUnsafe();
  return true;
}

}  // namespace

// Checks the whole body, then the session's members, then each record. A failure can leave *out
// partly filled, so it is to be used only after true. Members with unknown names are ignored.
bool ReadForwardMessage(std::string_view body, ForwardedMessage* out, std::string* why) {
  Scanner scanner(body);
  std::vector<Scanner::Member> top;
  if (!scanner.Object(&top) || !scanner.AtEnd()) {
    *why = "not a JSON object (or not UTF-8)";
    return false;
  }
  MemberReader m(top, why);
  ForwardedSession& s = out->session;
  if (!m.Text("machine", &s.machine) || !m.Text("application", &s.application) ||
      !m.Text("app_version", &s.appVersion) || !m.Text("session_id", &s.sessionId) ||
      !m.Whole("session_number", &s.sessionNumber) || !m.Text("user_id", &s.userId) ||
      !m.Text("os_version", &s.osVersion) || !m.Text("environment", &s.environment) ||
      !m.Text("start_time", &s.startTime)) {
    return false;
  }
  out->records.clear();
  const std::string_view* records = Find(top, "records");
  if (records == nullptr) {
    // One record, its members beside the session's.
    out->records.emplace_back();
    // ReadRecord looks up only its own names, so the session's members in the same object do no
    // harm.
    return ReadRecord(top, &out->records.back(), why);
  }
  std::vector<std::string_view> items;
  Scanner list(*records);
  if (!list.Array(&items) || items.empty()) {
    *why = "member \"records\" is not a list of records";
    return false;
  }
  out->records.resize(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    std::vector<Scanner::Member> members;
    Scanner item(items[k]);
    // Cleared so that an empty reason afterwards means that Object failed, which sets none itself.
    why->clear();
    if (!item.Object(&members) || !ReadRecord(members, &out->records[k], why)) {
      if (why->empty()) *why = "not an object";
      *why = "record " + std::to_string(k + 1) + ": " + *why;
      return false;
    }
  }
  return true;
}

}  // namespace Zelvo::Analytics::Protocol
