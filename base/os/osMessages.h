// The "os" message catalogue: the elevation terminal's title and the texts of the os units.
#pragma once

namespace os {

// Registers the catalogue in de, es, fr, en and pt, once per process.
void registerOsMessages();

} // namespace os
