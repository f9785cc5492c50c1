#pragma once
// How the journal names a project for people, and the journal page: one
// self-contained HTML document of every beat for /journal and /journal/<id>.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brek::journal_render {

// The name trimmed; else the path's last segment once trailing "/" are gone;
// else the path as given.
std::string display_name(const std::optional<std::string>& name, std::string_view path);

// The page for a request path; never fails (no beats when they cannot be read).
std::string render(std::string_view path);

// The pieces of render, for callers that already hold the beats' JSON.
std::optional<int64_t> initial_project(std::string_view path);
// JSON made safe inside a script element: "</" and U+2028/U+2029 escaped.
std::string script_safe(std::string_view json);
std::string fill(std::string_view beats_json, std::optional<int64_t> project);
std::string_view page_template();

}  // namespace brek::journal_render
