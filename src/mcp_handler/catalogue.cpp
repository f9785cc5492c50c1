#include "mcp_handler/catalogue.h"

#include "mcp_handler/tools.h"

#include <utility>

namespace brek::mcp_handler {

using json = nlohmann::json;

std::vector<json> tools_core() { return tool_table().catalogue(); }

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
