#include "cli/send.h"

#include <thread>
#include <utility>

#include "cli/input_file.h"
#include "cli/results.h"
#include "cli/text.h"
#include "json/json.h"
#include "protocol/markers.h"
#include "text/utf8.h"

namespace Zelvo {
namespace Cli {

namespace Results = Zelvo::Analytics::Emitters;
using Zelvo::Analytics::DataClass::DataClassFieldInfo;

namespace {

// Refusals that concern single events: the service refused the batch for one (or some) of
// them, and the others may well pass alone. Every other refusal would meet each event alike.
bool ConcernsSingleEvents(AnalyticsResult result) {
  switch (result) {
    case Results::MalformedJson:
    case Results::DataclassNotFollowRegisteredFormat:
    case Results::InvalidDatetimeFormat:
    case Results::DateTimeFieldIsRequired:
    case Results::QuotaExceeded:  // a smaller batch may still fit what is left of the day
      return true;
    default:
      return false;
  }
}

std::string Quoted(const std::wstring& text) {
  return "\"" + Zelvo::Text::EncodeUtf8Replacing(text) + "\"";
}

}  // namespace

std::optional<DataClassFieldInfo> RefusingField(const JsonDataClass& dataClass,
                                                const std::wstring& event, AnalyticsResult result) {
  // The other results concern the whole event, not one of its fields.
  if (result != Results::FieldValueTooLong && result != Results::RequiredFieldIsMissing &&
      result != Results::GenericError) {
    return std::nullopt;
  }
  try {
    // A session of its own that never sends: the check is the library's, field by field.
    AnalyticsSession scratch(L"zelvo-analytics", L"0", L"", L"");
    for (const DataClassFieldInfo& field : dataClass.fields) {
      JsonDataClass single(dataClass, field);
      if (scratch.CollectEvent(&single, event) == result) return field;
    }
  } catch (...) {
    // No session to be had: the message goes without the field.
  }
  return std::nullopt;
}

EventSender::EventSender(AnalyticsSession* session, JsonDataClass* dataClass, std::string inputName,
                         std::size_t batchSize, std::ostream* messages,
                         std::function<void()> messageHook)
    : session_(session),
      dataClass_(dataClass),
      inputName_(std::move(inputName)),
      batchSize_(batchSize == 0 ? 1 : batchSize),
      messages_(messages),
      messageHook_(std::move(messageHook)) {}

bool EventSender::AddLine(std::size_t lineNumber, std::string_view line) {
  if (stopped_) return false;
  line = Trim(line);
  if (lineNumber == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line = Trim(line.substr(3));
  if (line.empty()) return true;
  ++counts_.events;

  std::wstring event;
  if (!Zelvo::Text::DecodeUtf8(line, &event)) {
    ++counts_.refusedLocally;
    Report(lineNumber, "refused by the library: MalformedJson: the line is not UTF-8 text");
    return true;
  }
  AnalyticsResult result = session_->CollectEvent(dataClass_, event);
  if (result == Results::QuotaExceeded && !pending_.empty()) {
    // The library's queue is full: send what it holds, then the event fits.
    if (!Finish()) {
      ++counts_.notSent;
      return false;
    }
    result = session_->CollectEvent(dataClass_, event);
  }
  if (result != Results::Success) {
    ++counts_.refusedLocally;
    ReportLocal(lineNumber, result, event);
    return true;
  }
  pending_.push_back({lineNumber, std::move(event)});
  if (pending_.size() >= batchSize_) return Finish();
  return true;
}

void EventSender::Abandon() {
  counts_.notSent += pending_.size();
  pending_.clear();
  stopped_ = true;
}

bool EventSender::Finish() {
  if (stopped_) return false;
  if (pending_.empty()) return true;
  std::vector<Pending> batch = std::move(pending_);
  pending_.clear();

  AnalyticsResult result = Results::Success;
  switch (SendQueue(&result)) {
    case Outcome::kAccepted:
      counts_.accepted += batch.size();
      return true;
    case Outcome::kUnanswered:
      Stop(result, batch, 0);
      return false;
    case Outcome::kRefused:
      break;
  }
  if (batch.size() > 1 && ConcernsSingleEvents(result)) return Isolate(std::move(batch));
  counts_.refusedByService += batch.size();
  if (batch.size() == 1) {
    ReportService(batch[0].line, result, batch[0].text);
    if (ConcernsSingleEvents(result) && result != Results::QuotaExceeded) return true;
  } else {
    // The whole batch was refused for a reason that every event meets alike.
    if (messageHook_) messageHook_();
    *messages_ << inputName_ << ":" << batch.front().line << "-" << batch.back().line
               << ": refused by the service: " << ResultName(result) << ": "
               << ExplainResult(result, ResultSource::kService) << "\n";
  }
  Stop(result, batch, batch.size());
  return false;
}

EventSender::Outcome EventSender::SendQueue(AnalyticsResult* result) {
  for (int attempt = 0;; ++attempt) {
    *result = session_->SendEvents();
    if (session_->GetQueuedEvents().empty()) {
      // The service answered; the library has let go of the events.
      ++counts_.batches;
      return *result == Results::Success ? Outcome::kAccepted : Outcome::kRefused;
    }
    // Not answered. A named refusal of the application will not change by asking again;
    // GenericError (no answer, connection lost) may.
    if (*result != Results::GenericError || attempt >= retries) return Outcome::kUnanswered;
    std::this_thread::sleep_for(retryPause * (attempt + 1));
  }
}

bool EventSender::Isolate(std::vector<Pending> batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Pending& p = batch[i];
    const AnalyticsResult collected = session_->CollectEvent(dataClass_, p.text);
    if (collected != Results::Success) {
      // It passed the check a moment ago; only running out of memory can bring this.
      ++counts_.refusedLocally;
      ReportLocal(p.line, collected, p.text);
      continue;
    }
    AnalyticsResult result = Results::Success;
    switch (SendQueue(&result)) {
      case Outcome::kAccepted:
        ++counts_.accepted;
        continue;
      case Outcome::kUnanswered:
        Stop(result, batch, i);
        return false;
      case Outcome::kRefused:
        ++counts_.refusedByService;
        ReportService(p.line, result, p.text);
        if (!ConcernsSingleEvents(result) || result == Results::QuotaExceeded) {
          Stop(result, batch, i + 1);
          return false;
        }
        continue;
    }
  }
  return true;
}

void EventSender::Stop(AnalyticsResult result, const std::vector<Pending>& unsent,
                       std::size_t from) {
  stopped_ = true;
  stopResult_ = result;
  const std::size_t left = unsent.size() > from ? unsent.size() - from : 0;
  counts_.notSent += left;
  // A refusal that was just reported for the last line sent needs no second message.
  if (left == 0) return;
  if (messageHook_) messageHook_();
  const auto& why = session_->LastFailure();
  if (why.serviceError == Analytics::Protocol::kNotStoredError) {
    // The service could not store them; the library kept them until this program ends.
    *messages_ << inputName_ << ": sending stopped: kept, not stored: " << Printable(why.message)
               << "; not sent: " << Lines(unsent, from) << "\n";
    return;
  }
  *messages_ << inputName_ << ": sending stopped: " << ResultName(result) << ": "
             << ExplainResult(result, ResultSource::kService)
             << "; not sent: " << Lines(unsent, from) << "\n";
}

void EventSender::Report(std::size_t line, const std::string& text) {
  if (messageHook_) messageHook_();
  *messages_ << inputName_ << ":" << line << ": " << text << "\n";
}

void EventSender::ReportLocal(std::size_t line, AnalyticsResult result, const std::wstring& event) {
  std::string why(ExplainResult(result, ResultSource::kEventCheck));
  std::string detail;
  if (auto field = RefusingField(*dataClass_, event, result)) {
    detail = " (field " + Quoted(field->id) + ", type " + Quoted(field->type) + ")";
  }
  if (result == Results::MalformedJson) {
    // One event per line: the syntax error's line is always 1, its column is what helps.
    std::string syntax = JsonSyntaxError(event);
    if (syntax.compare(0, 8, "line 1, ") == 0) syntax.erase(0, 8);
    Analytics::Json::JsonObject parsed;
    if (!syntax.empty()) {
      detail = " (" + syntax + ")";
    } else if (Analytics::Json::JsonObject::TryParse(event, &parsed) && parsed.Size() > 0) {
      // Well-formed, so refused for its depth: the batch document around it would be too deep.
      why = "the event nests deeper than " + std::to_string(AnalyticsSession::kMaxEventDepth) +
            " levels, too deep for a batch";
    }
  }
  Report(line, "refused by the library: " + ResultName(result) + ": " + why + detail);
}

void EventSender::ReportService(std::size_t line, AnalyticsResult result,
                                const std::wstring& event) {
  std::string text = "refused by the service: " + ResultName(result) + ": " +
                     std::string(ExplainResult(result, ResultSource::kService));
  if (result == Results::DataclassNotFollowRegisteredFormat) {
    // The library lets an absent field pass, the service does not: the likeliest reason.
    const std::vector<std::wstring> missing = MissingRequiredFields(*dataClass_, event);
    for (std::size_t i = 0; i < missing.size(); ++i) {
      text += (i == 0 ? " (missing: " : ", ") + Quoted(missing[i]);
    }
    if (!missing.empty()) text += ")";
  }
  Report(line, text);
}

std::string EventSender::Lines(const std::vector<Pending>& batch, std::size_t from) const {
  if (from >= batch.size()) return {};
  const std::size_t first = batch[from].line;
  const std::size_t last = batch.back().line;
  std::string text = first == last ? "line " + std::to_string(first)
                                   : "lines " + std::to_string(first) + "-" + std::to_string(last);
  return text;
}

}  // namespace Cli
}  // namespace Zelvo
