#include "brek_pages.h"

#include "document/document.h"
#include "ffi/conventions.h"
#include "mcp_handler/preview.h"
#include "mesh_hub/services.h"
#include "pages/pages.h"
#include "pages_core/library.h"
#include "pages_server/pages_server.h"
#include "previews/previews.h"

#include <nlohmann/json.hpp>

namespace {

// What the hub takes of the pages server and the previews.
void install_services() {
    brek::mesh::services_hook().update([](brek::mesh::Services& hub) {
        hub.open_previews = [] { return brek::previews::open_previews(); };
        hub.artifacts_url = [] { return brek::pages_server::url(); };
        hub.start_pages_server = [] { brek::pages_server::start(); };
    });
    // The document tool converts here; the preview tool names pages by the server's URL.
    brek::mcp_handler::DOCUMENT_CONVERTER.set([](const std::filesystem::path& path) { return brek::document::convert(path); });
    brek::mcp_handler::PAGES_URL.set([] { return brek::pages_server::url(); });
}
const bool s_installed = (install_services(), true);

}  // namespace

extern "C" BREK_EXPORT char* brek_pages_library_html(void) {
    return brek::ffi::guard([] { return brek::ffi::cstring(brek::pages_core::render_library(brek::pages::all(), true)); });
}

extern "C" BREK_EXPORT int32_t brek_pages_set_tags(int64_t id, const char* tags) {
    return brek::ffi::guard([&]() -> int32_t {
        const auto text = brek::ffi::arg_text(tags);
        if (!text) return 0;
        auto parsed = brek::pages_core::parse_tags(*text);
        const auto* list = std::get_if<std::vector<std::string>>(&parsed);
        return list && brek::pages::set_tags(id, *list) ? 1 : 0;
    });
}

extern "C" BREK_EXPORT char* brek_pages_file_path(int64_t id) {
    return brek::ffi::guard([&]() -> char* {
        const auto entry = brek::pages::get(id);
        if (!entry) return nullptr;
        return brek::ffi::cstring_or_null((entry->base_dir / entry->main_file).string());
    });
}

extern "C" BREK_EXPORT char* brek_pages_url(void) {
    return brek::ffi::guard([] { return brek::ffi::cstring_or_null(brek::pages_server::url()); });
}

extern "C" BREK_EXPORT void brek_world_previews_set(const char* json) {
    brek::ffi::guard([&] {
        if (const auto text = brek::ffi::arg_text_lossy(json)) brek::previews::set_from_text(*text);
    });
}

extern "C" BREK_EXPORT char* brek_document_preview_file(const char* path) {
    return brek::ffi::guard([&]() -> char* {
        const auto text = brek::ffi::arg_text(path);
        if (!text || !brek::document::is_supported_path(*text)) return nullptr;
        const auto file = brek::document::to_preview_file(*text);
        return file ? brek::ffi::cstring_or_null(file->string()) : nullptr;
    });
}
