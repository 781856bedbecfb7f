// Bytes from the server core into the agent's server connection: it must never crash, hang or
// allocate what the peer names, and what reaches the desktop must not depend on how the bytes were
// cut up on their way: the input is read once in chunks and once all at once, and both runs must
// report the same events. "setParams" is taken by a reader that only reads its body, so that the
// process's parameters stay as they are.
//
// Input: one byte with the chunk size minus one, then the peer's bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/io/FdSelectManager.h"
#include "base/io/MsgIpc.h"
#include "base/plat/Exception.h"
#include "base/rdr/InStream.h"
#include "base/rfb/PixelBuffer.h"
#include "libs/svr/SServerAgent.h"
#include "testsupport/FeedIo.h"

namespace {

using Events = std::vector<std::string>;

class RecordingDesktop : public svr::SDesktop {
public:
  explicit RecordingDesktop(Events& events) : events(events) {}
  void start(svr::SServer* server) override {
    events.push_back("start");
    server->setPixelBuffer(&pb);
  }
  void stop() override { events.push_back("stop"); }
  void framebufferUpdateRequest() override { events.push_back("request"); }
  rfb::Rect getRect() override { return rfb::Rect(0, 0, 4, 4); }
  rfb::PixelFormat getPixelFormat() override { return rfb::PixelFormat::rgb888(); }
  void keyEvent(unsigned keysym, bool down) override {
    events.push_back("key " + std::to_string(keysym) + " " + std::to_string(down));
  }
  void pointerEvent(const rfb::Point& p, int mask, bool relative) override {
    events.push_back("pointer " + std::to_string(p.x) + " " + std::to_string(p.y) + " " +
                     std::to_string(mask) + " " + std::to_string(relative));
  }
  void clientCutText(int length, const char* text) override {
    if (text[length] != '\0')
      abort();
    events.push_back("cut " + std::string(text, length));
  }

  Events& events;
  rfb::ManagedPixelBuffer pb{rfb::PixelFormat::rgb888(), rfb::Rect(0, 0, 4, 4)};
};

struct SettingsReader : io::MsgIpc::Reader {
  bool readMsg(const char*, rdr::InStream& in, io::MsgIpc*) override {
    while (!in.atEnd()) {
      plat::String name = in.readShortString(true);
      plat::String value = in.readString(svr::SServerAgent::maxParamValue, true);
      uint32_t priority = in.readU32();
      in.setCheckpoint();
      events->push_back(std::string("setting ") + name.str() + "=" + value.str() + " " +
                        std::to_string(priority));
    }
    return true;
  }
  Events* events;
};

struct Owner : svr::SServerAgent::Callback {
  void serverDisconnected() override { events->push_back("disconnected"); }
  Events* events;
};

Events run(const uint8_t* data, size_t size, size_t chunk) {
  // The IPC log destination that the connection attaches wakes the thread's event manager.
  io::FdSelectManager manager(true);
  Events events;
  RecordingDesktop desktop(events);
  Owner owner;
  owner.events = &events;
  SettingsReader settings;
  settings.events = &events;
  svr::SServerAgent agent(&owner, &desktop);
  agent.channel.registerReader("setParams", &settings);
  testsupport::feedConnection(agent, data, size, chunk);
  return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  size_t chunk = data[0] + 1;
  if (run(data + 1, size - 1, chunk) != run(data + 1, size - 1, size))
    abort();
  return 0;
}
