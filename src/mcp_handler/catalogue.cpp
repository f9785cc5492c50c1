#include "mcp_handler/catalogue.h"

#include "mcp_handler/tools.h"

#include <string_view>
#include <utility>

namespace brek::mcp_handler {

using json = nlohmann::json;

namespace {

// Texts that send the user to a place only macOS has, as they read on this
// system; every such change stands in this one table.
constexpr std::pair<std::string_view, std::string_view> kLinuxWording[] = {
    {"Settings → Passwords, synced through iCloud Keychain",
     "Settings → Passwords, kept in the desktop's Secret Service keyring"},
    {"login-keychain item", "login-keyring item"},
};

void reword(json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "description" && it->is_string()) {
                std::string& text = it->get_ref<std::string&>();
                for (const auto& [from, to] : kLinuxWording) {
                    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                        text.replace(at, from.size(), to);
                }
            } else {
                reword(*it);
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value) reword(item);
    }
}

}  // namespace

std::vector<json> tools_core() {
    auto entries = tool_table().catalogue();
    for (auto& e : entries) reword(e);
    return entries;
}

namespace schema {

json prop(const char* type, const char* description) {
    json p = json::object();
    p["type"] = type;
    if (description) p["description"] = description;
    return p;
}

json with_enum(json p, std::initializer_list<const char*> values) {
    p["enum"] = json::array();
    for (const char* v : values) p["enum"].push_back(v);
    return p;
}

json array_of(const char* item_type, const char* description) {
    json p = prop("array", description);
    p["items"] = json{{"type", item_type}};
    return p;
}

json entry(const char* name, std::string description, json properties, Required form,
           std::initializer_list<const char*> required) {
    json schema = json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    if (form == Required::Listed) {
        schema["required"] = json::array();
        for (const char* r : required) schema["required"].push_back(r);
    }
    json e = json::object();
    e["name"] = name;
    e["description"] = std::move(description);
    e["inputSchema"] = std::move(schema);
    return e;
}

}  // namespace schema

}  // namespace brek::mcp_handler
