/*
 * Turns a registry of parameters into an XML document and back. The writer emits the header on
 * construction, then one element per parameter, and the footer in finish(), so the calls must come
 * in that order. The reader parses the whole text before it touches the registry, then clears it
 * and creates, adopts and fills one parameter per element. Both directions share the filter
 * interface and the element layout, so a change to what one side writes or requires must be
 * matched on the other.
 */
#include "base/plat/XmlConfig.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/plat/Exception.h"
#include "base/plat/strutil.h"
#include "base/rdr/MemOutStream.h"
#include "base/xml/Parser.h"

namespace plat {

// Writing

XmlConfigWriter::XmlConfigWriter(rdr::OutStream* out_, bool useLocDesc_)
    : out(out_), useLocDesc(useLocDesc_), text(out_) {
  text.write("<?xml version=\"1.0\"?>\n<config>\n");
}

void XmlConfigWriter::writeParams(Configuration* registry, bool includeHidden,
                                  XmlParamFilter* filter) {
  std::vector<ConfigParameter*> params;
  ConfigIterator it(registry, true);
  while (ConfigParameter* p = it.next()) {
    // Hidden names are dropped before the filter is asked, so a filter cannot bring them back.
    if (p->name[0] == '_' && !includeHidden)
      continue;
    if (filter && !filter->include(p->name, p->typeName(), p->advanced))
      continue;
    params.push_back(p);
  }
  // Stable, so names that differ only in case, say one in a child registry, keep the iterator's
  // order.
  std::stable_sort(params.begin(), params.end(), [](ConfigParameter* a, ConfigParameter* b) {
    return strcasecmp(a->name, b->name) < 0;
  });
  for (ConfigParameter* p : params)
    writeParam(p);
}

void XmlConfigWriter::writeParam(ConfigParameter* param) {
  const char* kind = param->typeName();
  // The kind is padded to six characters so that the name attributes line up: "int" gets three
  // extra blanks, "string" none.
  text.printf("<%-6s name=\"", kind);
  text.write(escape(param->name));
  if (useLocDesc && param->locDesc) {
    text.write("\"\n        locDesc=\"");
    text.write(escape(param->locDesc));
  } else {
    text.write("\"\n        description=\"");
    text.write(escape(param->descriptionText()));
  }
  text.printf("\"\n        advanced=\"%s\"", param->advanced ? "true" : "false");
  if (!param->flags.empty()) {
    text.write("\n        flags=\"");
    // Empty before the first word and a comma afterwards, giving "noPolicy,alpha" with no stray
    // comma.
    const char* sep = "";
    for (const String& word : param->flags) {
      text.write(sep);
      text.write(word.str());
      sep = ",";
    }
    text.write("\"");
  }
  if (auto* range = dynamic_cast<IntParameter*>(param))
    text.printf("\n        min=\"%i\"\n        max=\"%i\"", range->min, range->max);
  text.write(">\n");
  // Each stored value is written with its priority, not just the one in effect. The reader refuses
  // an element without a value.
  for (const auto& [priority, value] : param->valueTexts()) {
    text.write("    <value data=\"");
    text.write(escape(value.str()));
    text.printf("\" priority=\"%i\"/>\n", priority);
  }
  if (auto* choice = dynamic_cast<EnumParameter*>(param)) {
    for (const char* const* option = choice->options; *option; ++option) {
      text.write("    <opt data=\"");
      text.write(escape(*option));
      text.write("\"/>\n");
    }
  }
  text.printf("</%s>\n", kind);
}

void XmlConfigWriter::finish() {
  text.write("</config>\n");
}

String configToXml(Configuration* registry, bool includeHidden, bool useLocDesc,
                   XmlParamFilter* filter) {
  rdr::MemOutStream out;
  XmlConfigWriter writer(&out, useLocDesc);
  writer.writeParams(registry, includeHidden, filter);
  writer.finish();
  return String::adopt(out.takeDString().release());
}

// Reading

namespace {

// noreturn matters to createParameter, whose last branch leaves p unset.
[[noreturn]] void incompatible() {
  throw Exception("Incompatible XML config");
}

// An int attribute read with strtol in base 10 and kept within int; fallback when absent.
int intAttribute(const xml::Node& node, const char* name, int fallback) {
  const char* text = node.attribute(name);
  if (!text)
    return fallback;
  // strtol sets errno when the number overflows; callers get theirs back unchanged.
  int savedErrno = errno;
  long value = strtol(text, nullptr, 10);
  errno = savedErrno;
  // Text without a leading number gives 0, not the fallback, and "12x" gives 12. Where long is
  // wider than int, 5000000000 becomes INT_MAX.
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

char* copy(const char* text) {
  return text ? strDup(text) : nullptr;
}

// A new parameter of the element's kind, linked into registry; its texts are heap copies that it
// owns.
ConfigParameter* createParameter(const xml::Node& element, Configuration* registry,
                                 const char* name, const char* description,
                                 const char* locDesc, bool advanced) {
  const char* kind = element.name();
  char* ownName = copy(name);
  // Only one text is kept: with both attributes present, locDesc wins and the description is
  // dropped.
  ParamDesc desc = locDesc ? ParamDesc(LocDesc(copy(locDesc))) : ParamDesc(copy(description));
  ConfigParameter* p;
  if (strcasecmp(kind, "string") == 0) {
    p = new StringParameter(ownName, desc, "", advanced, registry);
  } else if (strcasecmp(kind, "bool") == 0) {
    p = new BoolParameter(ownName, desc, false, advanced, registry);
  } else if (strcasecmp(kind, "int") == 0) {
    p = new IntParameter(ownName, desc, 0, advanced, registry,
                         intAttribute(element, "min", INT_MIN),
                         intAttribute(element, "max", INT_MAX));
  } else if (strcasecmp(kind, "enum") == 0) {
    // The names are gathered first because the array size depends on how many options carry data;
    // an option without it is skipped. Options a and b give three slots, the last one null, which
    // is how writeParam finds the end.
    std::vector<const char*> names;
    int iterator = 0;
    for (xml::Node opt; !(opt = element.childNamed("opt", &iterator)).isEmpty();) {
      if (const char* data = opt.attribute("data"))
        names.push_back(data);
    }
    const char** options = new const char*[names.size() + 1];
    for (size_t i = 0; i < names.size(); ++i)
      options[i] = copy(names[i]);
    options[names.size()] = nullptr;
    p = new EnumParameter(ownName, desc, "", options, advanced, registry);
  } else if (strcasecmp(kind, "binary") == 0) {
    p = new BinaryParameter(ownName, desc, 0, nullptr, advanced, registry);
  } else if (strcasecmp(kind, "s64") == 0) {
    p = new S64Parameter(ownName, desc, 0, advanced, registry);
  } else {
    // No parameter has taken the copies yet, so they are freed here before the throw. The
    // description that was not set is null, which delete[] accepts.
    delete[] ownName;
    delete[] desc.description;
    delete[] desc.locDesc;
    incompatible();
  }
  // Tells the parameter that its texts are heap copies, unlike those declared in code with string
  // literals.
  p->ownsStrings = true;
  return p;
}

} // namespace

void xmlToConfig(Configuration* registry, const char* text, XmlParamFilter* filter) {
  xml::ParseResult result;
  xml::Node root = xml::Node::parse(text, "config", &result);
  if (result.error)
    throw Exception(formatted, "XML error %i:%i %s", result.line, result.column,
                    xml::errorText(result.error));
  // Cleared only after a successful parse. An incompatible element found later throws with the old
  // parameters already gone and those read before it in place.
  registry->clear();
  for (int i = 0;; ++i) {
    xml::Node element = root.childAt(i);
    if (element.isEmpty())
      break;
    const char* name = element.attribute("name");
    const char* description = element.attribute("description");
    const char* locDesc = element.attribute("locDesc");
    const char* advancedText = element.attribute("advanced");
    bool advanced = advancedText && strcasecmp(advancedText, "true") == 0;
    int valueCount = element.countChildren("value");
    // Checked before the filter, so even an element the filter would skip needs these parts. An
    // unknown kind is noticed only in createParameter, so a skipped element may have one.
    if (!name || (!description && !locDesc) || valueCount == 0)
      incompatible();
    if (filter && !filter->include(name, element.name(), advanced))
      continue;
    ConfigParameter* p = createParameter(element, registry, name, description, locDesc, advanced);
    if (const char* flags = element.attribute("flags"))
      p->setFlags(flags);
    // Adopted before the values are read, so the registry already has the parameter if one of them
    // throws below.
    registry->adoptParameter(p);
    int iterator = 0;
    for (int v = 0; v < valueCount; ++v) {
      xml::Node value = element.childNamed("value", &iterator);
      const char* data = value.attribute("data");
      if (!data || !value.attribute("priority"))
        incompatible();
      // Values go in document order. One the parameter refuses, such as 99 with a max of 50, is
      // passed over without ending the read.
      p->setFromText(data, intAttribute(value, "priority", 0));
    }
  }
}

} // namespace plat
