// A stored record as an OTLP log record and back (protocol/otlp_logs.h): the service's OTLP
// exporter writes them, the gateway reads them into the message a device forwarding over NATS
// publishes (protocol/forwarded_record.h), so that the two transports carry the same facts.
#ifndef ZELVO_DAEMON_FORWARD_OTLP_RECORD_H_
#define ZELVO_DAEMON_FORWARD_OTLP_RECORD_H_

#include <string_view>

#include "protocol/forwarded_record.h"
#include "protocol/otlp_logs.h"

namespace Zelvo::Analytics::Daemon {

// The record with its resource; its record id is the id of the record's message alone,
// ForwardMessageId(machine, record, record).
Protocol::OtlpLogRecord ToOtlpRecord(std::string_view machine,
                                     const Protocol::OutboxRecord& record);

// The facts of an OTLP log record as the outbox holds them (id 0: it has no place here).
Protocol::OutboxRecord FromOtlpRecord(const Protocol::OtlpLogRecord& record);

}  // namespace Zelvo::Analytics::Daemon

#endif  // ZELVO_DAEMON_FORWARD_OTLP_RECORD_H_
