#include "config/XmlNode.h"

#include <cstring>

#include "kivhost/Logger.h"

namespace KivVoice {
namespace {

// rapidxml parses nested elements recursively; a document nested deeper than
// this is refused rather than risking the stack of the calling thread.
constexpr int kMaxElementDepth = 256;

std::unique_ptr<char[]> copyName(const char* name) {
    if (!name || !*name) return nullptr;
    size_t n = std::strlen(name);
    std::unique_ptr<char[]> copy(new char[n + 1]);
    std::memcpy(copy.get(), name, n + 1);
    return copy;
}

// The deepest element nesting of the text, as far as a simple scan sees it
// (exact for well-formed documents).
int elementDepth(const char* p, const char* end) {
    auto skipPast = [&](const char* from, const char* token) {
        const char* found = nullptr;
        size_t n = std::strlen(token);
        for (const char* q = from; q + n <= end; ++q) {
            if (std::memcmp(q, token, n) == 0) { found = q + n; break; }
        }
        return found ? found : end;
    };
    int depth = 0;
    int deepest = 0;
    while (p < end) {
        if (*p != '<') { ++p; continue; }
        if (p + 1 >= end) break;
        char next = p[1];
        if (next == '/') {
            if (depth > 0) --depth;
            p = skipPast(p + 2, ">");
        } else if (next == '?') {
            p = skipPast(p + 2, "?>");
        } else if (next == '!') {
            if (end - p >= 4 && std::memcmp(p, "<!--", 4) == 0) p = skipPast(p + 4, "-->");
            else if (end - p >= 9 && std::memcmp(p, "<![CDATA[", 9) == 0) p = skipPast(p + 9, "]]>");
            else p = skipPast(p + 2, ">");
        } else {
            // A start tag: find its end, stepping over quoted attribute values.
            const char* q = p + 1;
            char quote = 0;
            bool selfClosing = false;
            for (; q < end; ++q) {
                if (quote) {
                    if (*q == quote) quote = 0;
                } else if (*q == '"' || *q == '\'') {
                    quote = *q;
                } else if (*q == '>') {
                    selfClosing = q[-1] == '/';
                    break;
                }
            }
            if (!selfClosing) {
                ++depth;
                if (depth > deepest) deepest = depth;
            }
            p = q < end ? q + 1 : end;
        }
    }
    return deepest;
}

}  // namespace

// ---- XmlNodeRef -------------------------------------------------------------

XmlNodeRef::XmlNodeRef(XmlNode* owner, const char* name) : owner_(owner), name_(copyName(name)) {}

XmlNodeRef::XmlNodeRef(const XmlNodeRef& other) : owner_(other.owner_), name_(copyName(other.name_.get())) {}

XmlNodeRef& XmlNodeRef::operator=(const XmlNodeRef& other) {
    if (this != &other) {
        owner_ = other.owner_;
        name_ = copyName(other.name_.get());
    }
    return *this;
}

void XmlNodeRef::readAttribute(std::string& value) const {
    rapidxml::xml_node<char>* node = owner_ ? owner_->node() : nullptr;
    if (!node) return;
    if (name_ && std::strcmp(name_.get(), XmlNode::kTextName) == 0) {
        value.assign(node->value(), node->value_size());
        return;
    }
    rapidxml::xml_attribute<char>* attribute = node->first_attribute(name_.get(), 0, true);
    if (attribute) value.assign(attribute->value(), attribute->value_size());
}

void XmlNodeRef::readItems(ConfigItemTable& table, const char* keyAttribute) const {
    rapidxml::xml_node<char>* node = owner_ ? owner_->node() : nullptr;
    if (!node) return;
    for (rapidxml::xml_node<char>* child = node->first_node(name_.get(), 0, true); child;
         child = child->next_sibling(name_.get(), 0, true)) {
        if (child->type() != rapidxml::node_element) continue;
        XmlNode element(child, owner_->document(), std::string());
        ConfigItem item;
        item.readFrom(element);
        std::string key;
        if (keyAttribute && *keyAttribute) element.at(keyAttribute).readAttribute(key);
        table[key] = std::move(item);
    }
}

// ---- XmlNode ----------------------------------------------------------------

XmlNode::XmlNode(rapidxml::xml_node<char>* node, std::shared_ptr<rapidxml::xml_document<char>> document,
                 const std::string& name)
    : document_(document ? std::move(document) : std::make_shared<rapidxml::xml_document<char>>()),
      node_(node),
      name_(copyName(name.c_str())) {
    if (!node_) {
        const char* poolName = name.empty() ? nullptr : document_->allocate_string(name.c_str(), name.size() + 1);
        node_ = document_->allocate_node(rapidxml::node_element, poolName, nullptr, poolName ? name.size() : 0, 0);
    }
}

XmlNode::XmlNode(const XmlNode& other)
    : document_(other.document_), node_(other.node_), name_(copyName(other.name_.get())) {}

XmlNode& XmlNode::operator=(const XmlNode& other) {
    if (this != &other) {
        document_ = other.document_;
        node_ = other.node_;
        name_ = copyName(other.name_.get());
    }
    return *this;
}

bool XmlNode::parse(const std::string& text) {
    if (text.size() < 3) return false;
    if (elementDepth(text.data(), text.data() + text.size()) > kMaxElementDepth) {
        Logger::LogA(3, "MediaEngine", "voice configuration refused: elements nested deeper than %d",
                     kMaxElementDepth);
        return false;
    }
    char* copy = document_->allocate_string(nullptr, text.size() + 1);
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    try {
        document_->parse<0>(copy);
    } catch (const rapidxml::parse_error&) {
        return false;
    }
    rapidxml::xml_node<char>* found = nullptr;
    for (rapidxml::xml_node<char>* n = document_->first_node(); n; n = n->next_sibling()) {
        if (!name_) { found = n; break; }
        if (n->type() == rapidxml::node_element && n->name_size() == std::strlen(name_.get()) &&
            std::memcmp(n->name(), name_.get(), n->name_size()) == 0) {
            found = n;
            break;
        }
    }
    node_ = found;
    return true;
}

XmlNodeRef XmlNode::at(const char* name) { return XmlNodeRef(this, name); }

XmlNodeRef XmlNode::at(const std::string& name) { return XmlNodeRef(this, name.c_str()); }

XmlNodeRef XmlNode::text() { return XmlNodeRef(this, kTextName); }

// ---- ConfigItem -------------------------------------------------------------

void ConfigItem::readFrom(XmlNode& node) {
    node.at("name").readAttribute(name);
    node.text().readAttribute(value);
}

}  // namespace KivVoice
