// The "rfb" message catalogue. Every unit that looks up its keys calls the registration from its
// static initialisation, before its own static objects.
#pragma once

namespace rfb {

// Registers the catalogue once per process, whichever unit asks first.
void registerRfbMessages();

} // namespace rfb
