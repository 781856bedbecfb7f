// Wakes the loop thread on behalf of an object that other threads feed: any thread kicks, and
// the object is told once on the loop thread for however many kicks arrived meanwhile.
#pragma once

#include "base/io/FdKicker.h"

namespace plat {

class Kickee {
public:
  // On the loop thread of the kicker.
  virtual void kicked() = 0;
  virtual ~Kickee();
};

class Kicker : public io::FdKickerCallback {
public:
  // Joins the calling thread's event manager, which must exist.
  explicit Kicker(Kickee* kickee) : kickee(kickee), kicker(this) {}

  // Safe on any thread.
  void kick() { kicker.kick(0); }
  // Empties the pipe, then tells the kickee.
  void kicked(io::FdKicker* kicker, rdr::InStream* in) override;

  Kickee* kickee;
  io::FdKicker kicker;
};

} // namespace plat
