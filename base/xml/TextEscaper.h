// Escaping of text for XML and HTML output.
#pragma once

namespace xml {

// One reusable output buffer: escape one or more texts and copy each result before the next call.
class TextEscaper {
public:
  TextEscaper() = default;
  TextEscaper(const TextEscaper&) = delete;
  TextEscaper& operator=(const TextEscaper&) = delete;
  ~TextEscaper();

  // The text with & < > " ' as entities, after repairing invalid UTF-8 with U+FFFD; nothing else
  // is escaped. A null text gives "". The result is valid until the next call or destruction.
  const char* escape(const char* text);

private:
  char* buffer = nullptr;
  int capacity = 0;
};

} // namespace xml
