/*
 * Exercises the parser through its public handles only: choosing the first tag, walking children
 * and attributes, handle lifetime, and error codes with their exact positions. Two tables drive
 * most of the cases, and each row runs a fresh parse. The positions depend on where expat reports
 * an error as well as on the parser's own adjustments.
 */
#include "base/xml/Parser.h"

#include <gtest/gtest.h>

#include <string>

namespace xml {
namespace {

// The rows cover a match at the top level, a match that differs in case, no wanted name at all,
// and a fall-back to a child.
TEST(XmlParser, FindsFirstTag) {
  const char* withDecl = "<?xml version=\"1.0\"?>\n<config><bool name=\"a\"/></config>\n";
  struct Case {
    const char* text;
    const char* firstTag;
    const char* expectedName;
  } cases[] = {
      {"<config/>", "config", "config"},
      {withDecl, "config", "config"},
      {withDecl, "CONFIG", "config"},
      {withDecl, nullptr, "config"},
      {withDecl, "", "config"},
      {"<outer><x/><config a='1'/><config a='2'/></outer>", "config", "config"},
  };
  for (const Case& c : cases) {
    ParseResult r;
    Node n = Node::parse(c.text, c.firstTag, &r);
    EXPECT_EQ(r.error, 0) << c.text;
    ASSERT_FALSE(n.isEmpty()) << c.text;
    EXPECT_STREQ(n.name(), c.expectedName);
  }
  // Of two matching children the first must be returned, which the name alone cannot show.
  ParseResult r;
  EXPECT_STREQ(Node::parse("<outer><x/><config a='1'/><config a='2'/></outer>", "config", &r)
                   .attribute("a"),
               "1");
}

// The document is well-formed, so the failure carries a code but no line or column.
TEST(XmlParser, FirstTagMissingIsError11) {
  ParseResult r;
  Node n = Node::parse("<other><inner/></other>", "config", &r);
  EXPECT_TRUE(n.isEmpty());
  EXPECT_EQ(r.error, 11);
  EXPECT_EQ(r.line, 0);
  EXPECT_EQ(r.column, 0);
  EXPECT_STREQ(errorText(r.error), "Error: First Tag not found");
}

// The top element has four children, with the matches at indexes 0, 2 and 3, so index 4 is the
// first one out of range.
TEST(XmlParser, ChildrenAndAttributesIgnoreCase) {
  ParseResult r;
  Node root = Node::parse("<config><Value data='1'/><opt/><VALUE data='2'/>"
                          "<value NAME='&lt;&#65;&amp;&quot;' Name='second'/></config>",
                          "config", &r);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(root.countChildren("value"), 3);
  EXPECT_EQ(root.countChildren("opt"), 1);
  EXPECT_EQ(root.countChildren("none"), 0);
  EXPECT_STREQ(root.childAt(1).name(), "opt");
  EXPECT_TRUE(root.childAt(4).isEmpty());
  EXPECT_TRUE(root.childAt(-1).isEmpty());

  // The iterator moves to 1, 3 and 4 over the three matches, and the fourth search finds nothing
  // left.
  int it = 0;
  EXPECT_STREQ(root.childNamed("value", &it).attribute("data"), "1");
  EXPECT_EQ(it, 1);
  EXPECT_STREQ(root.childNamed("value", &it).attribute("data"), "2");
  // The tag holds both NAME and Name. The first one is returned, with its references decoded.
  EXPECT_STREQ(root.childNamed("value", &it).attribute("name"), "<A&\"");
  EXPECT_TRUE(root.childNamed("value", &it).isEmpty());
  EXPECT_STREQ(root.childNamed("VALUE", nullptr).attribute("data"), "1");
  EXPECT_EQ(root.childAt(0).attribute("missing"), nullptr);
}

TEST(XmlParser, EmptyHandleAnswersEmpty) {
  Node n;
  EXPECT_TRUE(n.isEmpty());
  EXPECT_EQ(n.name(), nullptr);
  EXPECT_EQ(n.attribute("a"), nullptr);
  EXPECT_TRUE(n.childAt(0).isEmpty());
  EXPECT_TRUE(n.childNamed("a", nullptr).isEmpty());
  EXPECT_EQ(n.countChildren("a"), 0);
}

// The handle to the top element is gone when the child is read, so the child alone must keep the
// document alive. This also covers a null result pointer.
TEST(XmlParser, HandlesOutliveOtherHandles) {
  Node child;
  {
    Node root = Node::parse("<config><p name='kept'/></config>", "config", nullptr);
    child = root.childAt(0);
  }
  EXPECT_STREQ(child.attribute("name"), "kept");
}

// An unknown entity is placed at the reference when in content (column 9), but at the start of the
// tag when in an attribute (column 1). An open comment is placed where it begins, open CDATA at
// the end of the text. An internal entity declaration is reported at its value, an external one at
// its closing '>'.
TEST(XmlParser, Errors) {
  struct Case {
    const char* text;
    int error;
    int line;
    int column;
  } cases[] = {
      {"", 9, 1, 1},
      {"just text", 8, 1, 1},
      {"<config><!-- open", 7, 1, 9},
      {"<config><![CDATA[ open", 7, 1, 23},
      {"<config>&foo;</config>", 12, 1, 9},
      {"<config a='&foo;'/>", 12, 1, 1},
      {"<config>\n x&#300;</config>", 13, 2, 3},
      {"<config a='\xc3\xa9&#x100;'/>", 13, 1, 13},
      {"<config>\n  </other>", 6, 2, 3},
      {"<>", 4, 1, 2},
      {"<config></>", 5, 1, 11},
      {"<a/><b/>", 8, 1, 5},
      {"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", 8, 1, 25},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><a>&e;</a>", 8, 1, 52},
  };
  for (const Case& c : cases) {
    ParseResult r;
    Node n = Node::parse(c.text, "config", &r);
    EXPECT_TRUE(n.isEmpty()) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_EQ(r.line, c.line) << c.text;
    EXPECT_EQ(r.column, c.column) << c.text;
  }
  ParseResult r;
  EXPECT_TRUE(Node::parse(nullptr, "config", &r).isEmpty());
  EXPECT_EQ(r.error, 9);
  EXPECT_EQ(r.line, 0);
}

// The undefined &ext; is no error here: with an external subset that was not read, a declaration
// might exist there, so expat skips the reference. Without a DOCTYPE the same reference gives
// error 12.
TEST(XmlParser, ExternalSubsetIsNeverRead) {
  ParseResult r;
  Node n = Node::parse("<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a>&ext;</a>", "a", &r);
  EXPECT_EQ(r.error, 0);
  EXPECT_STREQ(n.name(), "a");
}

// 255 is the highest value allowed, in decimal and in hex, and becomes the two bytes C3 BF. The
// "&#300;" inside CDATA is plain text, not a reference.
TEST(XmlParser, ReferencesUpTo255AndCdataAreAccepted) {
  ParseResult r;
  Node n = Node::parse("<config a='&#255;&#xff;'><![CDATA[&#300;]]>&#10;</config>", "config", &r);
  EXPECT_EQ(r.error, 0);
  EXPECT_STREQ(n.attribute("a"), "\xc3\xbf\xc3\xbf");
}

// At 100000 levels, a build or release that recursed per level would risk exhausting the stack.
TEST(XmlParser, DeepNestingNeedsNoRecursion) {
  std::string text;
  for (int i = 0; i < 100000; ++i)
    text += "<a>";
  for (int i = 0; i < 100000; ++i)
    text += "</a>";
  ParseResult r;
  Node n = Node::parse(text.c_str(), "a", &r);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(n.countChildren("a"), 1);
}

// 3 lies in a gap between the known codes and -1 below them; both must give the fallback text.
TEST(XmlParser, ErrorTexts) {
  EXPECT_STREQ(errorText(0), "No error");
  EXPECT_STREQ(errorText(1), "Warning: Unmatched end tag");
  EXPECT_STREQ(errorText(13),
               "Error: Character code above 255 is forbidden in MultiByte char mode.");
  EXPECT_STREQ(errorText(3), "Unknown");
  EXPECT_STREQ(errorText(-1), "Unknown");
}

} // namespace
} // namespace xml
