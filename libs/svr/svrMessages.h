// The "svr" message catalogue: the descriptions of the agent's parameters and the texts of the
// product line's server side, in five languages. Every unit that uses an "svr" key calls the
// registration from its static initialisation, before it builds its parameters.
#pragma once

namespace svr {

// Registers the catalogue once per process, whichever unit asks first.
void registerSvrMessages();

} // namespace svr
