// A thin wrapper over rapidxml: a parsed document shared by every wrapper made
// from it, light references to an attribute, a group of child elements or an
// element's own text, and typed items read from child elements.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <rapidxml/rapidxml.hpp>

namespace KivVoice {

class XmlNode;

// One setting read from an element: its "name" attribute and its own text.
struct ConfigItem {
    std::string name;
    std::string value;

    void readFrom(XmlNode& node);
};

using ConfigItemTable = std::unordered_map<std::string, ConfigItem>;

class XmlNodeRef {
public:
    XmlNodeRef(XmlNode* owner, const char* name);
    XmlNodeRef(const XmlNodeRef& other);
    XmlNodeRef& operator=(const XmlNodeRef& other);
    XmlNodeRef(XmlNodeRef&&) noexcept = default;
    XmlNodeRef& operator=(XmlNodeRef&&) noexcept = default;
    ~XmlNodeRef() = default;

    // The value of the owner's first attribute of this name (its first
    // attribute when the name is empty); for the reference made by
    // XmlNode::text, the element's own text. Leaves `value` as it was when
    // there is no such attribute. The owner must have a node.
    void readAttribute(std::string& value) const;

    // Reads every child element of this name (every child element when the
    // name is empty), in document order, into the table under the value of its
    // attribute `keyAttribute` (empty when absent); the last of a key wins.
    void readItems(ConfigItemTable& table, const char* keyAttribute) const;

    const char* name() const { return name_.get(); }

private:
    XmlNode* owner_;
    std::unique_ptr<char[]> name_;  // null for an empty name
};

class XmlNode {
public:
    static constexpr const char* kTextName = "__reserved_name_value__";

    // Keeps `node` (or, when null, a new unattached element of that name in
    // the document's pool) and `document` (or a new empty one).
    XmlNode(rapidxml::xml_node<char>* node, std::shared_ptr<rapidxml::xml_document<char>> document,
            const std::string& name);
    // Copies share the document and own a copy of the name.
    XmlNode(const XmlNode& other);
    XmlNode& operator=(const XmlNode& other);
    XmlNode(XmlNode&&) noexcept = default;
    XmlNode& operator=(XmlNode&&) noexcept = default;
    ~XmlNode() = default;

    // Parses the text (at least 3 bytes) into the document and points the
    // wrapper at the first top-level element of its name (the first top-level
    // node when it has none); true also when there is no such element (node is
    // then null). False, changing nothing, for a short or malformed text.
    bool parse(const std::string& text);

    XmlNodeRef at(const char* name);
    XmlNodeRef at(const std::string& name);
    XmlNodeRef text();

    rapidxml::xml_node<char>* node() const { return node_; }
    const std::shared_ptr<rapidxml::xml_document<char>>& document() const { return document_; }
    const char* name() const { return name_.get(); }

private:
    std::shared_ptr<rapidxml::xml_document<char>> document_;
    rapidxml::xml_node<char>* node_;
    std::unique_ptr<char[]> name_;  // null for an empty name
};

}  // namespace KivVoice
