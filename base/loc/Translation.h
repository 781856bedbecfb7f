// One catalogue text and how it has been handed out: raw (placeholders kept for formatString) or
// formatted (converted once, "%%" becoming "%"). A text is never handed out both ways.
#pragma once

namespace loc {

class Translation {
public:
  enum State { TR_NONE = 0, TR_RAW = 1, TR_FORMATTED = 2 };

  // Borrows a static text.
  explicit Translation(const char* text_) : text(text_) {}
  ~Translation();
  Translation(const Translation&) = delete;
  Translation& operator=(const Translation&) = delete;

  // The text raw or ready to show; key names the text in the assertion that fails when the
  // other form was handed out before.
  const char* get(bool raw, const char* key);
  // Replaces the text with an owned copy of text and forgets how it was handed out.
  void setCopy(const char* text);

  const char* text;
  bool owned = false;
  State state = TR_NONE;

private:
  void replace(char* ownedText);
};

} // namespace loc
