// A small non-validating DOM parser for XML 1.0 text: elements with their attributes, reached
// through reference-counted handles.
#pragma once

#include <memory>

namespace xml {

// error 0 is success; line and column (from 1) say where parsing stopped otherwise. Errors 1 and
// 2 are warnings that come with the document; above 2 there is no document.
struct ParseResult {
  int error = 0;
  int line = 0;
  int column = 0;
};

class Document;
struct Element;

// A handle to one element; copies share the document, which goes with its last handle. An empty
// handle answers every query with an empty or null result. Names compare ignoring case.
class Node {
public:
  Node() = default;

  // Parses the whole text and returns the top-level element when its name is firstTag (or
  // firstTag is null or empty), else its first child element of that name; none is error 11.
  // External entities are never loaded and entity declarations are refused.
  static Node parse(const char* text, const char* firstTag, ParseResult* result);

  // The index-th child element; empty outside 0 to count less 1.
  Node childAt(int index) const;
  // The first child element named name at or after *iterator, which is set just past it; a null
  // iterator searches from the first child.
  Node childNamed(const char* name, int* iterator) const;
  int countChildren(const char* name) const;
  // Valid while a handle to the document exists.
  const char* name() const;
  // The decoded value of the first attribute of that name; null when there is none.
  const char* attribute(const char* name) const;
  bool isEmpty() const { return !element; }

private:
  Node(std::shared_ptr<const Document> document, const Element* element);

  std::shared_ptr<const Document> document;
  const Element* element = nullptr;
};

// The text of an error code; "Unknown" for a code without one.
const char* errorText(int code);

} // namespace xml
