// The XML parser fed arbitrary bytes must fail with a known error and a position, or give a tree
// that, written out again with escaped attributes, parses to the same tree.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/xml/Parser.h"
#include "base/xml/TextEscaper.h"

namespace {

void appendAttributeValue(std::string& out, const char* value) {
  xml::TextEscaper escaper;
  // White space in attribute values is normalised by parsing, so it must go out as references.
  for (const char* p = escaper.escape(value); *p; ++p) {
    if (*p == '\t' || *p == '\n' || *p == '\r')
      out += "&#" + std::to_string(*p) + ";";
    else
      out += *p;
  }
}

// Writes the element and its descendants without recursion; the attributes are read back by
// name, so the check also covers attribute lookup.
std::string write(const xml::Node& root, const std::vector<std::string>& names) {
  std::string out;
  std::vector<std::pair<xml::Node, int>> stack{{root, -1}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next < 0) {
      out += "<";
      out += node.name();
      for (const std::string& name : names) {
        if (const char* value = node.attribute(name.c_str())) {
          out += " " + name + "=\"";
          appendAttributeValue(out, value);
          out += "\"";
        }
      }
      out += ">";
      next = 0;
    }
    xml::Node child = node.childAt(next++);
    if (child.isEmpty()) {
      out += "</";
      out += node.name();
      out += ">";
      stack.pop_back();
    } else {
      int count = node.countChildren(child.name());
      int it = 0;
      int seen = 0;
      while (!node.childNamed(child.name(), &it).isEmpty())
        ++seen;
      if (seen != count)
        abort();
      stack.push_back({child, -1});
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16)
    return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  xml::ParseResult r;
  xml::Node root = xml::Node::parse(text.c_str(), nullptr, &r);
  if (r.error) {
    if (!root.isEmpty() || r.line < 1 || r.column < 1 ||
        strcmp(xml::errorText(r.error), "Unknown") == 0)
      abort();
    return 0;
  }
  // Attribute names worth asking about: a few fixed ones in either case.
  const std::vector<std::string> names = {"name", "data", "priority", "A", "b"};
  std::string once = write(root, names);
  xml::Node again = xml::Node::parse(once.c_str(), nullptr, &r);
  if (r.error || write(again, names) != once)
    abort();
  return 0;
}
