#pragma once
// The tool catalogue agents list with tools/list: name, description and
// argument schema of each tool, in a fixed order. The descriptions are the
// agents' whole manual; every rule they state is one a handler keeps.
// Each tool group adds its entries to the tool table (tools.h) with the
// schema builders below.

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <vector>

namespace brek::mcp_handler {

// The catalogue in its order, built afresh on every call (it reads no state).
std::vector<nlohmann::json> tools_core();

namespace schema {

// Sentences several entries share.
inline constexpr const char* kFromSession =
    "Omit — the app fills this in from your session automatically. Pass it only to act as a different pane.";
inline constexpr const char* kYourSessionId = "YOUR session_id — auto-filled from $BREK_SESSION_ID.";

// One argument's schema. nlohmann's objects are sorted maps, so every object
// goes out with its keys in ascending order whatever order they are built in.
nlohmann::json prop(const char* type, const char* description = nullptr);
nlohmann::json with_enum(nlohmann::json p, std::initializer_list<const char*> values);
// An array argument whose items are of one plain type.
nlohmann::json array_of(const char* item_type, const char* description);

// Absent: the input schema has no "required" member; Listed: it has one (possibly empty).
enum class Required { Absent, Listed };

nlohmann::json entry(const char* name, std::string description, nlohmann::json properties, Required form,
                     std::initializer_list<const char*> required = {});

}  // namespace schema

}  // namespace brek::mcp_handler
