// Temporary key presses and releases around one injected key, undone newest first on scope exit.
#pragma once

#include <vector>

namespace plat {

class KeyStateModifier {
public:
  // Applies one key change; the key is whatever the implementer understands (key codes, say).
  class Callback {
  public:
    virtual ~Callback() = default;
    virtual void keyEvent(unsigned key, bool down) = 0;
  };

  explicit KeyStateModifier(Callback* callback);
  KeyStateModifier(const KeyStateModifier&) = delete;
  KeyStateModifier& operator=(const KeyStateModifier&) = delete;
  // Undoes every change, newest first. A callback that throws here is logged and the undo goes on
  // with the remaining changes.
  ~KeyStateModifier();

  // Records the change, then applies it, so a change whose callback throws is still undone.
  void change(unsigned key, bool down);

private:
  struct Change {
    unsigned key;
    bool down;
  };

  std::vector<Change> changes;
  Callback* callback;
};

} // namespace plat
