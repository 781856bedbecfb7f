// The "io" message catalogue: endpoint, resolver and TCP error texts. Every unit that looks up
// its keys calls the registration from its static initialisation.
#pragma once

namespace io {

// Registers the catalogue once per process, whichever unit asks first.
void registerIoMessages();

} // namespace io
