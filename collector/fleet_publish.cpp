// A test tool of the fleet suite: publishes bodies straight into the stream, as a client
// other than a device service would (a spoofing device, a flood of orphan records).
//
//   fleet_publish URLS SUBJECT FILE [ID_PREFIX]
//
// Each line of FILE is one message body, published with the id ID_PREFIX + line number
// (default "fleet-publish:"); every publish waits for the stream's acknowledgement (at most 256
// at once). Exit 0 when all were acknowledged, 3 when one was not (refused by the server's
// permissions, say), 2 on a usage error.
#include <nats/nats.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {
int g_refused = 0;  // the error handler runs on the client's thread, one at a time
void OnError(jsCtx*, jsPubAckErr*, void*) { ++g_refused; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: fleet_publish URLS SUBJECT FILE [ID_PREFIX]\n");
    return 2;
  }
  const std::string prefix = argc == 5 ? argv[4] : "fleet-publish:";
  std::ifstream in(argv[3]);
  if (!in) {
    std::fprintf(stderr, "fleet_publish: cannot read %s\n", argv[3]);
    return 2;
  }
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, argv[1]);
  natsOptions_SetTimeout(opts, 5000);
  if (natsConnection_Connect(&nc, opts) != NATS_OK) {
    std::fprintf(stderr, "fleet_publish: connect: %s\n", nats_GetLastError(nullptr));
    return 3;
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = 256;
  jo.PublishAsync.ErrHandler = OnError;
  natsConnection_JetStream(&js, nc, &jo);
  std::string line;
  long n = 0;
  natsStatus s = NATS_OK;
  while (s == NATS_OK && std::getline(in, line)) {
    natsMsg* msg = nullptr;
    natsMsg_Create(&msg, argv[2], nullptr, line.data(), static_cast<int>(line.size()));
    natsMsgHeader_Set(msg, "Nats-Msg-Id", (prefix + std::to_string(++n)).c_str());
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 3000;
    s = js_PublishMsgAsync(js, &msg, &po);
    natsMsg_Destroy(msg);
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 5000;
  if (s == NATS_OK) s = js_PublishAsyncComplete(js, &po);
  natsMsgList failed;
  int lost = 0;
  if (js_PublishAsyncGetPendingList(&failed, js) == NATS_OK) {
    lost = failed.Count;
    natsMsgList_Destroy(&failed);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  nats_CloseAndWait(1000);
  if (s != NATS_OK || lost > 0 || g_refused > 0) {
    std::fprintf(stderr, "fleet_publish: not acknowledged: %s\n", natsStatus_GetText(s));
    return 3;
  }
  std::printf("published %ld\n", n);
  return 0;
}
