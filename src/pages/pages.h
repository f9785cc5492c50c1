#pragma once
// The pages library table inside sessions.db: every file an agent showed the user.

#include "base/error.h"
#include "base/sqlite.h"

#include <filesystem>

namespace brek::pages {

// Creates the pages table and its two indexes when missing and adds the tags
// column to tables made before it existed. Safe to run on every use.
Result<void> create_table(sql::Connection& conn);

}  // namespace brek::pages

#include "pages_core/library.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::pages {

// What the caller knows of a shown page.
struct Labels {
    std::optional<int64_t> goal_id;
    std::string about;
    std::string project;
    std::string agent;
    std::string mac;
};

// Records a shown file (a new row, or the same path with the same bytes shown
// again), keeping its files where they outlive a restart. No id: a secret
// path or not a regular file. An error text for a database failure.
Result<std::optional<int64_t>> record_into(sql::Connection& conn, const std::filesystem::path& root,
                                           const std::filesystem::path& path, const Labels& labels, double now);

// Records a file an agent showed: the goal from the call's `goal` argument
// (or the caller's one goal in progress), `about`, the caller's project and
// tmux name, and this computer's name `mac`. Never fails outward: a failure
// is logged and gives no id.
std::optional<int64_t> record_shown(const std::filesystem::path& path, const nlohmann::json& args,
                                    const std::optional<std::string>& caller_project,
                                    const std::optional<std::string>& caller_tmux_name,
                                    std::optional<int64_t> caller_id, const std::string& mac);
// The goal id an argument names: "G-12", "g12", "12" or the number 12.
std::optional<int64_t> goal_of(const nlohmann::json& value);

// The library folder, and the month folder a copied page goes into ("2025-03").
std::filesystem::path root();
std::string month_dir(double now);
// "5 Mar 14:07", with the year when it is not this one ("28 Dec 2024 09:05").
std::string when(double seconds);

// The entry for agents, keys in byte order; `url` from the pages server's base URL or null.
nlohmann::json entry_json(const pages_core::Entry& entry, const std::optional<std::string>& base_url);

// One row as a library entry; a row whose required columns cannot be read fails.
Result<pages_core::Entry> entry_of(const sql::Statement& row);
// The start of a text or Markdown file (2048 bytes at most), for previews.
std::string excerpt_of(std::string_view kind, const std::filesystem::path& path);

// Newest first, then highest id; query words and the project narrow it.
std::vector<pages_core::Entry> list_into(sql::Connection& conn, std::string_view query, std::string_view project,
                                         size_t limit);
std::optional<pages_core::Entry> get_into(sql::Connection& conn, int64_t id);
bool set_tags_into(sql::Connection& conn, int64_t id, const std::vector<std::string>& tags);

// The same on the shared connection: the whole library (2000 newest), one
// page, and a page's tags (checked as the library page checks them).
std::vector<pages_core::Entry> all();
std::optional<pages_core::Entry> get(int64_t id);
bool set_tags(int64_t id, const std::vector<std::string>& tags);

}  // namespace brek::pages
