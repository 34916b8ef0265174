// What the gateway does with one POST /v1/logs: the device by its token, its rate, the OTLP
// request read, each record checked as the collector checks it and made into the message a
// device publishes directly (protocol/forwarded_record.h) under the token's machine, every
// message published, and the answer: 2xx only once JetStream has acknowledged every record it
// was given, with partialSuccess naming the records refused. The records of a request go into
// messages as a device groups its own (GroupForwardMessages): a request sent again makes the
// same messages, which JetStream drops as repeats. Independent of HTTP and of NATS
// (both come in through small interfaces), so that it is tested on its own.
#ifndef ZELVO_GATEWAY_INGEST_H_
#define ZELVO_GATEWAY_INGEST_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/rate_limit.h"
#include "gateway/tokens.h"
#include "protocol/forwarded_record.h"

namespace Zelvo::Analytics::Gateway {

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes every message on subject and waits (bounded) for JetStream's acknowledgements.
  // True when each one was acknowledged (a duplicate counts: it is in the stream), else false
  // and the first failure in *why.
  virtual bool PublishAll(const std::string& subject,
                          const std::vector<Protocol::ForwardMessage>& messages,
                          std::string* why) = 0;
  // The largest message the stream takes (the server's payload limit); 0 while unknown.
  virtual std::size_t MaxPayload() const = 0;
};

struct IngestSettings {
  std::string subjectPrefix = "zelvo.analytics";
  // The most a message may be, when smaller than the server's payload limit.
  std::size_t maxMessageBytes = 1024 * 1024;
};

// The gateway's counters, read by /metrics.
struct IngestCounters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> unauthorized{0};
  std::atomic<std::uint64_t> rateLimited{0};
  std::atomic<std::uint64_t> malformed{0};
  std::atomic<std::uint64_t> published{0};         // records acknowledged by JetStream
  std::atomic<std::uint64_t> messages{0};          // the messages that carried them
  std::atomic<std::uint64_t> consentPublished{0};  // consent changes acknowledged
  std::atomic<std::uint64_t> refused{0};           // records answered in partialSuccess
  std::atomic<std::uint64_t> publishFailures{0};
};

struct IngestReply {
  int status = 200;
  std::string body;    // JSON
  int retryAfter = 0;  // seconds, for 429 and 503; 0: no header
};

class Ingest {
 public:
  Ingest(const LiveTokens* tokens, RateLimiter* rate, Publisher* publisher, IngestSettings settings)
      : tokens_(tokens), rate_(rate), publisher_(publisher), settings_(std::move(settings)) {}

  // authorization: the request's Authorization header; contentType its Content-Type.
  IngestReply Handle(std::string_view authorization, std::string_view contentType,
                     std::string_view body);

  IngestCounters& Counters() noexcept { return counters_; }

 private:
  static bool checkAlone(const std::string& machine, const Protocol::OutboxRecord& record,
                         std::size_t maxBytes, std::string* why);

  const LiveTokens* tokens_;
  RateLimiter* rate_;
  Publisher* publisher_;
  const IngestSettings settings_;
  IngestCounters counters_;
  std::atomic<std::int64_t> lastUnauthorizedLog_{-60};  // steady seconds
};

}  // namespace Zelvo::Analytics::Gateway

#endif  // ZELVO_GATEWAY_INGEST_H_
