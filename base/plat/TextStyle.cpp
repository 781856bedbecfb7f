/*
 * Turns a TextStyle into CSS declarations and implements the DString methods that append HTML
 * fragments. Methods taking plain text escape it and then pass it to the appendStyled variants,
 * which insert their text as markup. A default style adds no span.
 */
#include "base/plat/TextStyle.h"

#include <cstdint>

#include "base/xml/TextEscaper.h"

namespace plat {

bool TextStyle::isDefault() const {
  return size == 120 && weight == 400 && flags == 0 && colour.isNull() && background.isNull();
}

void TextStyle::appendCss(DString& out) const {
  // Computed in 64 bits because a large size times 100 overflows an int. Adding or subtracting 60,
  // half the divisor, rounds away from zero: size 100 gives 10060 / 120 = 83, and -100 gives -83.
  int64_t scaled = int64_t(size) * 100;
  int64_t percent = (size >= 0 ? scaled + 60 : scaled - 60) / 120;
  out.appendFormat("font-size:%lld%%;font-weight:%d;", static_cast<long long>(percent), weight);
  if (flags & Italic)
    out.append("font-style:italic;");
  if (flags & Underline)
    out.append("text-decoration:underline;");
  if (!colour.isNull())
    out.appendFormat("color:%s;", colour.buf);
  if (!background.isNull())
    out.appendFormat("background-color:%s;", background.buf);
}

DString& DString::appendEscaped(const char* text) {
  if (!text)
    return *this;
  xml::TextEscaper escaper;
  return append(escaper.escape(text));
}

DString& DString::appendDivOpen(int align, const TextStyle* style) {
  static const char* const alignments[] = {"left", "center", "right"};
  // Any value outside 0 to 2 means justified text. The style attribute stays open so that the CSS
  // can follow.
  appendFormat("<div style=\"text-align:%s", align >= 0 && align <= 2 ? alignments[align] : "justify");
  if (style) {
    append(";");
    style->appendCss(*this);
  }
  return append("\">");
}

DString& DString::appendLink(const char* text, const char* url, const char* colour) {
  xml::TextEscaper escaper;
  appendFormat("<a href=\"%s\"", escaper.escape(url));
  if (colour)
    appendFormat(" style=\"color:%s\"", colour);
  // Without a text the address itself becomes the visible text, escaped a second time for this
  // place.
  return appendFormat(">%s</a>", escaper.escape(text ? text : url));
}

DString& DString::appendLink(const char* text, const char* url, const TextStyle& style) {
  xml::TextEscaper escaper;
  appendFormat("<a href=\"%s\" style=\"", escaper.escape(url));
  style.appendCss(*this);
  return appendFormat("\">%s</a>", escaper.escape(text ? text : url));
}

DString& DString::appendStyled(const char* text, const TextStyle& style) {
  // Text in the default style goes in bare, without a span around it.
  if (style.isDefault())
    return append(text);
  append("<span style=\"");
  style.appendCss(*this);
  return appendFormat("\">%s</span>", text ? text : "");
}

DString& DString::appendStyledEscaped(const char* text, const TextStyle& style) {
  xml::TextEscaper escaper;
  return appendStyled(escaper.escape(text), style);
}

DString& DString::appendStyled(const char* text, const char* colour, int size) {
  // The same condition under which the style built below would be the default, so that building it
  // can be skipped.
  if (!colour && size == 120)
    return append(text);
  TextStyle style;
  style.size = size;
  style.colour = colour;
  return appendStyled(text, style);
}

DString& DString::appendStyledEscaped(const char* text, const char* colour, int size) {
  xml::TextEscaper escaper;
  return appendStyled(escaper.escape(text), colour, size);
}

DString& DString::appendBold(const char* text, const char* colour, int size) {
  xml::TextEscaper escaper;
  // The text is escaped before the tags are put around it; passing the finished fragment to
  // appendStyledEscaped would turn the tags into visible text.
  DString fragment("<b>%s</b>", escaper.escape(text));
  return appendStyled(fragment.buf, colour, size);
}

} // namespace plat
