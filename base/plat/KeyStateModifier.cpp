/*
 * Keeps a journal of key changes: change appends to it and calls the callback, and the destructor
 * walks it backwards with down inverted, so the callback must outlive the object.
 */
#include "base/plat/KeyStateModifier.h"

#include <exception>

#include "base/plat/Exception.h"
#include "base/plat/LogSrc.h"

namespace plat {

namespace {
LogSrc vlog("KeyStateModifier");
}

KeyStateModifier::KeyStateModifier(Callback* callback_) : callback(callback_) {}

KeyStateModifier::~KeyStateModifier() {
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    // Destructors are noexcept by default, so an exception leaving this loop would end the
    // program.
    try {
      callback->keyEvent(it->key, !it->down);
    } catch (const Exception& e) {
      vlog.error("Undoing key %u %s failed: %s", it->key, it->down ? "press" : "release", e.message);
    } catch (const std::exception& e) {
      vlog.error("Undoing key %u %s failed: %s", it->key, it->down ? "press" : "release", e.what());
    } catch (...) {
      vlog.error("Undoing key %u %s failed", it->key, it->down ? "press" : "release");
    }
  }
}

void KeyStateModifier::change(unsigned key, bool down) {
  // If push_back throws, no key has been sent yet.
  changes.push_back({key, down});
  callback->keyEvent(key, down);
}

} // namespace plat
