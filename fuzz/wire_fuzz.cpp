// Arbitrary bytes as the stream a peer sends, read with the frame reader that the client
// library and the test server use (Connection::ReadFrame), delivered in pieces of the sizes
// the input chooses. Every frame read is then taken apart as a reply and as a request, the way
// each side of the protocol does.
//
// What must hold: the reader never returns more bytes than arrived, never accepts a length
// above the protocol's limit, reports a stream cut inside a frame as broken (not as a clean
// close), and every text decoded from the wire is valid wide text that survives a round trip
// through UTF-8. Frames built by the encoders decode to what went in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "rpc/transport.h"
#include "rpc/wire.h"

namespace {

namespace Wire = Zelvo::Parlen::Wire;

void Check(bool condition) {
  if (!condition) std::abort();
}

// A connection whose peer sends `stream`, each read getting at most the next chunk size.
class ScriptedConnection final : public Wire::Connection {
 public:
  ScriptedConnection(std::string_view stream, std::string_view chunkSizes)
      : stream_(stream), chunkSizes_(chunkSizes) {}

  Wire::IoStatus WriteAll(std::string_view, Wire::Deadline) override { return Wire::IoStatus::kOk; }
  Wire::IoStatus ReadSome(char* buffer, std::size_t size, std::size_t* got,
                          Wire::Deadline) override {
    *got = 0;
    Check(size > 0);
    if (offset_ == stream_.size()) return Wire::IoStatus::kClosed;
    std::size_t chunk = 1;
    if (!chunkSizes_.empty()) {
      chunk = 1 + static_cast<unsigned char>(chunkSizes_[turn_++ % chunkSizes_.size()]) * 97;
    }
    chunk = std::min({chunk, size, stream_.size() - offset_});
    std::memcpy(buffer, stream_.data() + offset_, chunk);
    offset_ += chunk;
    *got = chunk;
    return Wire::IoStatus::kOk;
  }
  void Shutdown() override {}

  std::size_t Delivered() const { return offset_; }

 private:
  std::string_view stream_;
  std::string_view chunkSizes_;
  std::size_t offset_ = 0;
  std::size_t turn_ = 0;
};

// Text from the wire: repaired into valid wide text, which converts back and forth unchanged.
void CheckText(std::string_view utf8) {
  const std::wstring wide = Wire::FromUtf8(utf8);
  const std::string again = Wire::ToUtf8(wide);
  Check(Wire::FromUtf8(again) == wide);
  const bool ascii = std::all_of(utf8.begin(), utf8.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) Check(again == utf8 && wide.size() == utf8.size());
}

void ExamineBody(const std::string& body) {
  Wire::ReplyView reply;
  const bool isReply = Wire::DecodeReply(body, &reply);
  Check(isReply == (body.size() >= Wire::kMinReplyBody));
  if (isReply) {
    Check(reply.text.size() + Wire::kMinReplyBody == body.size());
    CheckText(reply.text);
    // What a reader decodes, an encoder writes back to the same body (when the text is valid).
    std::string frame;
    Check(Wire::EncodeReplyFrameUtf8(reply.status, reply.text, &frame));
    Check(frame.size() == Wire::kFrameHeaderSize + body.size());
    Check(frame.compare(Wire::kFrameHeaderSize, std::string::npos, body) == 0);
  }

  Wire::RequestView request;
  if (Wire::DecodeRequest(body, &request)) {
    Check(body.size() >= Wire::kMinRequestBody);
    Check(request.tag.size() + request.command.size() + Wire::kMinRequestBody == body.size());
    CheckText(request.tag);
    CheckText(request.command);
    std::string frame;
    Check(Wire::EncodeRequestFrameUtf8(request.tag, request.flags, request.command, &frame));
    Check(frame.compare(Wire::kFrameHeaderSize, std::string::npos, body) == 0);
    // The wide encoder writes what the wide text of the request converts to.
    const std::wstring tag = Wire::FromUtf8(request.tag);
    const std::wstring command = Wire::FromUtf8(request.command);
    Check(Wire::EncodeRequestFrame(tag, request.flags, command, &frame));
    Wire::RequestView back;
    Check(Wire::DecodeRequest(std::string_view(frame).substr(Wire::kFrameHeaderSize), &back));
    Check(back.flags == request.flags);
    Check(Wire::FromUtf8(back.tag) == tag && Wire::FromUtf8(back.command) == command);
  } else {
    Check(body.size() < Wire::kMinRequestBody ||
          Wire::kMinRequestBody + Wire::GetUint16(body.data()) > body.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte says how many of the following bytes choose the read sizes.
  if (size == 0) return 0;
  const std::size_t control = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string_view chunkSizes(reinterpret_cast<const char*>(data + 1), control);
  const std::string_view stream(reinterpret_cast<const char*>(data + 1 + control),
                                size - 1 - control);

  ScriptedConnection connection(stream, chunkSizes);
  std::size_t consumed = 0;
  for (;;) {
    std::string body = "left over from an earlier frame";
    const Wire::IoStatus status = connection.ReadFrame(&body, Wire::Deadline::Never());
    if (status == Wire::IoStatus::kOk) {
      consumed += Wire::kFrameHeaderSize + body.size();
      Check(consumed <= connection.Delivered());
      Check(Wire::GetUint32(stream.data() + consumed - body.size() - Wire::kFrameHeaderSize) ==
            body.size());
      Check(std::memcmp(stream.data() + consumed - body.size(), body.data(), body.size()) == 0);
      ExamineBody(body);
      continue;
    }
    Check(body.empty());
    const std::size_t rest = stream.size() - consumed;
    switch (status) {
      case Wire::IoStatus::kClosed:
        Check(rest == 0);  // a clean end only between frames
        break;
      case Wire::IoStatus::kOversize:
        Check(rest >= Wire::kFrameHeaderSize &&
              Wire::GetUint32(stream.data() + consumed) > Wire::kMaxFrameBody);
        break;
      case Wire::IoStatus::kBroken:
        Check(rest > 0);
        if (rest >= Wire::kFrameHeaderSize) {
          Check(Wire::GetUint32(stream.data() + consumed) > rest - Wire::kFrameHeaderSize);
        }
        break;
      default:
        Check(false);
    }
    break;
  }
  return 0;
}
