#pragma once
// A document read with libxml2's own tree builder, but whose root element keeps each child only until
// that child has ended: a document of many small children costs one child's nodes, not the whole tree.

#include <functional>
#include <libxml/parser.h>

#include "platform/XmlNodes.h"

// Given each child node of the root element in document order, once it is complete, before it is
// freed; false stops the reading.
using TXmlChildVisitor = std::function<bool(xmlNode* child)>;

struct TXmlStreamResult {
    TXmlDocument Doc; // the document with its root element and its attributes, the root's children gone
    bool WellFormed = false; // the whole document parsed without an error
    bool Stopped = false;    // the visitor ended the reading
};

// Parses data of size bytes with the parser and the options (xmlCtxtReadMemory). An exception of the
// visitor stops the reading and is raised again after the parser has finished.
TXmlStreamResult ReadXmlStream(xmlParserCtxt* parser, const char* data, int size, int options,
                               const TXmlChildVisitor& visit);
