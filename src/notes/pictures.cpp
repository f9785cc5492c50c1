#include "notes/notes.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "model_service/model_service.h"
#include "note_assets/note_assets.h"

#include <fmt/format.h>

#include <set>
#include <system_error>

namespace brek::notes {
namespace fs = std::filesystem;

namespace {
constexpr int64_t kRetrySecs = 3600;
constexpr int64_t kNotNowBack = 3000;  // due again after 600 s instead of an hour
}  // namespace

Result<json> attach_image_in(const Folder& folder, std::string_view id, const fs::path& picture, std::string_view label) {
    if (!valid_id(id)) return fail(fmt::format("'{}' is not a note id", id));
    const fs::path md = folder / (std::string(id) + ".md");
    auto text = paths::read_file(md, kMaxBytes + 1);
    if (!text) return fail(fmt::format("no note '{}': {}", id, system_text(text.error())));
    std::error_code ec;
    if (!fs::is_regular_file(picture, ec)) return fail(fmt::format("no picture at {}", picture.string()));
    const fs::path assets = folder / (std::string(id) + ".assets");
    fs::create_directories(assets, ec);
    if (ec) return fail(fmt::format("pictures folder: {}", ec.message()));
    const std::string ext = picture.extension().string();
    const std::optional<std::string_view> ext_arg =
        ext.empty() ? std::nullopt : std::optional<std::string_view>(std::string_view(ext).substr(1));
    std::string name;
    for (size_t n = 1;; ++n) {
        name = note_assets::asset_file_name(n, ext_arg);
        if (!fs::exists(fs::symlink_status(assets / name))) break;
    }
    const fs::path copy = assets / name;
    fs::copy_file(picture, copy, fs::copy_options::none, ec);
    if (ec) return fail(fmt::format("copy the picture: {}", ec.message()));
    const std::string line = note_assets::image_line(id, name, label);
    const std::string updated = note_assets::insert_image_line(*text, line);
    auto saved = BREK_TRY(save_in(folder, std::string(id), updated));
    return json{{"id", id}, {"title", saved["title"]}, {"path", text::utf8_lossy(copy.native())}, {"line", line}};
}

Result<json> attach_image(std::string_view id, const fs::path& picture, std::string_view label) {
    return attach_image_in(root(), id, picture, label);
}

Result<void> sync_pictures(sql::Connection& conn, std::string_view id, std::string_view text) {
    std::vector<std::string> refs;
    std::set<std::string> wanted;
    for (auto& [alt, target] : note_assets::image_refs(text))
        if (wanted.insert(target).second) refs.push_back(target);
    std::set<std::string> stored;
    {
        auto stmt = BREK_TRY(conn.prepare("SELECT path FROM pictures WHERE note_id = ?1"));
        BREK_TRY_VOID(stmt.bind(1, id));
        while (BREK_TRY(stmt.step())) stored.insert(stmt.text(0));
    }
    for (const auto& path : stored)
        if (!wanted.contains(path))
            BREK_TRY(conn.execute("DELETE FROM pictures WHERE note_id = ?1 AND path = ?2", id, path));
    for (const auto& path : refs)
        if (!stored.contains(path))
            BREK_TRY(conn.execute("INSERT INTO pictures (note_id, path) VALUES (?1, ?2)", id, path));
    return {};
}

Result<int64_t> embed_pictures_in(const Folder& folder, int64_t limit, int64_t now, const PictureEmbedder& embedder) {
    auto conn = BREK_TRY(open_index(folder));
    {
        std::vector<std::pair<std::string, std::string>> missing;
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT id, body FROM notes WHERE instr(body, '![') > 0 "
            "AND NOT EXISTS (SELECT 1 FROM pictures WHERE pictures.note_id = notes.id)"));
        while (BREK_TRY(stmt.step())) missing.emplace_back(stmt.text(0), stmt.text(1));
        for (const auto& [id, body] : missing) BREK_TRY_VOID(sync_pictures(conn, id, body));
    }
    std::vector<std::pair<std::string, std::string>> due;
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT note_id, path FROM pictures WHERE (vec IS NULL OR vec_model IS NOT ?1) "
            "AND (tried_at IS NULL OR tried_at < ?2) ORDER BY rowid LIMIT ?3"));
        BREK_TRY_VOID(stmt.bind_all(kPictureTag, now - kRetrySecs, limit));
        while (BREK_TRY(stmt.step())) due.emplace_back(stmt.text(0), stmt.text(1));
    }
    auto tried = [&](const std::string& id, const std::string& path) -> Result<void> {
        BREK_TRY(conn.execute("UPDATE pictures SET tried_at = ?1 WHERE note_id = ?2 AND path = ?3", now, id, path));
        return {};
    };
    int64_t count = 0;
    for (const auto& [id, path] : due) {
        const auto file = note_assets::resolve_in(folder, path);
        std::error_code ec;
        if (!file || !fs::is_regular_file(*file, ec)) {
            BREK_TRY_VOID(tried(id, path));
            continue;
        }
        auto answer = embedder(*file);
        if (auto* vec = std::get_if<std::vector<float>>(&answer)) {
            vec->resize(std::min(vec->size(), kPictureDim));
            const auto unit = normalised_mean({*vec});
            if (!unit) {
                BREK_TRY_VOID(tried(id, path));
                continue;
            }
            const std::string blob = to_blob(*unit);
            BREK_TRY(conn.execute(
                "UPDATE pictures SET vec = ?1, vec_model = ?2, tried_at = ?3 WHERE note_id = ?4 AND path = ?5",
                sql::Blob{std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())}, kPictureTag, now, id,
                path));
            ++count;
        } else if (std::holds_alternative<NotNow>(answer)) {
            BREK_TRY(conn.execute("UPDATE pictures SET tried_at = ?1 WHERE vec IS NULL OR vec_model IS NOT ?2",
                                  now - kNotNowBack, kPictureTag));
            return count;
        } else {
            log::warn("brek_core::notes", "notes: picture {} of {}: {}", path, id, std::get<std::string>(answer));
            BREK_TRY_VOID(tried(id, path));
        }
    }
    return count;
}

PictureAnswer service_picture(const fs::path& picture) {
    auto vec = model_service::embed_image(picture);
    if (vec) return std::move(*vec);
    const auto& err = vec.error();
    if (err.is_down() || (err.kind == model_service::Error::Kind::Refused && err.code == "not_ready")) return NotNow{};
    return err.display();
}

}  // namespace brek::notes
