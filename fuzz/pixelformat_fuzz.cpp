// Pixel formats from the wire and from text: any sixteen bytes read, print and convert without an
// overlong text or a shift beyond the pixel, and a format written and read again stays the same.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"
#include "base/rfb/PixelFormat.h"

namespace {

// The format read back from its wire form, and that form.
std::pair<rfb::PixelFormat, std::string> viaWire(const rfb::PixelFormat& pf) {
  rdr::MemOutStream out;
  pf.write(out);
  rdr::MemInStream in(out.data(), out.length());
  rfb::PixelFormat back;
  back.read(in);
  return {back, std::string(reinterpret_cast<const char*>(out.data()), out.length())};
}

void exercise(rfb::PixelFormat pf) {
  char text[rfb::PixelFormat::PrintSize] = "";
  if (strlen(pf.print(text)) >= sizeof text)
    abort();
  pf.isValid();
  pf.byteAligned();

  // Reading settles the alpha fields once; from then on a trip over the wire changes nothing.
  rfb::PixelFormat settled = viaWire(pf).first;
  std::pair<rfb::PixelFormat, std::string> trip = viaWire(settled);
  if (trip.second != viaWire(trip.first).second || trip.second.size() != 16)
    abort();

  rfb::PixelFormat little = pf;
  if (little.makeLittleEndian() && little.bigEndian)
    abort();
  little.updateDepth();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16)
    return 0;
  rdr::MemInStream in(data, 16);
  rfb::PixelFormat pf;
  pf.read(in);
  exercise(pf);

  std::string text(reinterpret_cast<const char*>(data + 16), size - 16);
  rfb::PixelFormat parsed = pf;
  if (parsed.parse(text.c_str()))
    exercise(parsed);
  return 0;
}
