// V4 frames and named-message contents as the agent channel's peer writes and reads them:
// written from the wire description alone and independent of base/rdr, so that tests check the
// framing code rather than share it. Each frame is a big-endian U16 header (payload length in
// the low 15 bits, 0x8000 on a message's last frame) and the payload; a message's content is a
// U8 name length, the name and the body.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// Largest frame payload a writer uses.
constexpr size_t maxFramePayload = 32766;

// U8 name length (names cut at 255 bytes), the name, the body.
inline Bytes messageContent(const std::string& name, const Bytes& body) {
  size_t nameLen = std::min<size_t>(name.size(), 255);
  Bytes content(1 + nameLen + body.size());
  content[0] = static_cast<uint8_t>(nameLen);
  std::copy(name.begin(), name.begin() + nameLen, content.begin() + 1);
  std::copy(body.begin(), body.end(), content.begin() + 1 + nameLen);
  return content;
}

// The content as frames of at most maxFrame payload bytes each (at least 1); an empty content
// is one empty last frame.
inline Bytes frameContent(const Bytes& content, size_t maxFrame = maxFramePayload) {
  maxFrame = std::clamp<size_t>(maxFrame, 1, 0x7fff);
  Bytes out;
  size_t pos = 0;
  do {
    size_t len = std::min(maxFrame, content.size() - pos);
    unsigned header = static_cast<unsigned>(len) | (pos + len == content.size() ? 0x8000 : 0);
    out.push_back(static_cast<uint8_t>(header >> 8));
    out.push_back(static_cast<uint8_t>(header));
    out.insert(out.end(), content.begin() + pos, content.begin() + pos + len);
    pos += len;
  } while (pos < content.size());
  return out;
}

// One named message in frames, as text, for tests that keep bytes in strings.
inline std::string framedMessage(const std::string& name, const std::string& body,
                                 size_t maxFrame = maxFramePayload) {
  Bytes framed = frameContent(messageContent(name, Bytes(body.begin(), body.end())), maxFrame);
  return std::string(framed.begin(), framed.end());
}

// The headers of the whole frames at the start of data, in order.
inline std::vector<uint16_t> frameHeaders(const uint8_t* data, size_t len) {
  std::vector<uint16_t> headers;
  for (size_t pos = 0; len - pos >= 2;) {
    uint16_t header = static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]);
    if (len - pos - 2 < (header & 0x7fffu))
      break;
    headers.push_back(header);
    pos += 2 + (header & 0x7fffu);
  }
  return headers;
}

// Collects frames from received bytes and hands out whole message contents in order.
class Deframer {
public:
  void feed(const uint8_t* data, size_t len) {
    // Bytes already handed out go, also when a frame's start stays behind them: a long stream
    // must not pile up.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    pos = 0;
    buffer.insert(buffer.end(), data, data + len);
  }
  void feed(const std::string& bytes) {
    feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  // Moves the next complete message's content into content; false until its last frame is in.
  bool next(Bytes& content) {
    while (buffer.size() - pos >= 2) {
      unsigned header = (buffer[pos] << 8) | buffer[pos + 1];
      size_t len = header & 0x7fff;
      if (buffer.size() - pos - 2 < len)
        return false;
      if (len > maxFramePayload)
        faults.push_back("frame of " + std::to_string(len) + " bytes");
      else if (len == 0 && !(header & 0x8000))
        faults.push_back("empty frame inside a message");
      partial.insert(partial.end(), buffer.begin() + pos + 2, buffer.begin() + pos + 2 + len);
      pos += 2 + len;
      inMessage = true;
      if (header & 0x8000) {
        content.swap(partial);
        partial.clear();
        inMessage = false;
        return true;
      }
    }
    return false;
  }

  // The next complete message split into its name and body, as text; false until it is in.
  bool nextNamed(std::string& name, std::string& body) {
    Bytes content;
    if (!next(content))
      return false;
    if (content.empty())
      content.push_back(0);
    size_t nameLen = std::min<size_t>(content[0], content.size() - 1);
    name.assign(content.begin() + 1, content.begin() + 1 + nameLen);
    body.assign(content.begin() + 1 + nameLen, content.end());
    return true;
  }

  // Whether received bytes belong to a message that is not complete yet.
  bool midMessage() const { return inMessage || pos < buffer.size(); }
  // The received bytes held, those already handed out included.
  size_t held() const { return buffer.size(); }

  // Frames that break the writer's rules: payloads above maxFramePayload, and empty frames that
  // are not the last of their message.
  std::vector<std::string> faults;

private:
  Bytes buffer;
  size_t pos = 0;
  Bytes partial;
  bool inMessage = false;
};

} // namespace testsupport
