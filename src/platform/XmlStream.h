#pragma once
// A document read with libxml2's own tree builder, but whose root element keeps each child only until
// that child is complete: a document of many small children costs one child's nodes, not the whole
// tree, whatever kind of node the children are. Comments and processing instructions outside the root
// are never kept. Within a child of the root the stream keeps only what the visitor is told it may
// read (TXmlFieldNames), so that one large child costs no more than many small ones.
//
// The reading is bounded so that its time grows with the size of the document: an element with more
// than XmlMaxAttributes attributes, more than XmlMaxNamespaces namespace declarations in scope, more
// than XmlMaxDefaultedAttributes attribute defaults declared in the DTD, an internal entity whose
// text could hold such an element, or more distinct names than the parser's dictionary keeps in
// XmlMaxNameBytes refuses the document (libxml2 compares every attribute of an element with every
// other one, applies each declared default to every element of its name, and looks each name up in
// a dictionary that slows down with its size; short and blank texts go there too). The parser is
// expected to read one document, or the same one again: the dictionary lives as long as it does.

#include <cstddef>
#include <functional>
#include <libxml/parser.h>
#include <string>
#include <vector>

#include "platform/XmlNodes.h"

constexpr int XmlMaxAttributes = 256;
constexpr int XmlMaxNamespaces = 64;
constexpr int XmlMaxDefaultedAttributes = 8;
constexpr size_t XmlMaxNameBytes = 100000;

// The local names of the fields of a child element of the root. The visitor reads nothing else of the
// child than its name, its attributes and, among its own children, the first element of each of
// these names (a field, whatever its prefix); of a field only whether it holds exactly one node,
// white space between elements not counted, and that node's type and, of a text or CDATA, content.
// So the stream frees all else as soon as it is complete: the child's other children, every later
// field of a name, a field's attributes and its nodes after the second, and the attributes and
// descendants of a field's child elements (which still count as nodes).
using TXmlFieldNames = std::vector<std::string>;

// Given each child node of the root element in document order, once it is complete, before it is
// freed; false stops the reading.
using TXmlChildVisitor = std::function<bool(xmlNode* child)>;

struct TXmlStreamResult {
    TXmlDocument Doc; // the document with its root element and its attributes, the root's children gone
    bool WellFormed = false; // the whole document parsed without an error and within the bounds
    bool Stopped = false;    // the visitor ended the reading
};

// Parses data of size bytes with the parser and the options, as xmlCtxtReadMemory would, keeping of
// each child element of the root only its fields of those names. An exception of the visitor stops
// the reading and is raised again after the parser has finished.
TXmlStreamResult ReadXmlStream(xmlParserCtxt* parser, const char* data, int size, int options,
                               const TXmlFieldNames& fields, const TXmlChildVisitor& visit);
