// Screen sizes through RandR: the size a viewer asks for, made a mode of its own ("WxH_qiv") when
// the X server offers none, and the further sizes that the RandR parameter keeps available.
#pragma once

#include "base/plat/ConfigParameter.h"

namespace svr {

class DisplayMode : public plat::ParameterChangedCallback {
public:
  class Callback {
  public:
    // The wanted modes were rebuilt after a change of the RandR parameter.
    virtual void displayModesUpdated() = 0;
    virtual ~Callback() = default;
  };

  // Changes no mode: sizes listed in RandR already take effect at its next change or at the
  // first request that needs a new mode.
  explicit DisplayMode(Callback* callback);
  ~DisplayMode() override;
  DisplayMode(const DisplayMode&) = delete;
  DisplayMode& operator=(const DisplayMode&) = delete;

  void parameterChanged(plat::ConfigParameter* param, int priority) override;

  // Resizes the screen and puts every monitor in the mode of that size, created when missing. A
  // size outside the screen's range is refused with every monitor left as it was; a monitor
  // away from the origin keeps its place and the screen grows to hold it.
  void setMode(int width, int height);
  // Creates the "_qiv" modes that RandR lists (and width x height unless width is 0) and deletes
  // the other "_qiv" modes that no CRTC shows.
  void updateModes(int width, int height);

  Callback* callback;
  // RandR 1.2 or later.
  const bool supported;
};

// The sizes the agent keeps available, e.g. "1920x1080,1280x800".
extern plat::StringParameter randrParam;

} // namespace svr
