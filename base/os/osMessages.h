// The "os" message catalogue: the elevation terminal's title and the texts of the os units.
// Library: qiv_io (base/os holds units of qiv_base and of qiv_io).
#pragma once

namespace os {

// Registers the catalogue in de, es, fr, en and pt, once per process.
void registerOsMessages();

} // namespace os
