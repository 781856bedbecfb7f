/*
 * Turns XML text into a tree of elements by letting expat do the tokenising. Node::parse creates a
 * Document and a Builder, whose callbacks copy names and attributes into the Document's blocks and
 * chain the elements while parsing. After a successful parse, linkChildren turns the chains into
 * arrays, and the Builder goes away while the Document lives on in the returned handles. Character
 * data is checked but not kept. Failures come either from expat or from the Builder's own stricter
 * checks, and both end as one error code plus a byte offset that positionOf converts to line and
 * column.
 */
#include "base/xml/Parser.h"

#include <expat.h>
#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/plat/Assertion.h"

namespace xml {

namespace {

// Error codes of this parser.
enum {
  // These numbers reach callers through ParseResult::error and errorText, so changing one changes
  // the interface.
  NoError = 0,
  MissingStartTagName = 4,
  MissingEndTagName = 5,
  UnmatchedEndTag = 6,
  UnmatchedClearTagEnd = 7,
  UnexpectedToken = 8,
  NoElements = 9,
  FirstTagNotFound = 11,
  UnknownEntity = 12,
  CharAbove255 = 13,
};

// Every allocation of the parser goes through these: running out of memory is a broken invariant.
void* checkedMalloc(size_t size) {
  // malloc(0) may return null without being out of memory, which would trip the assertion, so at
  // least one byte is requested.
  void* p = malloc(size ? size : 1);
  PLAT_ASSERT(p);
  return p;
}

void* checkedRealloc(void* old, size_t size) {
  void* p = realloc(old, size ? size : 1);
  PLAT_ASSERT(p);
  return p;
}

const XML_Memory_Handling_Suite memorySuite = {checkedMalloc, checkedRealloc, free};

// Only helps to choose an error code. Each byte from 0x80 up counts as a name start, so a
// multi-byte UTF-8 letter is accepted without decoding it.
bool isNameStart(unsigned char c) {
  return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

// The value of the character reference at p ("&#" then digits or "x" and hex digits, then ';'),
// capped so that it cannot overflow.
long charRefValue(const char* p, const char* end) {
  p += 2;
  int base = 10;
  if (p < end && (*p == 'x' || *p == 'X')) {
    base = 16;
    ++p;
  }
  // For "&#x100;" the value goes 1, 16, 256. Digits stop counting once it reaches INT_MAX, so a
  // very long reference still compares as above 255.
  long value = 0;
  for (; p < end && *p != ';'; ++p) {
    int digit = *p >= '0' && *p <= '9'   ? *p - '0'
                : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
                                         : 0;
    if (value < INT_MAX)
      value = value * base + digit;
  }
  return value;
}

// Offset of the first character reference above 255 in raw document text, or -1. Raw text holds
// '&' only at the start of a reference, which expat has already checked.
long findCharRefAbove255(const char* raw, long length) {
  const char* end = raw + length;
  // Stops one byte before the end because each step also looks at p[1].
  for (const char* p = raw; p + 1 < end; ++p) {
    if (p[0] == '&' && p[1] == '#' && charRefValue(p, end) > 255)
      return p - raw;
  }
  return -1;
}

} // namespace

struct Attribute {
  const char* name;
  const char* value;
};

// Plain pointers into the owning Document, which frees its blocks without running destructors; a
// member that owns something would leak. children stays null until linkChildren runs, and remains
// null for an element without children.
struct Element {
  const char* name = nullptr;
  const Attribute* attributes = nullptr;
  int attributeCount = 0;
  const Element* const* children = nullptr;
  int childCount = 0;
  // Links used while the tree is built.
  Element* parent = nullptr;
  Element* firstChild = nullptr;
  Element* lastChild = nullptr;
  Element* nextSibling = nullptr;
  Element* nextInDocument = nullptr;
};

// Owns every element and text of one parsed document, in blocks released together.
class Document {
public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document() {
    while (blocks) {
      Block* next = blocks->next;
      free(blocks);
      blocks = next;
    }
  }

  void* allocate(size_t size) {
    // Rounds up to the strictest alignment, so that the next allocation starts aligned too: with
    // an alignment of 16, 20 bytes take 32.
    size = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    // Only the newest block is tried. What is left of an older one stays unused, and a request
    // above 8192 bytes gets a block of exactly its size.
    if (!blocks || blocks->size - blocks->used < size) {
      size_t capacity = size > 8192 ? size : 8192;
      auto* block = static_cast<Block*>(checkedMalloc(sizeof(Block) + capacity));
      block->next = blocks;
      block->size = capacity;
      block->used = 0;
      blocks = block;
    }
    void* p = blocks->data() + blocks->used;
    blocks->used += size;
    return p;
  }

  const char* copy(const char* text) {
    size_t n = strlen(text) + 1;
    return static_cast<const char*>(memcpy(allocate(n), text, n));
  }

  Element* root = nullptr;

private:
  // The alignment makes sizeof(Block) a multiple of it, so the data right behind the header is
  // aligned as well.
  struct alignas(std::max_align_t) Block {
    Block* next;
    size_t size;
    size_t used;
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };

  Block* blocks = nullptr;
};

namespace {

// Builds a Document from expat's events and notes the first error of its own.
class Builder {
public:
  Builder(const char* text_, Document* document_) : text(text_), document(document_) {
    parser = XML_ParserCreate_MM(nullptr, &memorySuite, nullptr);
    PLAT_ASSERT(parser);
    // The callbacks receive this very address, so the Builder must stay where it is while the
    // parser exists.
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, startElement, endElement);
    XML_SetCharacterDataHandler(parser, characterData);
    XML_SetCdataSectionHandler(parser, startCdata, endCdata);
    XML_SetEntityDeclHandler(parser, entityDecl);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~Builder() { XML_ParserFree(parser); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Parses the text; returns the error code and sets errorOffset on failure.
  int run() {
    size_t length = strlen(text);
    size_t done = 0;
    // XML_Parse takes an int length, hence pieces of at most 1 GiB. The body runs once even for
    // empty text, as the final call is what makes expat report that there are no elements.
    do {
      size_t chunk = length - done < (1u << 30) ? length - done : (1u << 30);
      bool last = done + chunk == length;
      if (XML_Parse(parser, text + done, static_cast<int>(chunk), last) != XML_STATUS_OK)
        return fail(length);
      done += chunk;
    } while (done < length);
    linkChildren();
    return NoError;
  }

  long errorOffset = 0;

private:
  static void startElement(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<Builder*>(self)->start(name, atts);
  }
  static void endElement(void* self, const XML_Char*) {
    Builder* b = static_cast<Builder*>(self);
    // After a stop, expat may still deliver the end event of an empty element. Its start was
    // refused and never became current, so stepping to the parent would leave the wrong element or
    // dereference null.
    if (!b->ownError)
      b->current = b->current->parent;
  }
  static void characterData(void* self, const XML_Char*, int) {
    Builder* b = static_cast<Builder*>(self);
    if (!b->ownError && !b->inCdata)
      b->checkRawText();
  }
  static void startCdata(void* self) { static_cast<Builder*>(self)->inCdata = true; }
  static void endCdata(void* self) { static_cast<Builder*>(self)->inCdata = false; }
  // Any entity declaration ends the parse, so no entity defined by the document is ever expanded.
  static void entityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                         const XML_Char*, const XML_Char*, const XML_Char*) {
    Builder* b = static_cast<Builder*>(self);
    b->stop(UnexpectedToken, XML_GetCurrentByteIndex(b->parser));
  }

  // The raw text of this event is the whole start tag, so one check covers the references in all
  // its attributes before anything is copied.
  void start(const char* name, const char** atts) {
    if (ownError || !checkRawText())
      return;
    auto* e = new (document->allocate(sizeof(Element))) Element;
    e->name = document->copy(name);
    // expat passes names and values alternately, ended by a null name.
    for (const char** a = atts; *a; a += 2)
      ++e->attributeCount;
    auto* attributes =
        static_cast<Attribute*>(document->allocate(sizeof(Attribute) * e->attributeCount));
    for (int i = 0; i < e->attributeCount; ++i)
      attributes[i] = {document->copy(atts[2 * i]), document->copy(atts[2 * i + 1])};
    e->attributes = attributes;
    e->parent = current;
    // Appending through the last child keeps document order at constant cost, however many
    // siblings there are.
    if (current) {
      (current->lastChild ? current->lastChild->nextSibling : current->firstChild) = e;
      current->lastChild = e;
      ++current->childCount;
    } else {
      // Reached once per document, because expat rejects a second top-level element.
      document->root = e;
    }
    (lastInDocument ? lastInDocument->nextInDocument : firstInDocument) = e;
    lastInDocument = e;
    current = e;
  }

  // Refuses character references above 255 in the raw text of the current event.
  bool checkRawText() {
    XML_Index index = XML_GetCurrentByteIndex(parser);
    int count = XML_GetCurrentByteCount(parser);
    if (index < 0 || count <= 0)
      return true;
    // The byte index counts from the start of the whole input, not of the current piece, so it can
    // be applied to text directly.
    long at = findCharRefAbove255(text + index, count);
    if (at < 0)
      return true;
    stop(CharAbove255, index + at);
    return false;
  }

  void stop(int code, XML_Index at) {
    // The first error wins; later events cannot move the reported position.
    if (ownError)
      return;
    ownError = code;
    errorOffset = static_cast<long>(at);
    XML_StopParser(parser, XML_FALSE);
  }

  int fail(size_t length) {
    // A stop from a callback also makes XML_Parse fail, so the Builder's own code and offset take
    // precedence over expat's.
    if (ownError)
      return ownError;
    // Without a current event the index is negative, and the end of the text is reported instead.
    // p may then point at the terminating zero, where the string comparisons below stop.
    XML_Index at = XML_GetCurrentByteIndex(parser);
    errorOffset = at < 0 ? static_cast<long>(length) : static_cast<long>(at);
    const char* p = text + errorOffset;
    switch (XML_GetErrorCode(parser)) {
    case XML_ERROR_NO_ELEMENTS:
      return NoElements;
    case XML_ERROR_UNDEFINED_ENTITY:
      return UnknownEntity;
    case XML_ERROR_UNCLOSED_CDATA_SECTION:
      return UnmatchedClearTagEnd;
    case XML_ERROR_UNCLOSED_TOKEN:
      // An unfinished comment or CDATA opening gives 7; any other token cut off by the end of the
      // text, such as "<config", gives 8.
      return strncmp(p, "<!--", 4) == 0 || strncmp(p, "<![CDATA[", 9) == 0 ? UnmatchedClearTagEnd
                                                                           : UnexpectedToken;
    case XML_ERROR_TAG_MISMATCH:
      // expat points at the name of the mismatched end tag; stepping back two bytes reports its
      // "</".
      if (errorOffset >= 2 && strncmp(p - 2, "</", 2) == 0)
        errorOffset -= 2;
      return UnmatchedEndTag;
    case XML_ERROR_INVALID_TOKEN:
      // expat points at the offending character, so the bytes before it tell the cases apart:
      // "</>" lacks an end tag name and "<>" a start tag name.
      if (errorOffset >= 2 && strncmp(p - 2, "</", 2) == 0 && !isNameStart(*p))
        return MissingEndTagName;
      if (errorOffset >= 1 && p[-1] == '<' && !isNameStart(*p) && *p != '/' && *p != '!' &&
          *p != '?')
        return MissingStartTagName;
      return UnexpectedToken;
    default:
      return UnexpectedToken;
    }
  }

  // Gives every element its array of children, without recursion.
  void linkChildren() {
    // Follows the document-order chain instead of descending, so nesting depth costs no stack.
    // childCount, kept by start, gives the exact array size.
    for (Element* e = firstInDocument; e; e = e->nextInDocument) {
      if (!e->childCount)
        continue;
      auto** children = static_cast<const Element**>(
          document->allocate(sizeof(Element*) * static_cast<size_t>(e->childCount)));
      int i = 0;
      for (Element* c = e->firstChild; c; c = c->nextSibling)
        children[i++] = c;
      e->children = children;
    }
  }

  XML_Parser parser;
  const char* text;
  Document* document;
  // The innermost open element; null before the top-level element starts and after it ends.
  Element* current = nullptr;
  Element* firstInDocument = nullptr;
  Element* lastInDocument = nullptr;
  // Once set, the callbacks leave the tree alone and fail returns this code.
  int ownError = NoError;
  // Raw CDATA text may hold "&#" that is no reference.
  bool inCdata = false;
};

// Line and column (from 1) of a byte offset; a UTF-8 sequence counts as one column.
void positionOf(const char* text, long offset, ParseResult* result) {
  int line = 1;
  int column = 1;
  for (const char* p = text; p < text + offset; ++p) {
    if (*p == '\n') {
      ++line;
      // Bytes of the form 10xxxxxx continue a sequence and are skipped: 13 bytes before the
      // offset, one of them a continuation, give column 13.
      column = 1;
    } else if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
      ++column;
    }
  }
  result->line = line;
  result->column = column;
}

} // namespace

Node::Node(std::shared_ptr<const Document> document_, const Element* element_)
    : document(std::move(document_)), element(element_) {}

Node Node::parse(const char* text, const char* firstTag, ParseResult* result) {
  ParseResult ignored;
  if (!result)
    result = &ignored;
  *result = ParseResult();
  // Null text is answered before any parsing, so line and column stay 0; empty text goes through
  // expat and gets a position.
  if (!text) {
    result->error = NoElements;
    return Node();
  }
  auto document = std::make_shared<Document>();
  Builder builder(text, document.get());
  if (int error = builder.run()) {
    result->error = error;
    positionOf(text, builder.errorOffset, result);
    return Node();
  }
  Node top(document, document->root);
  // The top-level element is preferred; otherwise only its direct children are searched, not
  // deeper levels.
  if (!firstTag || !*firstTag || strcasecmp(top.name(), firstTag) == 0)
    return top;
  Node child = top.childNamed(firstTag, nullptr);
  // The text itself was well-formed, so there is no position to report, and line and column stay
  // 0.
  if (child.isEmpty())
    result->error = FirstTagNotFound;
  return child;
}

Node Node::childAt(int index) const {
  if (!element || index < 0 || index >= element->childCount)
    return Node();
  return Node(document, element->children[index]);
}

Node Node::childNamed(const char* name, int* iterator) const {
  if (!element || !name)
    return Node();
  // A negative position counts as 0. When nothing matches, the iterator is left unchanged.
  for (int i = iterator && *iterator > 0 ? *iterator : 0; i < element->childCount; ++i) {
    if (strcasecmp(element->children[i]->name, name) == 0) {
      if (iterator)
        *iterator = i + 1;
      return Node(document, element->children[i]);
    }
  }
  return Node();
}

int Node::countChildren(const char* name) const {
  int count = 0;
  for (int i = 0; element && name && i < element->childCount; ++i)
    count += strcasecmp(element->children[i]->name, name) == 0;
  return count;
}

const char* Node::name() const {
  return element ? element->name : nullptr;
}

const char* Node::attribute(const char* name) const {
  // XML forbids repeating the exact same name in a tag, but names differing only in case can both
  // occur; the first in document order is returned.
  for (int i = 0; element && name && i < element->attributeCount; ++i) {
    if (strcasecmp(element->attributes[i].name, name) == 0)
      return element->attributes[i].value;
  }
  return nullptr;
}

const char* errorText(int code) {
  // Numbers without a text of their own, such as 3 and 10, fall through to "Unknown".
  switch (code) {
  case 0:
    return "No error";
  case 1:
    return "Warning: Unmatched end tag";
  case 2:
    return "Warning: No XML tag found";
  case MissingStartTagName:
    return "Error: Missing start tag name";
  case MissingEndTagName:
    return "Error: Missing end tag name";
  case UnmatchedEndTag:
    return "Error: Unmatched end tag";
  case UnmatchedClearTagEnd:
    return "Error: Unmatched clear tag end";
  case UnexpectedToken:
    return "Error: Unexpected token found";
  case NoElements:
    return "Error: No elements found";
  case FirstTagNotFound:
    return "Error: First Tag not found";
  case UnknownEntity:
    return "Error: Unknown character entity";
  case CharAbove255:
    return "Error: Character code above 255 is forbidden in MultiByte char mode.";
  default:
    return "Unknown";
  }
}

} // namespace xml
