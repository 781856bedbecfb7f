/*
 * Translates the channel's messages in both directions: bytes from the agent become named fields,
 * and request lines become bodies to send. decodeMessage reads the name, looks it up in
 * messageTable and runs that entry, which pulls values from a WireReader through BodyDecoder in
 * wire order. parseRequest looks its name up in requestTable, whose entries read words through
 * RequestFields and hand them to the encoders in namespace body. A malformed incoming message is
 * described in Message::error, while a bad request line throws std::invalid_argument.
 */
#include "tools/coredouble/Messages.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

namespace coredouble {

namespace {

// The largest texts the agent may put into a Str32 field.
constexpr uint32_t maxLogText = 1024;
constexpr uint32_t maxReasonText = 1024;
constexpr uint32_t maxShmPath = 1024;

// Appends decoded values to msg as it consumes in. Each read moves the reader on, so calls have to
// follow the wire order exactly. It holds references only, so both objects must outlive it.
class BodyDecoder {
public:
  BodyDecoder(Message& msg, WireReader& in) : msg(msg), in(in) {}

  void add(const std::string& name, const std::string& value) {
    msg.fields.push_back({name, value, false});
  }
  void num(const std::string& name, long long value) {
    msg.fields.push_back({name, std::to_string(value), true});
  }
  // The bytes are kept as hex text, two digits each; Message::describe halves the length to get
  // the byte count back.
  void binary(const std::string& name, const std::string& bytes) {
    msg.fields.push_back({name, hexOf(bytes), false, true});
  }

  // Written through plain pointers: cursor images run to megabytes, and sanitizer builds are slow
  // at anything more.
  static std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    // Sized up front so the loop only stores digits. For no bytes, &hex[0] still points at the
    // string's terminator and the loop does not run.
    std::string hex(bytes.size() * 2, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* out = &hex[0];
    for (size_t i = 0; i < bytes.size(); ++i) {
      *out++ = digits[in[i] >> 4];
      *out++ = digits[in[i] & 15];
    }
    return hex;
  }

  void u8(const char* name) { num(name, in.u8()); }
  void u32(const char* name) { num(name, in.u32()); }
  void s32(const char* name) { num(name, in.s32()); }
  void flag(const char* name) { num(name, in.flag(name)); }
  void str8(const char* name) { add(name, in.str8()); }

  std::string rect() {
    // Declarators run from left to right, so the reads follow the wire. As arguments of one
    // boxText call their order would be unspecified.
    int32_t x1 = in.s32(), y1 = in.s32(), x2 = in.s32(), y2 = in.s32();
    return boxText(x1, y1, x2, y2);
  }

  static std::string boxText(long x1, long y1, long x2, long y2) {
    char text[80];
    snprintf(text, sizeof(text), "%ld,%ld to %ld,%ld", x1, y1, x2, y2);
    return text;
  }

  // Count, extents, and the boxes when there are two or more.
  std::string region() {
    unsigned count = in.u16();
    std::string extents = box16();
    if (count < 2)
      return count == 0 ? "" : extents;
    // The extents had to be read to get past them, but with several boxes they are left out of the
    // text. The result has the form parseBoxes reads, such as "0,0 to 10,10; 20,0 to 30,10".
    std::string boxes;
    for (unsigned i = 0; i < count; ++i)
      boxes += (i ? "; " : "") + box16();
    return boxes;
  }

  std::string box16() {
    int16_t x1 = in.s16(), y1 = in.s16(), x2 = in.s16(), y2 = in.s16();
    return boxText(x1, y1, x2, y2);
  }

  // The 16 bytes of a pixel format: "<bpp>/<depth> be|le tc|map max r,g,b,a shift r,g,b,a".
  std::string pixelFormat() {
    unsigned bpp = in.u8(), depth = in.u8();
    bool bigEndian = in.flag("bigEndian"), trueColour = in.flag("trueColour");
    unsigned rMax = in.u16(), gMax = in.u16(), bMax = in.u16();
    unsigned rShift = in.u8(), gShift = in.u8(), bShift = in.u8(), aShift = in.u8();
    // The alpha maximum comes after the shifts on the wire, although the text lists it with the
    // other maxima.
    unsigned aMax = in.u16();
    char text[128];
    snprintf(text, sizeof(text), "%u/%u %s %s max %u,%u,%u,%u shift %u,%u,%u,%u", bpp, depth,
             bigEndian ? "be" : "le", trueColour ? "tc" : "map", rMax, gMax, bMax, aMax, rShift,
             gShift, bShift, aShift);
    return text;
  }

  // The kind decides which fields follow: 0 is a path with a file flag and an offset, 1 is a
  // numeric id. An unknown kind has to stop the decoding, because the length of what follows
  // cannot be known.
  void shmDescriptor() {
    unsigned kind = in.u8();
    num("shmKind", kind);
    if (kind == 0) {
      u32("shmSize");
      add("shmPath", in.str32(maxShmPath));
      flag("shmIsFile");
      num("shmOffset", static_cast<long long>(in.u64()));
    } else if (kind == 1) {
      u32("shmSize");
      u32("shmId");
    } else {
      throw DecodeError("unknown shared-memory kind " + std::to_string(kind));
    }
  }

  // primary, flagA, a zero gap byte, flagB, root depth, rect, name, name2 and an empty trailer.
  std::string monitorRecord() {
    // The record becomes a single text field. Each read has its own statement, which keeps the
    // reads in wire order.
    std::string text = "primary=" + std::to_string(in.flag("primary"));
    text += " flagA=" + std::to_string(in.flag("flagA"));
    if (unsigned gap = in.u8())
      throw DecodeError("monitor gap byte is " + std::to_string(gap));
    text += " flagB=" + std::to_string(in.flag("flagB"));
    text += " depth=" + std::to_string(in.s32());
    text += " rect=" + rect();
    text += " name=" + in.str8();
    text += " name2=" + in.str8();
    std::string trailer = in.str8();
    if (!trailer.empty())
      throw DecodeError("monitor trailer is not empty");
    return text;
  }

  Message& msg;
  WireReader& in;
};

using Decode = std::function<void(BodyDecoder&)>;

// Every message the agent sends, from the channel's message table.
const std::map<std::string, Decode>& messageTable() {
  // Built on the first call and shared afterwards. Names must match exactly, including case.
  static const std::map<std::string, Decode> table = {
      {"init",
       [](BodyDecoder& d) {
         // The one field in little-endian order.
         std::string marker = d.in.raw(4);
         // The bytes are printed last to first: 78 56 34 12 on the wire gives "0x12345678".
         char text[16];
         snprintf(text, sizeof(text), "0x%02x%02x%02x%02x", static_cast<unsigned char>(marker[3]),
                  static_cast<unsigned char>(marker[2]), static_cast<unsigned char>(marker[1]),
                  static_cast<unsigned char>(marker[0]));
         d.add("marker", text);
       }},
      {"initRectAndPf",
       [](BodyDecoder& d) {
         d.add("rect", d.rect());
         d.add("format", d.pixelFormat());
       }},
      {"setPixelBuffer",
       [](BodyDecoder& d) {
         d.add("format", d.pixelFormat());
         d.add("rect", d.rect());
         d.u32("stride");
         // The descriptor is on the wire only when this flag is 1; otherwise the body ends here.
         bool newSegment = d.in.flag("newSegment");
         d.num("newSegment", newSegment);
         if (newSegment)
           d.shmDescriptor();
       }},
      {"fbUpdate",
       [](BodyDecoder& d) {
         d.add("copied", d.region());
         d.s32("dx");
         d.s32("dy");
         d.add("changed", d.region());
       }},
      {"setCursorImage",
       [](BodyDecoder& d) {
         // A message without a cursor image ends after this flag, so reading on would run past the
         // body.
         bool present = d.in.flag("present");
         d.num("present", present);
         if (!present)
           return;
         d.add("format", d.pixelFormat());
         d.add("rect", d.rect());
         d.u32("threshold");
         uint32_t len = d.in.u32();
         // Recorded before the pixels are read, so the announced length can be seen even if the
         // body turns out shorter.
         d.num("pixelBytes", len);
         d.binary("pixels", d.in.raw(len));
       }},
      {"setCursorPos",
       [](BodyDecoder& d) {
         d.s32("x");
         d.s32("y");
       }},
      {"setColourMapEntries",
       [](BodyDecoder& d) {
         // The wire carries the count less one, so that a byte can express 1 to 256. First 250
         // with a count byte of 10 means 11 entries up to 261 and is refused, while first 0 with
         // 255 fills the map exactly.
         unsigned first = d.in.u8(), count = d.in.u8() + 1;
         if (first + count > 256)
           throw DecodeError("colour entries beyond 256");
         d.num("first", first);
         d.num("count", count);
         std::string colours;
         for (unsigned i = 0; i < count; ++i) {
           unsigned r = d.in.u8(), g = d.in.u8(), b = d.in.u8();
           colours += (i ? " " : "") + std::to_string(r) + "," + std::to_string(g) + "," +
                      std::to_string(b);
         }
         d.add("colours", colours);
       }},
      {"serverCutText", [](BodyDecoder& d) { d.add("text", d.in.str32(UINT32_MAX)); }},
      {"localInput", [](BodyDecoder&) {}},
      {"bell", [](BodyDecoder&) {}},
      {"setBlankRegion", [](BodyDecoder& d) { d.add("region", d.region()); }},
      {"closeClients",
       [](BodyDecoder& d) {
         d.add("reason", d.in.str32(maxReasonText));
         d.str8("type");
         d.u32("code");
       }},
      {"desktopFailure",
       [](BodyDecoder& d) {
         d.str8("message");
         d.str8("type");
       }},
      {"captureBroken", [](BodyDecoder& d) { d.flag("broken"); }},
      {"displayModesSupported", [](BodyDecoder& d) { d.flag("supported"); }},
      {"displayModesUpdated", [](BodyDecoder&) {}},
      {"desktopUidChanged",
       [](BodyDecoder& d) {
         // Sent as 64 bits, but only the lower 32 may be used; anything above is a decoding error.
         uint64_t uid = d.in.u64();
         if (uid >> 32)
           throw DecodeError("uid has upper bits set");
         d.num("uid", static_cast<long long>(uid));
         d.str8("xauthority");
       }},
      {"monitorsUpdated",
       [](BodyDecoder& d) {
         // The records become "monitor1", "monitor2" and so on. With a count of 0 the two closing
         // strings follow directly.
         unsigned count = d.in.u8();
         d.num("count", count);
         for (unsigned i = 0; i < count; ++i)
           d.add("monitor" + std::to_string(i + 1), d.monitorRecord());
         d.str8("monitorParam");
         d.str8("activeMonitor");
       }},
      {"logMsg",
       [](BodyDecoder& d) {
         d.u32("level");
         d.str8("source");
         d.add("text", d.in.str32(maxLogText));
       }},
      {"badMsg", [](BodyDecoder& d) { d.str8("text"); }},
  };
  return table;
}

// Keeps a described message on one line: a newline becomes \x0a, and quotes and backslashes get a
// backslash. Bytes of 128 and above pass unchanged, so UTF-8 stays readable; c is unsigned because
// such bytes could otherwise be negative and count as control characters.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c == 127) {
      char esc[8];
      snprintf(esc, sizeof(esc), "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

} // namespace

bool Message::has(const std::string& field) const {
  for (const Field& f : fields) {
    if (f.name == field)
      return true;
  }
  return false;
}

// Returns the first field of that name. The reference points into this message, so it must not be
// used after the message is gone or its fields have changed.
const std::string& Message::get(const std::string& field) const {
  for (const Field& f : fields) {
    if (f.name == field)
      return f.value;
  }
  throw std::out_of_range(name + " has no field " + field);
}

// Converts the stored text without looking at isNumber. A missing field throws std::out_of_range,
// and text that does not begin with a number throws std::invalid_argument.
long long Message::num(const std::string& field) const {
  return std::stoll(get(field));
}

// Gives one line such as: bell, or setCursorPos x=5 y=7. Text values are quoted, and a decoding
// error comes last after an exclamation mark.
std::string Message::describe(BinaryForm binary) const {
  std::string text = name;
  for (const Field& f : fields) {
    text += " " + f.name + "=";
    if (f.isBinary && binary == BinaryForm::length)
      text += "<" + std::to_string(f.value.size() / 2) + " bytes>";
    else
      text += f.isNumber ? f.value : quoted(f.value);
  }
  if (!error.empty())
    text += " !" + error;
  return text;
}

// DecodeError does not leave this function. When decoding stops half way, the fields read up to
// then stay in the message beside the error, so callers must check error before relying on them.
Message decodeMessage(const Bytes& content) {
  Message msg;
  WireReader in(content);
  try {
    msg.name = in.str8();
  } catch (const DecodeError&) {
    msg.error = "no message name";
    return msg;
  }
  // Taken before the body is decoded, so the raw bytes are there even for an unknown name or a
  // broken body.
  msg.body.assign(content.end() - in.left(), content.end());
  auto entry = messageTable().find(msg.name);
  if (entry == messageTable().end()) {
    msg.error = "not in the message table";
    return msg;
  }
  try {
    BodyDecoder decoder(msg, in);
    entry->second(decoder);
    // A body that decodes but is longer than its table entry is an error too; its fields are kept.
    if (in.left() > 0)
      msg.error = std::to_string(in.left()) + " bytes left over";
  } catch (const DecodeError& e) {
    msg.error = e.what();
  }
  return msg;
}

namespace body {

Bytes setLogLevel(int level) {
  // A negative level travels as its two's complement bits, so -1 is sent as 0xffffffff.
  return WireWriter().u32(static_cast<uint32_t>(level)).bytes;
}

// No count is written: the entries simply follow each other to the end of the body, and an empty
// list gives an empty body.
Bytes setParams(const std::vector<Setting>& settings) {
  WireWriter w;
  for (const Setting& s : settings)
    w.str8(s.name).str32(s.value).u32(s.priority);
  return w.bytes;
}

Bytes pointerEvent(int32_t x, int32_t y, uint32_t buttonMask, bool relative) {
  return WireWriter().s32(x).s32(y).u32(buttonMask).u8(relative).bytes;
}

Bytes keyEvent(uint32_t keysym, bool down) {
  return WireWriter().u32(keysym).u8(down).bytes;
}

Bytes clientCutText(const std::string& text) {
  return WireWriter().str32(text).bytes;
}

Bytes setXServerOwner(uint64_t uid, uint64_t gid) {
  return WireWriter().u64(uid).u64(gid).bytes;
}

Bytes setDisplayMode(uint32_t width, uint32_t height) {
  return WireWriter().u32(width).u32(height).bytes;
}

Bytes setMonitor(const std::string& name) {
  return WireWriter().str8(name).bytes;
}

} // namespace body

namespace {

// The fields of a request line after its name.
class RequestFields {
public:
  // Keeps references, so the name and text passed in must outlive this object; a temporary string
  // would dangle.
  RequestFields(const std::string& name, const std::string& text) : name(name), text(text) {}

  // Base 0 accepts decimal, hex and octal: "16", "0x10" and "020" all give 16. Anything left after
  // the digits, as in "12x", is an error.
  long long number(const char* what, long long min, long long max) {
    std::string word = next(what);
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(word.c_str(), &end, 0);
    if (errno || *end || value < min || value > max)
      fail(std::string(what) + " is not a number in range: " + word);
    return value;
  }
  uint64_t u64(const char* what) {
    std::string word = next(what);
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(word.c_str(), &end, 0);
    // strtoull accepts "-1" and wraps it to the largest 64-bit value without an error, so a
    // leading minus is refused here.
    if (word[0] == '-' || errno || *end)
      fail(std::string(what) + " is not a number in range: " + word);
    return value;
  }
  // The limits are checked before the cast, so no bits are lost; s32 does the same for its range.
  uint32_t u32(const char* what) { return static_cast<uint32_t>(number(what, 0, UINT32_MAX)); }
  int32_t s32(const char* what) {
    return static_cast<int32_t>(number(what, INT32_MIN, INT32_MAX));
  }
  bool flag(const char* what) { return number(what, 0, 1) != 0; }
  bool more() {
    skipBlanks();
    return pos < text.size();
  }
  // Everything left, blanks included.
  std::string rest() {
    // Blanks before the text only separate it from the name and are dropped; those inside and at
    // the end stay.
    skipBlanks();
    std::string left = text.substr(std::min(pos, text.size()));
    pos = text.size();
    return left;
  }
  // Returns the next word and leaves pos on the blank after it. There is no quoting, so a word
  // cannot be empty or contain a blank; a field that needs blanks has to be read with rest.
  std::string next(const char* what) {
    skipBlanks();
    if (pos >= text.size())
      fail(std::string("missing ") + what);
    size_t end = text.find(' ', pos);
    std::string word = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end;
    return word;
  }
  // Called after a form has taken its fields, so surplus words are an error instead of being
  // ignored.
  void done() {
    if (more())
      fail("unexpected " + rest());
  }
  [[noreturn]] void fail(const std::string& why) {
    throw std::invalid_argument(name + ": " + why);
  }

private:
  void skipBlanks() {
    // Only the space character separates words; a tab counts as part of one.
    while (pos < text.size() && text[pos] == ' ')
      ++pos;
  }

  const std::string& name;
  const std::string& text;
  size_t pos = 0;
};

// One accepted request. fields is just the usage text that requestForms prints; encode alone
// decides what is read, so the two have to be changed together.
struct RequestForm {
  const char* name;
  const char* fields;
  std::function<Bytes(RequestFields&)> encode;
};

// Every message the server core sends, from the channel's message table.
const std::vector<RequestForm>& requestTable() {
  static const std::vector<RequestForm> table = {
      {"start", "", [](RequestFields&) { return Bytes(); }},
      {"stop", "", [](RequestFields&) { return Bytes(); }},
      {"fbUpdateRequest", "", [](RequestFields&) { return Bytes(); }},
      {"pointerEvent", "X Y BUTTONMASK [RELATIVE 0|1]",
       [](RequestFields& f) {
         int32_t x = f.s32("X"), y = f.s32("Y");
         uint32_t mask = f.u32("BUTTONMASK");
         // more has to be asked first, because flag fails when no word is left. Without the word,
         // RELATIVE is 0.
         bool relative = f.more() && f.flag("RELATIVE");
         return body::pointerEvent(x, y, mask, relative);
       }},
      {"keyEvent", "KEYSYM DOWN 0|1",
       [](RequestFields& f) {
         uint32_t keysym = f.u32("KEYSYM");
         return body::keyEvent(keysym, f.flag("DOWN"));
       }},
      {"clientCutText", "TEXT", [](RequestFields& f) { return body::clientCutText(f.rest()); }},
      {"setParams", "[NAME VALUE PRIORITY]...",
       [](RequestFields& f) {
         std::vector<body::Setting> settings;
         // Runs until the line is used up, so no words at all give an empty list, while an
         // incomplete group such as "a b" fails with a missing PRIORITY.
         while (f.more()) {
           body::Setting setting;
           setting.name = f.next("NAME");
           setting.value = f.next("VALUE");
           setting.priority = f.u32("PRIORITY");
           settings.push_back(setting);
         }
         return body::setParams(settings);
       }},
      {"SetXServerOwner", "UID GID",
       [](RequestFields& f) {
         // Read into a variable first: two reads as arguments of one call could run in either
         // order and swap UID and GID.
         uint64_t uid = f.u64("UID");
         return body::setXServerOwner(uid, f.u64("GID"));
       }},
      {"setDisplayMode", "WIDTH HEIGHT",
       [](RequestFields& f) {
         uint32_t width = f.u32("WIDTH");
         return body::setDisplayMode(width, f.u32("HEIGHT"));
       }},
      {"setMonitor", "[NAME]", [](RequestFields& f) { return body::setMonitor(f.rest()); }},
      {"setLogLevel", "LEVEL",
       [](RequestFields& f) { return body::setLogLevel(f.s32("LEVEL")); }},
  };
  return table;
}

} // namespace

Request parseRequest(const std::string& line) {
  size_t start = line.find_first_not_of(' ');
  // For a blank line start is npos, so this finds nothing either; the name stays empty, matches no
  // form and ends in the exception below.
  size_t end = line.find(' ', start);
  Request request;
  // If no blank follows the name, end is npos and the length is far too large, which substr cuts
  // to the end of the line.
  request.name = start == std::string::npos ? "" : line.substr(start, end - start);
  std::string fields = end == std::string::npos ? "" : line.substr(end);
  for (const RequestForm& form : requestTable()) {
    if (request.name != form.name)
      continue;
    RequestFields f(request.name, fields);
    // For "keyEvent 0x41 1" the name is "keyEvent" and fields is " 0x41 1", from which the form
    // takes 65 and true. done then finds nothing left.
    request.body = form.encode(f);
    f.done();
    return request;
  }
  throw std::invalid_argument("not a message the agent accepts: " + request.name);
}

std::string requestForms() {
  std::string forms;
  for (const RequestForm& form : requestTable())
    forms += "  " + std::string(form.name) + (*form.fields ? " " : "") + form.fields + "\n";
  return forms;
}

// Reads NAME=VALUE or NAME:PRIORITY=VALUE. "a:3=b=c" gives name "a", priority 3 and value "b=c",
// since the first equals sign ends the name. An empty value is accepted, an empty name is not.
bool parseSetting(const std::string& text, body::Setting& setting) {
  size_t eq = text.find('=');
  if (eq == std::string::npos)
    return false;
  std::string name = text.substr(0, eq);
  // Used when the name carries no priority.
  uint32_t priority = 10;
  size_t colon = name.find(':');
  if (colon != std::string::npos) {
    std::string digits = name.substr(colon + 1);
    // stoull would accept a sign or leading blanks and throws on overflow. Ten plain digits always
    // fit 64 bits, so it cannot throw below; 4294967296 passes here and is refused by the next
    // check.
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    unsigned long long value = std::stoull(digits);
    if (value > 0xffffffffULL)
      return false;
    priority = static_cast<uint32_t>(value);
    name.erase(colon);
  }
  if (name.empty())
    return false;
  // Written only once everything has been checked, so setting is unchanged when the result is
  // false.
  setting.name = name;
  setting.value = text.substr(eq + 1);
  setting.priority = priority;
  return true;
}

} // namespace coredouble
