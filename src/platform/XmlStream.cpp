#include "platform/XmlStream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <libxml/SAX2.h>

namespace {

// The parser takes the document in pieces of this size, so that the bounds are looked at while it
// reads: a piece holds too few attributes to cost much.
constexpr int ReadPiece = 4096;

struct TStreamState {
    TStreamState(xmlParserCtxt* parser, const TXmlChildVisitor& visit, const char* data, int size)
        : Parser(parser), Visit(&visit), Builder(*parser->sax), Data(data), Size(size) {}

    xmlParserCtxt* Parser;
    const TXmlChildVisitor* Visit;
    xmlSAXHandler Builder; // the tree builder's handlers, which the hooks below call
    const char* Data;
    int Size;
    int Given = 0; // bytes handed to the parser
    int Defaults = 0;
    bool Stopped = false;
    bool Refused = false; // beyond the bounds
    std::exception_ptr Failure;
};

TStreamState* StateOf(void* context) {
    return static_cast<TStreamState*>(static_cast<xmlParserCtxt*>(context)->_private);
}

// The content of an entity is parsed by a parser of its own, under a root of its own: not ours.
bool IsOwnParser(void* context, const TStreamState* state) {
    return state && static_cast<xmlParserCtxt*>(context) == state->Parser;
}

void CheckBounds(TStreamState& state) {
    const xmlParserCtxt& parser = *state.Parser;
    // The attribute array grows to about twice what the largest element needed so far (five entries
    // an attribute), so this is past the bound whatever the growth was.
    if (parser.maxatts > 10 * 2 * (XmlMaxAttributes + 2) || parser.nsNr > 2 * XmlMaxNamespaces)
        state.Refused = true;
}

// Stops the document at the next piece once the reading is over: nothing more is given after a stop,
// a refusal or the first error.
int ReadPieceOf(void* context, char* buffer, int length) {
    auto& state = *static_cast<TStreamState*>(context);
    CheckBounds(state);
    if (state.Stopped || state.Refused || !state.Parser->wellFormed)
        return -1;
    const int size = std::min({length, ReadPiece, state.Size - state.Given});
    if (size <= 0)
        return 0;
    memcpy(buffer, state.Data + state.Given, static_cast<size_t>(size));
    state.Given += size;
    return size;
}

bool MayGrow(const xmlNode* node) {
    return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

// Hands the root's complete children to the visitor and frees them; a text that is the last child
// may still grow and stays, unless the root has ended.
void SettleChildren(TStreamState& state, xmlNode* root, bool rootOpen) {
    while (xmlNode* child = root->children) {
        if (rootOpen && child == root->last && MayGrow(child))
            return;
        if (!state.Stopped && !state.Refused) {
            try {
                state.Stopped = !(*state.Visit)(child);
            } catch (...) {
                state.Failure = std::current_exception();
                state.Stopped = true;
            }
        }
        xmlUnlinkNode(child);
        xmlFreeNode(child);
    }
}

// After the tree builder added a node outside the root's child elements: the root's complete
// children go, and so does a comment or processing instruction outside the root.
void Settle(void* context) {
    TStreamState* state = StateOf(context);
    if (!IsOwnParser(context, state))
        return;
    xmlParserCtxt* parser = state->Parser;
    if (parser->nodeNr == 1) {
        SettleChildren(*state, parser->nodeTab[0], true);
        return;
    }
    if (parser->nodeNr != 0 || !parser->myDoc)
        return;
    xmlNode* container = reinterpret_cast<xmlNode*>(parser->myDoc);
    if (parser->inSubset == 1)
        container = reinterpret_cast<xmlNode*>(parser->myDoc->intSubset);
    else if (parser->inSubset == 2)
        container = reinterpret_cast<xmlNode*>(parser->myDoc->extSubset);
    xmlNode* const last = container ? container->last : nullptr;
    if (last && (last->type == XML_COMMENT_NODE || last->type == XML_PI_NODE)) {
        xmlUnlinkNode(last);
        xmlFreeNode(last);
    }
}

void StartElement(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri,
                  int namespaces, const xmlChar** namespaceList, int attributes, int defaulted,
                  const xmlChar** attributeList) {
    TStreamState* state = StateOf(context);
    if (state &&
        (attributes > XmlMaxAttributes || static_cast<xmlParserCtxt*>(context)->nsNr > 2 * XmlMaxNamespaces))
        state->Refused = true;
    (state ? state->Builder.startElementNs : xmlSAX2StartElementNs)(
        context, localName, prefix, uri, namespaces, namespaceList, attributes, defaulted, attributeList);
}

void EndElement(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri) {
    auto* parser = static_cast<xmlParserCtxt*>(context);
    TStreamState* state = StateOf(context);
    xmlNode* const root = IsOwnParser(context, state) && parser->nodeNr >= 1 && parser->nodeNr <= 2
                              ? parser->nodeTab[0]
                              : nullptr;
    (state ? state->Builder.endElementNs : xmlSAX2EndElementNs)(context, localName, prefix, uri);
    if (root)
        SettleChildren(*state, root, false);
}

// Calls the tree builder's handler, then lets go of what it added that is complete.
template <auto Handler, auto Fallback, typename... TArgs> void BuildThenSettle(void* context, TArgs... args) {
    TStreamState* state = StateOf(context);
    (state ? state->Builder.*Handler : Fallback)(context, args...);
    Settle(context);
}

const auto Characters = BuildThenSettle<&xmlSAXHandler::characters, xmlSAX2Characters, const xmlChar*, int>;

// Each default is added to every element of its name before the element's attributes are compared.
void AttributeDecl(void* context, const xmlChar* element, const xmlChar* name, int type, int def,
                   const xmlChar* defaultValue, xmlEnumeration* values) {
    TStreamState* state = StateOf(context);
    if (state && defaultValue && def != XML_ATTRIBUTE_IMPLIED && def != XML_ATTRIBUTE_REQUIRED &&
        ++state->Defaults > XmlMaxDefaultedAttributes)
        state->Refused = true;
    (state ? state->Builder.attributeDecl : xmlSAX2AttributeDecl)(context, element, name, type, def,
                                                                  defaultValue, values);
}

// The text of an internal entity is parsed when it is first referred to, by a parser that does not
// read through ReadPieceOf: every attribute there has its "=" in that text.
void EntityDecl(void* context, const xmlChar* name, int type, const xmlChar* publicId,
                const xmlChar* systemId, xmlChar* content) {
    TStreamState* state = StateOf(context);
    xmlChar nothing[] = "";
    if (state && type == XML_INTERNAL_GENERAL_ENTITY && content) {
        const auto* text = reinterpret_cast<const char*>(content);
        if (std::count(text, text + strlen(text), '=') > XmlMaxAttributes) {
            state->Refused = true;
            content = nothing;
        }
    }
    (state ? state->Builder.entityDecl : xmlSAX2EntityDecl)(context, name, type, publicId, systemId, content);
}

} // namespace

TXmlStreamResult ReadXmlStream(xmlParserCtxt* parser, const char* data, int size, int options,
                               const TXmlChildVisitor& visit) {
    TStreamState state(parser, visit, data, size);
    void* const oldPrivate = parser->_private;
    parser->_private = &state;
    xmlSAXHandler& sax = *parser->sax;
    sax.startElementNs = StartElement;
    sax.endElementNs = EndElement;
    if (sax.ignorableWhitespace == sax.characters)
        sax.ignorableWhitespace = Characters;
    sax.characters = Characters;
    sax.cdataBlock = BuildThenSettle<&xmlSAXHandler::cdataBlock, xmlSAX2CDataBlock, const xmlChar*, int>;
    sax.comment = BuildThenSettle<&xmlSAXHandler::comment, xmlSAX2Comment, const xmlChar*>;
    sax.processingInstruction = BuildThenSettle<&xmlSAXHandler::processingInstruction,
                                                xmlSAX2ProcessingInstruction, const xmlChar*, const xmlChar*>;
    sax.reference = BuildThenSettle<&xmlSAXHandler::reference, xmlSAX2Reference, const xmlChar*>;
    sax.attributeDecl = AttributeDecl;
    sax.entityDecl = EntityDecl;
    TXmlStreamResult result;
    result.Doc.reset(xmlCtxtReadIO(parser, ReadPieceOf, nullptr, &state, nullptr, nullptr, options));
    CheckBounds(state);
    *parser->sax = state.Builder;
    parser->_private = oldPrivate;
    result.WellFormed = result.Doc && parser->wellFormed && !state.Refused;
    result.Stopped = state.Stopped;
    if (state.Failure)
        std::rethrow_exception(state.Failure);
    return result;
}
