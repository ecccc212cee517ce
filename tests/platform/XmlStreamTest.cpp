#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <map>
#include <string>

#include "platform/XmlStream.h"

namespace {

// The nodes libxml2 holds at once on this thread while a document is read, counted through its
// node registration hooks: the document, the root, its attributes and what the stream keeps.
struct TNodeCount {
    static inline thread_local long Alive = 0;
    static inline thread_local long Peak = 0;
    static void Registered(xmlNode*) { Peak = std::max(Peak, ++Alive); }
    static void Deregistered(xmlNode*) { --Alive; }

    TNodeCount() {
        Alive = Peak = 0;
        FOldRegister = xmlRegisterNodeDefault(Registered);
        FOldDeregister = xmlDeregisterNodeDefault(Deregistered);
    }
    ~TNodeCount() {
        xmlRegisterNodeDefault(FOldRegister);
        xmlDeregisterNodeDefault(FOldDeregister);
    }
    xmlRegisterNodeFunc FOldRegister;
    xmlDeregisterNodeFunc FOldDeregister;
};

constexpr int Options = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct TRead {
    bool WellFormed = false;
    long Peak = 0;
    std::map<int, int> Visited; // node type -> children of that type handed to the visitor
};

TRead Read(const std::string& xml, const TXmlFieldNames& fields = {}) {
    TRead read;
    const TXmlParser parser(xmlNewParserCtxt());
    {
        TNodeCount count;
        TXmlStreamResult result = ReadXmlStream(parser.get(), xml.data(), static_cast<int>(xml.size()),
                                                Options, fields, [&](xmlNode* child) {
                                                    ++read.Visited[child->type];
                                                    return true;
                                                });
        read.WellFormed = result.WellFormed;
        read.Peak = TNodeCount::Peak;
    }
    return read;
}

std::string Repeated(const std::string& part, int times) {
    std::string text;
    text.reserve(part.size() * times);
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

} // namespace

// Every kind of child of the root is handed over and let go once complete, in both the root and
// around it, and within one child all that the visitor does not read goes once complete, so the
// nodes alive at once stay few however many children there are.
TEST(XmlStreamTest, TheRootKeepsNoCompleteChildOfAnyKind) {
    constexpr int Many = 20000;
    const std::string entity = "<!DOCTYPE status [<!ENTITY e \"x\">]>";
    const TXmlFieldNames fields{"hid", "text"};
    const std::map<int, int> oneChild{{XML_ELEMENT_NODE, 1}};
    const auto inItem = [](const std::string& inside) {
        return "<status><doc><hid>1</hid>" + inside + "</doc></status>";
    };
    const auto inText = [&](const std::string& inside) { return inItem("<text>" + inside + "</text>"); };
    std::string names; // as many as the parser's dictionary of names takes
    for (int i = 0; i < Many / 4; ++i)
        names += "<e" + std::to_string(i) + "/>";
    const struct {
        const char* Name;
        std::string Xml;
        std::map<int, int> Visited;
        // The document, the root and its attributes, and in a child of the root the child, its
        // fields and their first two nodes, and the nodes that are being added.
        long MostAlive = 8;
    } cases[] = {
        {"elements", "<status>" + Repeated("<a/>", Many) + "</status>", {{XML_ELEMENT_NODE, Many}}},
        {"comments", "<status>" + Repeated("<!---->", Many) + "</status>", {{XML_COMMENT_NODE, Many}}},
        {"processing instructions",
         "<status>" + Repeated("<?a?>", Many) + "</status>",
         {{XML_PI_NODE, Many}}},
        {"text between comments",
         "<status>" + Repeated("t<!---->", Many) + "t</status>",
         {{XML_TEXT_NODE, Many + 1}, {XML_COMMENT_NODE, Many}}},
        {"CDATA between processing instructions",
         "<status>" + Repeated("<![CDATA[c]]><?a?>", Many) + "</status>",
         {{XML_CDATA_SECTION_NODE, Many}, {XML_PI_NODE, Many}}},
        {"entity references",
         entity + "<status>" + Repeated("&e;", Many) + "</status>",
         {{XML_ENTITY_REF_NODE, Many}}},
        {"comments and instructions around the root",
         Repeated("<!----><?a?>", Many) + "<status a=\"1\"><a/></status>" + Repeated("<!----><?a?>", Many),
         {{XML_ELEMENT_NODE, 1}}},
        {"comments in the DTD", "<!DOCTYPE status [" + Repeated("<!---->", Many) + "]><status/>", {}},
        {"comments in a child", inItem(Repeated("<!---->", Many)), oneChild, 12},
        {"processing instructions in a child", inItem(Repeated("<?a?>", Many)), oneChild, 12},
        {"elements in a child", inItem(Repeated("<a/>", Many)), oneChild, 12},
        {"elements of names of their own in a child", inItem(names), oneChild, 12},
        {"text between comments in a child", inItem(Repeated("t<!---->", Many)), oneChild, 12},
        {"entity references in a child", entity + inItem(Repeated("&e;", Many)), oneChild, 12},
        {"one field many times", inItem(Repeated("<text>t</text>", Many)), oneChild, 12},
        {"a field of many comments", inText(Repeated("<!---->", Many)), oneChild, 12},
        {"a field of many elements", inText(Repeated("<a/>", Many)), oneChild, 12},
        {"a field of text between comments", inText(Repeated("t<!---->", Many)), oneChild, 12},
        {"a field of entity references", entity + inText(Repeated("&e;", Many)), oneChild, 12},
        {"an element of many nodes in a field", inText("<a>" + Repeated("t<!----><b/>", Many) + "</a>"),
         oneChild, 12},
        {"elements in an element of a field", inText("<a>" + Repeated("<b><c/></b>", Many) + "</a>"),
         oneChild, 12},
        {"entity references in an attribute of a field",
         entity + inItem("<text a=\"" + Repeated("&e;", Many) + "\">t</text>"), oneChild, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TRead read = Read(c.Xml, fields);
        EXPECT_TRUE(read.WellFormed);
        EXPECT_EQ(read.Visited, c.Visited);
        EXPECT_LE(read.Peak, c.MostAlive) << "nodes alive at once";
    }
}

// libxml2 looks every name up in a dictionary whose lookups slow down as it grows: a document of
// names of its own is refused once the dictionary's storage passes its bound, also where the parser
// meets them in one go (an entity's text) or would stop at the bound without an error (the DTD).
TEST(XmlStreamTest, ADocumentOfTooManyNamesIsRefused) {
    std::string names;
    for (int i = 0; i < 200000; ++i)
        names += "<e" + std::to_string(i) + "/>";
    std::string declarations;
    for (int i = 0; i < 200000; ++i)
        declarations += "<!ENTITY e" + std::to_string(i) + " \"\">";
    const struct {
        const char* Name;
        std::string Xml;
    } cases[] = {
        {"in the root", "<status>" + names + "</status>"},
        {"in a child", "<status><doc>" + names + "</doc></status>"},
        {"in an entity", "<!DOCTYPE status [<!ENTITY e \"" + names + "\">]><status><doc>&e;</doc></status>"},
        {"in the DTD", "<!DOCTYPE status [" + declarations + "]><status/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TXmlParser parser(xmlNewParserCtxt());
        const TXmlStreamResult result =
            ReadXmlStream(parser.get(), c.Xml.data(), static_cast<int>(c.Xml.size()), Options, {},
                          [](xmlNode*) { return true; });
        EXPECT_FALSE(result.WellFormed);
        EXPECT_LE(xmlDictGetUsage(parser->dict), 4 * XmlMaxNameBytes) << "names taken after the bound";
    }
}

// A child's shape as the visitor sees it: name(children), text 'content', CDATA [content],
// comment #, processing instruction ?, entity reference &name; attributes of an element @name.
std::string Shape(const xmlNode* node) {
    const auto text = [](const xmlChar* value) { return std::string(reinterpret_cast<const char*>(value)); };
    switch (node->type) {
    case XML_ELEMENT_NODE: {
        std::string shape = text(node->name);
        for (const xmlAttr* attribute = node->properties; attribute; attribute = attribute->next)
            shape += '@' + text(attribute->name);
        if (!node->children)
            return shape;
        shape += '(';
        for (const xmlNode* child = node->children; child; child = child->next)
            shape += (child == node->children ? "" : " ") + Shape(child);
        return shape + ')';
    }
    case XML_TEXT_NODE:
        return '\'' + text(node->content) + '\'';
    case XML_CDATA_SECTION_NODE:
        return '[' + text(node->content) + ']';
    case XML_COMMENT_NODE:
        return "#";
    case XML_PI_NODE:
        return "?";
    case XML_ENTITY_REF_NODE:
        return '&' + text(node->name);
    default:
        return "<" + std::to_string(node->type) + ">";
    }
}

// Of a child of the root there stay its attributes and the first element of each field name, and of
// that field its first two nodes (white space between elements not counted) without attributes or
// descendants: all that tells whether it holds exactly one text, and which.
TEST(XmlStreamTest, AChildKeepsOnlyItsFirstFieldsAndTheirFirstTwoNodes) {
    const TXmlFieldNames fields{"hid", "text", "link"};
    const std::string entity = "<!DOCTYPE status [<!ENTITY e \"x\">]>";
    const struct {
        const char* Name;
        std::string Xml;
        std::string Shape;
    } cases[] = {
        {"other children go",
         "<status><doc a=\"1\" b=\"2\">t<!--c--><?p?><x><hid>9</hid></x><hid>1</hid>u<y/></doc></status>",
         "doc@a@b(hid('1'))"},
        {"the first of each name stays",
         "<status><doc><text>1</text><n:hid xmlns:n=\"urn:n\">2</n:hid><text>3</text><hid>4</hid></doc>"
         "</status>",
         "doc(text('1') hid('2'))"},
        {"a field's first two nodes stay, without their content or attributes",
         "<status><doc><text a=\"1\"><b c=\"2\">x<i/></b><!--c-->t<d/></text><link>l<?p?></link></doc>"
         "</status>",
         "doc(text(b #) link('l' ?))"},
        {"white space between elements is no node",
         "<status><doc><text xml:space=\"preserve\"> <![CDATA[a]]> <![CDATA[b]]> <x/> </text></doc></status>",
         "doc(text(' ' [a] ' ' [b]))"},
        {"text split by references", entity + "<status><doc><text>a&amp;b&e;c&e;</text></doc></status>",
         "doc(text('a&b' &e))"},
        {"a field of another child of the root",
         "<status><doc><hid>1</hid></doc><info><hid>2</hid><z/></info></status>",
         "doc(hid('1'))|info(hid('2'))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string seen;
        const TXmlParser parser(xmlNewParserCtxt());
        const TXmlStreamResult result = ReadXmlStream(
            parser.get(), c.Xml.data(), static_cast<int>(c.Xml.size()), Options, fields, [&](xmlNode* child) {
                seen += (seen.empty() ? "" : "|") + Shape(child);
                return true;
            });
        EXPECT_TRUE(result.WellFormed);
        EXPECT_EQ(seen, c.Shape);
    }
}

// One long text directly in the root is one child, handed over whole when the root ends.
TEST(XmlStreamTest, ALongTextInTheRootIsOneChild) {
    const std::string text = Repeated("0123456789", 100000);
    std::string seen;
    const TXmlParser parser(xmlNewParserCtxt());
    const std::string xml = "<status>" + text + "<!---->" + text + "</status>";
    const TXmlStreamResult result = ReadXmlStream(
        parser.get(), xml.data(), static_cast<int>(xml.size()), Options, {}, [&](xmlNode* child) {
            if (child->type == XML_TEXT_NODE)
                seen += std::string(reinterpret_cast<const char*>(child->content)) + '|';
            return true;
        });
    EXPECT_TRUE(result.WellFormed);
    EXPECT_EQ(seen, text + '|' + text + '|');
}
