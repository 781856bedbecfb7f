// The agent channel's messages as the server-core double reads and writes them: every message the
// agent sends decoded field by field from the channel's message table, and the bodies of the
// messages the server core sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/coredouble/Wire.h"

namespace coredouble {

struct Field {
  std::string name;
  std::string value;
  bool isNumber;
  // Raw bytes, held as hexadecimal text.
  bool isBinary = false;
};

// How describe() writes binary fields: whole, in hexadecimal, or only their length
// ("<1024 bytes>"), which keeps a cursor image to a few characters on a line.
enum class BinaryForm { whole, length };

// One message from the agent. Field values are texts: integers in decimal, strings as sent,
// rectangles as "x1,y1 to x2,y2", regions as their boxes joined by "; " ("" when empty).
struct Message {
  std::string name;
  Bytes body;
  std::vector<Field> fields;
  // Why the body does not fit the message table; empty when it does.
  std::string error;

  bool has(const std::string& field) const;
  // The value of a field; a missing one throws std::out_of_range.
  const std::string& get(const std::string& field) const;
  long long num(const std::string& field) const;
  // The name, then name=value for each field, strings quoted; an error follows "!".
  std::string describe(BinaryForm binary = BinaryForm::whole) const;
};

// Splits message content into name and body and decodes the body.
Message decodeMessage(const Bytes& content);

// Bodies of the messages from the server core to the agent.
namespace body {

struct Setting {
  std::string name;
  std::string value;
  uint32_t priority;
};

Bytes setLogLevel(int level);
Bytes setParams(const std::vector<Setting>& settings);
Bytes pointerEvent(int32_t x, int32_t y, uint32_t buttonMask, bool relative);
Bytes keyEvent(uint32_t keysym, bool down);
Bytes clientCutText(const std::string& text);
Bytes setXServerOwner(uint64_t uid, uint64_t gid);
Bytes setDisplayMode(uint32_t width, uint32_t height);
Bytes setMonitor(const std::string& name);

} // namespace body

// A message for the agent built from a line of text: its name, then its fields separated by
// blanks; texts (setMonitor, clientCutText) take the rest of the line. Numbers are written in C
// notation (decimal, 0x hexadecimal). Unknown names, missing or extra fields and numbers out of
// their field's range throw std::invalid_argument.
struct Request {
  std::string name;
  Bytes body;
};
Request parseRequest(const std::string& line);
// A "setParams" setting from "NAME[:PRIORITY]=VALUE": the value is everything after the first
// '=', colons included; the priority (decimal, up to 4294967295) is 10 when not given. False
// for any other form.
bool parseSetting(const std::string& text, body::Setting& setting);
// One line per message the agent accepts, with its fields.
std::string requestForms();

} // namespace coredouble
