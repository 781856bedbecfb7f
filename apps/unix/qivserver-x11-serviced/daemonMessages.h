// The daemon's message catalogue: its display name, its two parameters and its usage heading.
#pragma once

namespace serviced {

// Registers the catalogue (and the platform's) once per process.
void registerDaemonMessages();

} // namespace serviced
