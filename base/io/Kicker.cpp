/*
 * Drains the pipe before notifying, so later kicks wake the loop again.
 */
#include "base/io/Kicker.h"

namespace plat {

Kickee::~Kickee() = default;

void Kicker::kicked(io::FdKicker*, rdr::InStream*) {
  kicker.drain();
  kickee->kicked();
}

} // namespace plat
