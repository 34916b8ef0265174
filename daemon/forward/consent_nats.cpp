/*
 * Publishes consent changes to a JetStream subject one message at a time, waiting for each
 * acknowledgement before the next. Groups too large for the stream are reported as refused and the
 * rest go on. The first failure ends the call with kRetry for the whole batch, so messages already
 * acknowledged are sent again.
 */
#include "daemon/forward/consent_nats.h"

#include <vector>

#include "protocol/forwarded_record.h"

namespace Zelvo::Analytics::Daemon {

SendOutcome PublishConsentChanges(jsCtx* js, const std::string& subject,
                                  const Protocol::ConsentChanges& changes, std::size_t maxBytes,
                                  std::int64_t waitMs) {
  SendOutcome out;
  std::size_t at = 0;  // the position of the message's first change in changes.changes
  for (const Protocol::ForwardMessage& m : Protocol::GroupConsentMessages(changes, maxBytes)) {
    if (m.setAside) {
      // If 3 changes went before and this group holds 2, positions 3 and 4 are refused. Here body
      // gives the size as text.
      for (std::size_t k = 0; k < m.records; ++k) {
        out.refused.emplace_back(at + k, "its message would be " + m.body +
                                             " bytes, more than the " + std::to_string(maxBytes) +
                                             " the stream takes");
      }
      at += m.records;
      continue;
    }
    natsMsg* msg = nullptr;
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, m.body.data(),
                                  static_cast<int>(m.body.size()));
    for (const auto& [name, value] : m.headers) {
      // Skipped after a failure, so s keeps the first error.
      if (s == NATS_OK) s = natsMsgHeader_Set(msg, name.c_str(), value.c_str());
    }
    jsPubAck* ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (s == NATS_OK) {
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MaxWait = waitMs;
      s = js_PublishMsg(&ack, js, msg, &po, &code);
    }
    // Both are freed on success and failure alike.
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(msg);
    if (s != NATS_OK) {
      const char* detail = nats_GetLastError(nullptr);
      out.kind = SendOutcome::Kind::kRetry;
      // The batch will be offered again whole, so its refusals are worked out anew.
      out.refused.clear();
      out.detail = std::string("a consent publish failed: ") +
                   (detail != nullptr ? detail : natsStatus_GetText(s));
      return out;
    }
    at += m.records;
  }
  out.kind = SendOutcome::Kind::kDelivered;
  return out;
}

}  // namespace Zelvo::Analytics::Daemon
