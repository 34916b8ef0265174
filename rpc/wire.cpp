#include "rpc/wire.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "text/utf8.h"

namespace Zelvo::Parlen::Wire {

// The wire carries whatever text it is given: the replacing conversions of the text layer.
std::string ToUtf8(std::wstring_view text) { return Text::EncodeUtf8Replacing(text); }

std::wstring FromUtf8(std::string_view text) { return Text::DecodeUtf8Replacing(text); }

bool DecodeRequest(std::string_view body, RequestView* out) {
  if (body.size() < kMinRequestBody) return false;
  const std::size_t tagLength = GetUint16(body.data());
  if (body.size() - kMinRequestBody < tagLength) return false;
  out->tag = body.substr(2, tagLength);
  out->flags = GetUint32(body.data() + 2 + tagLength);
  out->command = body.substr(kMinRequestBody + tagLength);
  return true;
}

bool DecodeReply(std::string_view body, ReplyView* out) {
  if (body.size() < kMinReplyBody) return false;
  out->status = static_cast<std::int32_t>(GetUint32(body.data()));
  out->text = body.substr(kMinReplyBody);
  return true;
}

namespace {

// Writes the length header of a frame whose body has been appended to *frame, or empties the
// frame when the body is too long.
bool FinishFrame(std::string* frame) {
  const std::size_t body = frame->size() - kFrameHeaderSize;
  if (body > kMaxFrameBody) {
    frame->clear();
    frame->shrink_to_fit();
    return false;
  }
  PutUint32(frame->data(), static_cast<std::uint32_t>(body));
  return true;
}

// Starts a request frame: header room and the tag with its length.
template <typename AppendTag>
bool StartRequest(std::string* frame, AppendTag appendTag) {
  frame->assign(kFrameHeaderSize + 2, '\0');
  appendTag();
  const std::size_t tagLength = frame->size() - kFrameHeaderSize - 2;
  if (tagLength > kMaxTagBytes) {
    frame->clear();
    return false;
  }
  PutUint16(frame->data() + kFrameHeaderSize, static_cast<std::uint16_t>(tagLength));
  return true;
}

void AppendUint32(std::string* frame, std::uint32_t v) {
  char bytes[4];
  PutUint32(bytes, v);
  frame->append(bytes, 4);
}

}  // namespace

bool EncodeRequestFrame(std::wstring_view tag, std::uint32_t flags, std::wstring_view command,
                        std::string* frame) {
  // Each code unit takes at least one byte, so a longer command cannot fit; refuse it before
  // converting it.
  if (command.size() > kMaxFrameBody || tag.size() > kMaxTagBytes) {
    frame->clear();
    return false;
  }
  if (!StartRequest(frame, [&] { Text::AppendUtf8Replacing(tag, frame); })) return false;
  AppendUint32(frame, flags);
  Text::AppendUtf8Replacing(command, frame);
  return FinishFrame(frame);
}

bool EncodeRequestFrameUtf8(std::string_view tag, std::uint32_t flags, std::string_view command,
                            std::string* frame) {
  if (command.size() > kMaxFrameBody || tag.size() > kMaxTagBytes) {
    frame->clear();
    return false;
  }
  if (!StartRequest(frame, [&] { frame->append(tag); })) return false;
  AppendUint32(frame, flags);
  frame->append(command);
  return FinishFrame(frame);
}

bool EncodeReplyFrame(std::int32_t status, std::wstring_view text, std::string* frame) {
  if (text.size() > kMaxFrameBody) {
    frame->clear();
    return false;
  }
  frame->assign(kFrameHeaderSize, '\0');
  AppendUint32(frame, static_cast<std::uint32_t>(status));
  Text::AppendUtf8Replacing(text, frame);
  return FinishFrame(frame);
}

bool EncodeReplyFrameUtf8(std::int32_t status, std::string_view text, std::string* frame) {
  if (text.size() > kMaxFrameBody) {
    frame->clear();
    return false;
  }
  frame->assign(kFrameHeaderSize, '\0');
  AppendUint32(frame, static_cast<std::uint32_t>(status));
  frame->append(text);
  return FinishFrame(frame);
}

}  // namespace Zelvo::Parlen::Wire
