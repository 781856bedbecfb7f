// The parameter XML: a document describing every parameter of a registry (kind, name,
// description, range, stored values, options), and the reader that rebuilds parameters from it.
#pragma once

#include "base/plat/ConfigParameter.h"
#include "base/plat/Configuration.h"
#include "base/plat/String.h"
#include "base/rdr/TextWriter.h"
#include "base/xml/TextEscaper.h"

namespace rdr {
class OutStream;
}

namespace plat {

// Chooses the parameters that the writer lists and the reader creates.
class XmlParamFilter {
public:
  virtual bool include(const char* name, const char* typeName, bool advanced) = 0;
  virtual ~XmlParamFilter() = default;
};

class XmlConfigWriter {
public:
  // Writes the document header; with useLocDesc a parameter's translation key is written as
  // "locDesc" in place of its description.
  XmlConfigWriter(rdr::OutStream* out, bool useLocDesc);

  // The elements of every parameter of registry and its children, sorted by name ignoring case;
  // names beginning with '_' only with includeHidden.
  void writeParams(Configuration* registry, bool includeHidden, XmlParamFilter* filter);
  void writeParam(ConfigParameter* param);
  void finish();

  rdr::OutStream* out;
  bool useLocDesc;

private:
  const char* escape(const char* text) { return escaper.escape(text); }

  rdr::TextWriter text;
  xml::TextEscaper escaper;
};

// The whole document, owned by the caller.
String configToXml(Configuration* registry, bool includeHidden, bool useLocDesc,
                   XmlParamFilter* filter);

// Replaces the parameters of registry by those of the document. A text that does not parse (or
// whose root is not "config") throws "XML error <line>:<column> <text>" and leaves the registry
// as it was; an element the reader cannot use throws "Incompatible XML config".
void xmlToConfig(Configuration* registry, const char* text, XmlParamFilter* filter);

} // namespace plat
