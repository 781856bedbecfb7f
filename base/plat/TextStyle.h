// The style of a rich-text fragment and its CSS text.
#pragma once

#include "base/plat/DString.h"
#include "base/plat/String.h"

namespace plat {

struct TextStyle {
  static constexpr int Italic = 1;
  static constexpr int Underline = 2;

  bool isDefault() const;
  // Appends "font-size:%d%%;font-weight:%d;" (the size as a percentage of 120, halves rounded
  // away from zero), then the italic, underline, colour and background declarations that apply.
  void appendCss(DString& out) const;

  int size = 120;
  int weight = 400;
  int flags = 0;
  String colour;
  String background;
};

} // namespace plat
