#pragma once
// How the journal names a project for people.

#include <optional>
#include <string>
#include <string_view>

namespace brek::journal_render {

// The name trimmed; else the path's last segment once trailing "/" are gone;
// else the path as given.
std::string display_name(const std::optional<std::string>& name, std::string_view path);

}  // namespace brek::journal_render
