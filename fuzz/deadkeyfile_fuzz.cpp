// The dead-key file fed arbitrary bytes: loading must fail cleanly or give tables whose lookups
// work, and loading compositions again must leave no entry pointing into a discarded block.

#include <cstdint>
#include <vector>

#include "base/plat/JsonReader.h"
#include "base/rdr/MemInStream.h"
#include "base/rfb/DeadKeyUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20)
    return 0;
  rfb::DeadKeyUtil util;
  for (int pass = 0; pass < 2; ++pass) {
    try {
      rdr::MemInStream in(data, static_cast<int>(size));
      plat::JsonReader reader(in);
      plat::JsonObjectRef object = plat::parseJson(reader, nullptr).asObject();
      if (!util.loadDeadKeysIfPresent(*object, "deadKeys-fuzz"))
        util.loadDeadKeysIfPresent(*object, "deadKeys");
      if (object->find("comps") != object->end())
        util.loadComps(*object, "comps");
    } catch (const plat::Exception&) {
    }
  }
  uint32_t dead = 0, base = 0;
  std::vector<uint32_t> out;
  for (uint32_t keysym : {0x27u, 0x5eu, 0xe2u, 0x61u, 0x10001f4u}) {
    util.deadForSpacing(keysym);
    util.spacingForDead(keysym);
    if (util.decompose(keysym, dead, base))
      util.compose(dead, base);
    util.processKey(keysym, true, out);
  }
  return 0;
}
