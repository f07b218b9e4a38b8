// The XML node wrapper over rapidxml.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/XmlNode.h"

namespace {

using KivVoice::ConfigItem;
using KivVoice::ConfigItemTable;
using KivVoice::XmlNode;

// Depth counts the n elements below the root: nested(2) gives two opening tags, then two closing
// ones, inside datafile. The quoted '>' in each attribute is legal XML, so counting angle brackets
// without regard to quotes would miscount the depth.
std::string nested(int depth) {
    std::string s = "<datafile>";
    for (int i = 0; i < depth; ++i) s += "<n a='>'>";
    for (int i = 0; i < depth; ++i) s += "</n>";
    return s + "</datafile>";
}

// Parsing and finding are separate outcomes: well-formed text without a matching root, such as
// "<other/>", makes parse return true yet leaves node() null. The name match is by exact letter
// case and may pass over earlier top-level elements.
TEST(XmlNode, ParseOutcomes) {
    struct Case {
        const char* what;
        std::string text;
        bool parses;
        bool found;
        std::string firstAttribute;  // of the element found, to tell which one it is
    } cases[] = {
        {"empty", "", false, false, ""},
        {"two bytes", "<a", false, false, ""},
        {"three bytes, malformed", "<a/", false, false, ""},
        {"root element", "<datafile id='1'/>", true, true, "1"},
        {"no such root", "<other/>", true, false, ""},
        {"other letter case", "<Datafile/>", true, false, ""},
        {"second top-level element", "<other id='x'/><datafile id='2'/>", true, true, "2"},
        {"byte-order mark, declaration, comment, doctype",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- note --><!DOCTYPE datafile><datafile id='3'/>", true, true, "3"},
        {"unclosed element", "<datafile><int name='a'>5</datafile>", false, false, ""},
        {"attribute without quotes", "<datafile id=1/>", false, false, ""},
        {"text only", "hello world", false, false, ""},
        {"deep but reasonable nesting", nested(200), true, true, ""},
        {"nesting too deep for the parser's recursion", nested(100000), false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XmlNode root(nullptr, nullptr, "datafile");
        // Kept so that a failed parse can be checked for leaving this very node in place, not
        // merely some non-null one.
        auto* before = root.node();
        ASSERT_NE(before, nullptr) << "a new wrapper carries an unattached element";
        EXPECT_EQ(root.parse(c.text), c.parses);
        if (!c.parses) {
            EXPECT_EQ(root.node(), before) << "a failed parse leaves the node";
            // The node kept after a failure is non-null while found is false, so going on would
            // fail the next check.
            continue;
        }
        EXPECT_EQ(root.node() != nullptr, c.found);
        // An empty firstAttribute skips the read, as for the nested case, whose root has no id.
        // With two top-level elements, reading "2" and not "x" shows that the match went by name.
        if (root.node() && !c.firstAttribute.empty()) {
            std::string id;
            root.at("id").readAttribute(id);
            EXPECT_EQ(id, c.firstAttribute);
        }
    }
}

TEST(XmlNode, WrapperWithoutNameTakesTheFirstTopLevelNode) {
    // An empty name is held as a null name(), and parse then takes the first top-level node
    // whatever it is called.
    XmlNode any(nullptr, nullptr, "");
    EXPECT_EQ(any.name(), nullptr);
    ASSERT_TRUE(any.parse("<first id='f'/><second/>"));
    ASSERT_NE(any.node(), nullptr);
    std::string id;
    any.at("").readAttribute(id);
    EXPECT_EQ(id, "f") << "a reference without a name reads the first attribute";
}

// Eleven int children yield ten entries, because the two "dup" elements share a key and the later
// one wins.
TEST(XmlNode, ReadItemsOfOneElementName) {
    XmlNode root(nullptr, nullptr, "datafile");
    ASSERT_TRUE(root.parse(
        "<datafile>"
        "<int name=\"a\">5</int>"
        "<int name=\"empty\"></int>"
        "<int>7</int>"
        "<int name=\"blanks\"> 5 </int>"
        "<INT name=\"upper\">1</INT>"
        "<bool name=\"other\">true</bool>"
        "<int name=\"dup\">first</int>"
        "<int name=\"dup\">second</int>"
        "<int name=\"entities\">&lt;&amp;&gt;&quot;&apos;&#65;&#x42;</int>"
        "<int name=\"a&amp;b\">amp</int>"
        "<int name=\"child\"><x>1</x></int>"
        "<int name=\"mixed\">left<x/>right</int>"
        "<int name=\"line\">\n\t9\n</int>"
        "<group><int name=\"deeper\">3</int></group>"
        "</datafile>"));
    ConfigItemTable items;
    root.at("int").readItems(items, "name");

    // An element without the name attribute is filed under the empty key. Entities are decoded in
    // keys and values alike (&#65; is A, &#x42; is B), white space is kept, and mixed content
    // gives only the text before its first child.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "5"},        {"empty", ""},       {"", "7"},          {"blanks", " 5 "},
        {"dup", "second"}, {"entities", "<&>\"'AB"}, {"a&b", "amp"}, {"child", ""},
        {"mixed", "left"}, {"line", "\n\t9\n"},
    };
    // The loop below looks up expected keys only, so this count is what catches an unexpected
    // extra entry.
    EXPECT_EQ(items.size(), expected.size());
    for (const auto& e : expected) {
        SCOPED_TRACE(e.first);
        auto it = items.find(e.first);
        ASSERT_NE(it, items.end());
        EXPECT_EQ(it->second.value, e.second);
        EXPECT_EQ(it->second.name, e.first);
    }
    // "upper" differs in the element's letter case, "other" is a different element, and "deeper"
    // is a grandchild, not a direct child.
    for (const char* absent : {"upper", "other", "deeper"}) EXPECT_EQ(items.count(absent), 0u) << absent;

    // A later read overwrites entries of the same key and keeps the others.
    items["a"].value = "changed";
    items["kept"] = ConfigItem{"kept", "k"};
    // The temporary string lives until the end of this full expression, so the reference made from
    // it is still usable in readItems.
    root.at(std::string("int")).readItems(items, "name");
    EXPECT_EQ(items["a"].value, "5");
    EXPECT_EQ(items["kept"].value, "k");
}

TEST(XmlNode, ReadAttributeLeavesTheStringWhenAbsent) {
    XmlNode root(nullptr, nullptr, "datafile");
    ASSERT_TRUE(root.parse("<datafile set='' value='v'>body</datafile>"));
    struct Case {
        const char* attribute;
        std::string expected;
    } cases[] = {{"value", "v"}, {"set", ""}, {"missing", "before"}, {"VALUE", "before"}};
    for (const Case& c : cases) {
        // The preset value tells an absent attribute, which leaves "before", from an empty one,
        // which overwrites it with "".
        std::string s = "before";
        root.at(c.attribute).readAttribute(s);
        EXPECT_EQ(s, c.expected) << c.attribute;
    }
    std::string text;
    root.text().readAttribute(text);
    EXPECT_EQ(text, "body");

    // A wrapper whose document had no such root reads nothing.
    XmlNode none(nullptr, nullptr, "datafile");
    // This parse succeeds but leaves the node null, and both kinds of read below must cope with
    // that without touching their output.
    ASSERT_TRUE(none.parse("<other value='v'/>"));
    std::string s = "before";
    none.at("value").readAttribute(s);
    EXPECT_EQ(s, "before");
    ConfigItemTable items;
    none.at("int").readItems(items, "name");
    EXPECT_TRUE(items.empty());
}

TEST(XmlNode, CopiesOwnTheirNameAndShareTheDocument) {
    // Declared outside the block so that the copies remain after root, copy and assigned are
    // destroyed.
    std::vector<XmlNode> copies;
    {
        XmlNode root(nullptr, nullptr, "datafile");
        ASSERT_TRUE(root.parse("<datafile><string name='s'>text</string></datafile>"));
        XmlNode copy(root);
        XmlNode assigned(nullptr, nullptr, "other");
        assigned = root;
        assigned = assigned;  // self-assignment keeps it intact
        copies.push_back(copy);
        copies.push_back(assigned);
        // The source is moved from here and not used again; copies[0] was taken from it earlier
        // and must stay whole.
        copies.push_back(std::move(copy));
        // This compares pointers, whereas the next check compares characters. That one also shows
        // that assignment replaced the name "other".
        EXPECT_NE(copies[0].name(), root.name()) << "each copy has a name of its own";
        EXPECT_STREQ(copies[1].name(), "datafile");
        auto ref = root.at("name");
        auto refCopy = ref;
        ref = refCopy;
        EXPECT_STREQ(refCopy.name(), "name");
    }
    // The document outlives the wrapper that parsed it.
    for (XmlNode& n : copies) {
        ConfigItemTable items;
        n.at("string").readItems(items, "name");
        // Checked first because items["s"] would insert an empty entry if the key were absent.
        ASSERT_EQ(items.count("s"), 1u);
        EXPECT_EQ(items["s"].value, "text");
    }
}

}  // namespace
