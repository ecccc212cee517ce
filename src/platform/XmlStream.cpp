#include "platform/XmlStream.h"

#include <exception>
#include <libxml/SAX2.h>

namespace {

struct TStreamState {
    xmlParserCtxt* Parser;
    const TXmlChildVisitor* Visit;
    endElementNsSAX2Func End; // the tree builder's
    bool Stopped = false;
    std::exception_ptr Failure;
};

// Hands every child of the root to the visitor and frees it; all of them are complete by now.
void SettleChildren(TStreamState& state, xmlNode* root) {
    while (xmlNode* child = root->children) {
        if (!state.Stopped) {
            try {
                state.Stopped = !(*state.Visit)(child);
            } catch (...) {
                state.Failure = std::current_exception();
                state.Stopped = true;
            }
            if (state.Stopped)
                xmlStopParser(state.Parser);
        }
        xmlUnlinkNode(child);
        xmlFreeNode(child);
    }
}

void EndElement(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri) {
    auto* parser = static_cast<xmlParserCtxt*>(context);
    auto* state = static_cast<TStreamState*>(parser->_private);
    // The content of an entity is parsed by a parser of its own, under a root of its own: not ours.
    xmlNode* const root = state && parser == state->Parser && parser->nodeNr >= 1 && parser->nodeNr <= 2
                              ? parser->nodeTab[0]
                              : nullptr;
    (state ? state->End : xmlSAX2EndElementNs)(context, localName, prefix, uri);
    if (root)
        SettleChildren(*state, root);
}

} // namespace

TXmlStreamResult ReadXmlStream(xmlParserCtxt* parser, const char* data, int size, int options,
                               const TXmlChildVisitor& visit) {
    TStreamState state{parser, &visit, parser->sax->endElementNs, false, nullptr};
    void* const oldPrivate = parser->_private;
    parser->_private = &state;
    parser->sax->endElementNs = EndElement;
    TXmlStreamResult result;
    result.Doc.reset(xmlCtxtReadMemory(parser, data, size, nullptr, nullptr, options));
    parser->sax->endElementNs = state.End;
    parser->_private = oldPrivate;
    result.WellFormed = result.Doc && parser->wellFormed;
    result.Stopped = state.Stopped;
    if (state.Failure)
        std::rethrow_exception(state.Failure);
    return result;
}
