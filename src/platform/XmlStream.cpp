#include "platform/XmlStream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <libxml/SAX2.h>
#include <vector>

namespace {

// The parser takes the document in pieces of this size, so that the bounds are looked at while it
// reads: a piece holds too few attributes to cost much.
constexpr int ReadPiece = 4096;

// What an element below the root keeps of its children.
enum class TKeep {
    Fields,     // a child of the root: the first element of each field name
    FirstNodes, // such a field: its first two nodes, white space between elements not counted
    Nothing,
};

struct TOpenElement {
    TOpenElement(xmlNode* element, TKeep keep) : Element(element), Keep(keep) {}

    xmlNode* Element;
    TKeep Keep;
    xmlNode* Settled = nullptr;         // the last of its children known to stay
    int Nodes = 0;                      // FirstNodes: the nodes that stay
    std::vector<const xmlNode*> Fields; // Fields: the child elements that stay
};

struct TStreamState {
    TStreamState(xmlParserCtxt* parser, const TXmlFieldNames& fields, const TXmlChildVisitor& visit,
                 const char* data, int size)
        : Parser(parser), FieldNames(&fields), Visit(&visit), Builder(*parser->sax), Data(data), Size(size) {}

    xmlParserCtxt* Parser;
    const TXmlFieldNames* FieldNames;
    const TXmlChildVisitor* Visit;
    std::vector<TOpenElement> Open; // the open elements below the root, outermost first
    xmlSAXHandler Builder;          // the tree builder's handlers, which the hooks below call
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
    // an attribute), so this is past the bound whatever the growth was. The dictionary takes no name
    // once its storage is past its limit, and a parser that then meets a new name may stop without
    // an error (an entity's text, the DTD): a document that needs that much is refused.
    if (parser.maxatts > 10 * 2 * (XmlMaxAttributes + 2) || parser.nsNr > 2 * XmlMaxNamespaces ||
        xmlDictGetUsage(parser.dict) > XmlMaxNameBytes || parser.errNo == XML_ERR_NO_MEMORY)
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

bool Stays(TOpenElement& open, const xmlNode* child) {
    switch (open.Keep) {
    case TKeep::Fields:
        return std::find(open.Fields.begin(), open.Fields.end(), child) != open.Fields.end();
    case TKeep::FirstNodes:
        if (open.Nodes >= 2)
            return false;
        open.Nodes += !IsBlankText(child);
        return true;
    case TKeep::Nothing:
        break;
    }
    return false;
}

// Frees the complete children that the element does not keep. The last child of an open element
// stays: the tree builder appends text to it in place, and would append to an earlier text node
// that became the last one.
void Prune(TOpenElement& open, bool closed) {
    xmlNode* child = open.Settled ? open.Settled->next : open.Element->children;
    while (child && (closed || child != open.Element->last)) {
        xmlNode* const next = child->next;
        if (Stays(open, child)) {
            open.Settled = child;
        } else {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        }
        child = next;
    }
}

// The record of the element open at that depth of the parser's node stack (1: a child of the root).
TOpenElement* OpenAt(TStreamState& state, int depth) {
    const xmlParserCtxt& parser = *state.Parser;
    if (depth < 1 || depth >= parser.nodeNr || static_cast<size_t>(depth) > state.Open.size())
        return nullptr;
    TOpenElement& open = state.Open[static_cast<size_t>(depth - 1)];
    return open.Element == parser.nodeTab[depth] ? &open : nullptr;
}

bool IsFieldName(const TStreamState& state, const xmlChar* name) {
    const auto* text = reinterpret_cast<const char*>(name);
    for (const std::string& field : *state.FieldNames)
        if (field == text)
            return true;
    return false;
}

// What the element that just started at that depth keeps; a field is noted in its item.
TKeep KeepOf(TStreamState& state, xmlNode* element, int depth) {
    if (depth == 1)
        return TKeep::Fields;
    TOpenElement* const item = depth == 2 ? OpenAt(state, 1) : nullptr;
    if (!item || !IsFieldName(state, element->name))
        return TKeep::Nothing;
    for (const xmlNode* field : item->Fields)
        if (xmlStrEqual(field->name, element->name))
            return TKeep::Nothing;
    item->Fields.push_back(element);
    return TKeep::FirstNodes;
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

// After the tree builder added a node other than an element: the complete children that the element
// it went into does not keep go, the root's to the visitor first, and so does a comment or processing
// instruction outside the root.
void Settle(void* context) {
    TStreamState* state = StateOf(context);
    if (!IsOwnParser(context, state))
        return;
    xmlParserCtxt* parser = state->Parser;
    if (parser->nodeNr == 1) {
        SettleChildren(*state, parser->nodeTab[0], true);
        return;
    }
    if (parser->nodeNr > 1) {
        if (TOpenElement* open = OpenAt(*state, parser->nodeNr - 1))
            Prune(*open, false);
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
    auto* parser = static_cast<xmlParserCtxt*>(context);
    TStreamState* state = StateOf(context);
    if (state && (attributes > XmlMaxAttributes || parser->nsNr > 2 * XmlMaxNamespaces))
        state->Refused = true;
    const bool own = IsOwnParser(context, state);
    const int depth = parser->nodeNr;
    // Below the children of the root no attribute is read: none is built.
    if (own && depth > 1)
        attributes = defaulted = 0;
    (state ? state->Builder.startElementNs : xmlSAX2StartElementNs)(
        context, localName, prefix, uri, namespaces, namespaceList, attributes, defaulted, attributeList);
    if (!own || depth < 1 || parser->nodeNr != depth + 1)
        return;
    if (TOpenElement* parent = OpenAt(*state, depth - 1))
        Prune(*parent, false);
    if (state->Open.size() > static_cast<size_t>(depth - 1))
        state->Open.erase(state->Open.begin() + (depth - 1), state->Open.end());
    xmlNode* const element = parser->node;
    const TKeep keep = KeepOf(*state, element, depth);
    state->Open.emplace_back(element, keep);
}

void EndElement(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri) {
    auto* parser = static_cast<xmlParserCtxt*>(context);
    TStreamState* state = StateOf(context);
    const bool own = IsOwnParser(context, state);
    xmlNode* const root = own && parser->nodeNr >= 1 && parser->nodeNr <= 2 ? parser->nodeTab[0] : nullptr;
    TOpenElement* const ended = own ? OpenAt(*state, parser->nodeNr - 1) : nullptr;
    (state ? state->Builder.endElementNs : xmlSAX2EndElementNs)(context, localName, prefix, uri);
    if (ended) {
        Prune(*ended, true);
        state->Open.erase(state->Open.begin() + (ended - state->Open.data()), state->Open.end());
    }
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
                               const TXmlFieldNames& fields, const TXmlChildVisitor& visit) {
    TStreamState state(parser, fields, visit, data, size);
    const size_t oldNameLimit = xmlDictSetLimit(parser->dict, XmlMaxNameBytes);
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
    xmlDictSetLimit(parser->dict, oldNameLimit);
    result.WellFormed = result.Doc && parser->wellFormed && !state.Refused;
    result.Stopped = state.Stopped;
    if (state.Failure)
        std::rethrow_exception(state.Failure);
    return result;
}
