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

TRead Read(const std::string& xml) {
    TRead read;
    const TXmlParser parser(xmlNewParserCtxt());
    {
        TNodeCount count;
        TXmlStreamResult result = ReadXmlStream(parser.get(), xml.data(), static_cast<int>(xml.size()),
                                                Options, [&](xmlNode* child) {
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
// around it, so the nodes alive at once stay few however many children there are.
TEST(XmlStreamTest, TheRootKeepsNoCompleteChildOfAnyKind) {
    constexpr int Many = 20000;
    const std::string entity = "<!DOCTYPE status [<!ENTITY e \"x\">]>";
    const struct {
        const char* Name;
        std::string Xml;
        std::map<int, int> Visited;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TRead read = Read(c.Xml);
        EXPECT_TRUE(read.WellFormed);
        EXPECT_EQ(read.Visited, c.Visited);
        EXPECT_LE(read.Peak, 8) << "nodes alive at once";
    }
}

// One long text directly in the root is one child, handed over whole when the root ends.
TEST(XmlStreamTest, ALongTextInTheRootIsOneChild) {
    const std::string text = Repeated("0123456789", 100000);
    std::string seen;
    const TXmlParser parser(xmlNewParserCtxt());
    const std::string xml = "<status>" + text + "<!---->" + text + "</status>";
    const TXmlStreamResult result =
        ReadXmlStream(parser.get(), xml.data(), static_cast<int>(xml.size()), Options, [&](xmlNode* child) {
            if (child->type == XML_TEXT_NODE)
                seen += std::string(reinterpret_cast<const char*>(child->content)) + '|';
            return true;
        });
    EXPECT_TRUE(result.WellFormed);
    EXPECT_EQ(seen, text + '|' + text + '|');
}
