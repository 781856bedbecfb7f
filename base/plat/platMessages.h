// The "plat" message catalogue. Every unit that looks up its keys calls the registration from its
// static initialisation, before its own static objects.
#pragma once

namespace plat {

// Registers the catalogue once per process, whichever unit asks first.
void registerPlatMessages();

} // namespace plat
