// The gateway's JetStream side: one connection (reconnecting on its own), asynchronous
// publishes, and for each request a wait until every one of its messages is acknowledged.
#ifndef ZELVO_GATEWAY_PUBLISHER_NATS_H_
#define ZELVO_GATEWAY_PUBLISHER_NATS_H_

#include <memory>
#include <string>
#include <vector>

#include "gateway/ingest.h"

namespace Zelvo::Analytics::Gateway {

class NatsPublisher : public Publisher {
 public:
  // Starts connecting (the gateway serves before NATS answers: requests are then answered
  // 503). nullptr and *why when the options are unusable.
  static std::unique_ptr<NatsPublisher> Start(const std::vector<std::string>& servers,
                                              const std::string& credentials, std::string* why);
  ~NatsPublisher() override;
  bool PublishAll(const std::string& subject, const std::vector<Protocol::ForwardMessage>& messages,
                  std::string* why) override;
  std::size_t MaxPayload() const override;
  bool Connected() const;

  struct State;

 private:
  explicit NatsPublisher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace Zelvo::Analytics::Gateway

#endif  // ZELVO_GATEWAY_PUBLISHER_NATS_H_
