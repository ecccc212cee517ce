#pragma once
// Owning handles for libxml2 documents and parsers, and the node view the agent's readers share:
// white space between elements is no node, every other child is.

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <memory>
#include <vector>

struct TXmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct TXmlParserFree {
    void operator()(xmlParserCtxt* parser) const { xmlFreeParserCtxt(parser); }
};
using TXmlDocument = std::unique_ptr<xmlDoc, TXmlDocFree>;
using TXmlParser = std::unique_ptr<xmlParserCtxt, TXmlParserFree>;

// A text node of nothing but blanks, tabs and line breaks.
inline bool IsBlankText(const xmlNode* node) {
    if (node->type != XML_TEXT_NODE)
        return false;
    for (const xmlChar* c = node->content; c && *c; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n')
            return false;
    return true;
}

// The child nodes as the document sees them: every node except white space between elements.
inline std::vector<xmlNode*> ChildNodes(xmlNode* parent) {
    std::vector<xmlNode*> nodes;
    for (xmlNode* child = parent->children; child; child = child->next)
        if (!IsBlankText(child))
            nodes.push_back(child);
    return nodes;
}
