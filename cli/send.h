// The work of "send": one event per line, checked by the library, queued, and sent in batches.
#ifndef ZELVO_CLI_SEND_H_
#define ZELVO_CLI_SEND_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/results.h"
#include "cli/schema.h"
#include "zelvo/analytics/Session.h"

namespace Zelvo {
namespace Cli {

struct SendCounts {
  std::size_t events = 0;            // non-blank lines read
  std::size_t accepted = 0;          // acknowledged by the service
  std::size_t refusedLocally = 0;    // refused by the library's check (or not UTF-8)
  std::size_t refusedByService = 0;  // refused by the service
  std::size_t notSent = 0;           // checked, but never acknowledged or refused
  std::size_t batches = 0;           // batches the service answered
};

// Sends the events of one input. Refused lines are reported on `messages` as
// "INPUT:LINE: refused by the library|service: NAME: why", at most one message per line.
//
// A batch that the service refuses for one of its events is sent again one event at a time,
// so each refused line is named and the others are stored (the service stores nothing of a
// refused batch). A batch that got no answer is sent again (the library keeps it, with its
// session id, so the service does not store it twice). A refusal that every later event would
// meet as well (the application or the data class not admitted, the quota used up, the
// service gone) stops the sending.
class EventSender {
 public:
  // messageHook runs before each message is written (the progress bar clears itself there).
  EventSender(AnalyticsSession* session, JsonDataClass* dataClass, std::string inputName,
              std::size_t batchSize, std::ostream* messages,
              std::function<void()> messageHook = {});

  // One input line (UTF-8, without its line break). Blank lines are skipped. Returns false
  // once the sending has stopped; further lines are then not looked at.
  bool AddLine(std::size_t lineNumber, std::string_view line);
  // Sends what is still queued. Returns false when the sending stopped.
  bool Finish();
  // Gives up what is queued and not yet sent (the user interrupted): it counts as not sent.
  void Abandon();

  const SendCounts& Counts() const { return counts_; }
  bool Stopped() const { return stopped_; }
  // The result that stopped the sending (Success when it did not stop).
  AnalyticsResult StopResult() const { return stopResult_; }

  // Pause before sending an unanswered batch again (tests shorten it).
  std::chrono::milliseconds retryPause{300};
  int retries = 2;

 private:
  struct Pending {
    std::size_t line;
    std::wstring text;
  };
  enum class Outcome { kAccepted, kRefused, kUnanswered };

  // Sends the session's queue; retries while it gets no answer.
  Outcome SendQueue(AnalyticsResult* result);
  // After a refused batch of several events: each of them alone.
  bool Isolate(std::vector<Pending> batch);
  void Stop(AnalyticsResult result, const std::vector<Pending>& unsent, std::size_t from);
  void Report(std::size_t line, const std::string& text);
  void ReportLocal(std::size_t line, AnalyticsResult result, const std::wstring& event);
  void ReportService(std::size_t line, AnalyticsResult result, const std::wstring& event);
  std::string Lines(const std::vector<Pending>& batch, std::size_t from) const;

  AnalyticsSession* session_;
  JsonDataClass* dataClass_;
  std::string inputName_;
  std::size_t batchSize_;
  std::ostream* messages_;
  std::function<void()> messageHook_;
  std::vector<Pending> pending_;
  SendCounts counts_;
  bool stopped_ = false;
  AnalyticsResult stopResult_ = Zelvo::Analytics::Emitters::Success;
};

// The field of the data class whose own check refuses the event with `result`, found by
// checking the event against each field alone with the library. Nothing when none does.
std::optional<Zelvo::Analytics::DataClass::DataClassFieldInfo> RefusingField(
    const JsonDataClass& dataClass, const std::wstring& event, AnalyticsResult result);

}  // namespace Cli
}  // namespace Zelvo

#endif  // ZELVO_CLI_SEND_H_
