#pragma once
// The top Manager's short core brief: a fixed checklist, the decisions that
// wait on the user, and the standing helpers with their state. Kept current in
// CORE.md of the Manager's home folder by one keeper thread, refreshed when a
// decision opens or closes, and spliced into the Manager's briefing.

#include "base/error.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::core_brief {

struct HelperLine {
    std::string id;
    std::string name;
    std::string handles;
    bool on = false;
};

struct CoreData {
    std::vector<HelperLine> helpers;
    size_t open_decisions = 0;
};

// What the brief needs of a helper manifest; the helpers' module installs the
// reader of its manifests (none: no helpers are listed).
struct Manifest {
    std::string id;
    std::string name;
    std::vector<std::string> handles;
    bool default_on = false;
};
void set_manifest_reader(std::function<std::vector<Manifest>()> reader);

// $XDG_DATA_HOME/BrekTerminal/manager.
std::filesystem::path manager_home();

void start_keeper();
void refresh_soon();
void refresh();
std::string current();
std::string render(const CoreData& data);
std::vector<HelperLine> helper_lines(const std::vector<Manifest>& manifests, const std::optional<std::string>& settings);
// Written when the folder holds BREK.md and CORE.md differs; CORE.md is
// always replaced whole, so a reader never sees a mixture.
Result<bool> ensure_core_in(const std::filesystem::path& folder, const std::string& text);
std::string write_core_file(const std::filesystem::path& folder);
std::string insert_into_brief(std::string_view briefing, std::string_view core);

}  // namespace brek::core_brief
