// Regions from the wire: the resumable reader, fed in chunks of any size, always leaves a sound
// region that survives the algebra, translation and a second trip over the wire unchanged.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <pixman.h>

#include "base/rdr/Exceptions.h"
#include "base/rdr/MemInStream.h"
#include "base/rdr/MemOutStream.h"
#include "base/rfb/Region.h"
#include "testsupport/ChunkInStream.h"

namespace {

void checkSound(const rfb::Region& r) {
  // A standard-layout class is pointer-interconvertible with its only member.
  auto* raw = reinterpret_cast<pixman_region16_t*>(const_cast<rfb::Region*>(&r));
  if (!pixman_region_selfcheck(raw))
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5)
    return 0;
  int chunk = 1 + data[0] % 16;
  rfb::Point delta(static_cast<int16_t>(data[1] << 8 | data[2]) * 3,
                   static_cast<int16_t>(data[3] << 8 | data[4]) * 3);
  data += 5;
  size -= 5;

  testsupport::ChunkInStream in(64);
  in.maxChunk = chunk;
  rfb::Region r;
  int state = -1;
  size_t fed = 0;
  for (;;) {
    try {
      r.read(in, &state);
      break;
    } catch (rdr::BlockException&) {
      if (fed == size)
        return 0;
      size_t n = std::min<size_t>(chunk, size - fed);
      in.feed(data + fed, n);
      fed += n;
    }
  }
  if (state != -1)
    abort();
  checkSound(r);

  rdr::MemOutStream out;
  r.write(out);
  rdr::MemInStream again(out.data(), out.length());
  rfb::Region back;
  int backState = -1;
  back.read(again, &backState);
  if (back != r || again.nUnread() != 0)
    abort();

  rfb::Region moved = r.translated(delta);
  checkSound(moved);
  rfb::Region u, i, s;
  u.setUnion(r, moved);
  i.setIntersection(r, moved);
  s.setSubtraction(r, moved);
  checkSound(u);
  checkSound(i);
  checkSound(s);
  rfb::Region parts;
  parts.setUnion(i, s);
  if (parts != r)
    abort();
  checkSound(r.snappedToGrid(rfb::Point(16, 16), rfb::Point(0, 0)));
  return 0;
}
