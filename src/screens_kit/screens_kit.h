#pragma once
// The kit a screen layout is built from: the manifest of components and
// their properties, and the checker that turns a layout into plain-English
// problem lines, each starting with the JSON path of what is wrong, so an
// agent can mend its layout. The checker never touches a database itself:
// every question about SQL goes through `Db`.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brek::screens_kit {

// Either a value or one error text worded for an agent.
template <typename T>
using Answer = std::variant<T, std::string>;
struct Ok {};

// What the checker asks about the SQL a layout carries; none of it changes data.
class Db {
public:
    virtual ~Db() = default;
    // The column names the statement returns, in order.
    virtual Answer<std::vector<std::string>> columns(std::string_view sql) = 0;
    // A table edit or kanban move: one UPDATE with ?1 and ?2.
    virtual Answer<Ok> write_ok(std::string_view sql) = 0;
    // A detail action: one UPDATE or DELETE with ?1.
    virtual Answer<Ok> action_ok(std::string_view sql) = 0;
    // A form submit: the parameter names without their colon, in order.
    virtual Answer<std::vector<std::string>> form_params(std::string_view sql) = 0;
};

// The manifest, parsed from the document built into the program.
const nlohmann::json& manifest();
// The manifest's text as built in.
std::string_view manifest_text();

// Every problem of a layout, in order; empty means it is accepted.
std::vector<std::string> validate(const nlohmann::json& layout, Db& db);

// Components in a layout: the node, its children, and the children of its tabs, recursively.
size_t count(const nlohmann::json& layout);

// " (did you mean '{}'?)" with the closest candidate, or "".
std::string hint(std::string_view word, const std::vector<std::string>& candidates);

// Levenshtein distance over Unicode scalar values.
size_t edits(std::string_view a, std::string_view b);

// Every node of the tree with its path, depth first.
void walk(const nlohmann::json& node, const std::string& path,
          std::vector<std::pair<const nlohmann::json*, std::string>>& out);

// The :named parameters of an SQL text, outside quotes, in order of first appearance.
std::vector<std::string> named_params(std::string_view sql);

bool is_style(std::string_view name);
bool format_ok(std::string_view name);

// Unicode helpers the checks share (simple case mapping of the C.UTF-8 locale).
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);
bool is_unicode_alnum(char32_t c);
bool is_unicode_alpha(char32_t c);

}  // namespace brek::screens_kit
