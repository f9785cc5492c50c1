#include "build_record/build_record.h"

#include "base/env.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/thread.h"
#include "central_stream/central_stream.h"
#include "embed/embed.h"
#include "goals/tags.h"
#include "journal/journal.h"
#include "mcp_handler/mcp_handler.h"
#include "memory_layers/keyed.h"
#include "memory_layers/memory_layers.h"
#include "project_memory/project_memory.h"
#include "record_tags/record_tags.h"
#include "session_log/db.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

namespace brek::build_record {
namespace {

constexpr std::string_view kLog = "brek_core::build_record";

std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string normalise(std::string_view candidate) {
    std::string t(text::trim_unicode(candidate));
    while (t.ends_with(".local")) {
        t.resize(t.size() - 6);
        t = std::string(text::trim_unicode(t));
    }
    t = lower_ascii(t);
    std::string out;
    bool gap = false;
    for (char c : t) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += '-';
        gap = false;
        out += c;
    }
    return out;
}

std::string today_utc() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

std::string BuildInfo::commit7() const {
    const std::string c(text::trim_unicode(commit));
    return c.substr(0, 7);
}
std::string BuildInfo::slot_key() const { return "system:build:" + machine; }
std::string BuildInfo::source_ref() const { return "build:" + build + ":" + commit7(); }
std::vector<std::string> BuildInfo::tags() const { return goals::normalize_tags({"build", "install", "build-" + build}); }
std::string BuildInfo::headline() const { return "Build " + build + " installed on " + machine; }

std::string title_text(const BuildInfo& i) { return "Brek build " + i.build + " is installed on " + i.machine; }

std::string body_text(const BuildInfo& i, std::string_view date) {
    return fmt::format("The new build, {} (version {}, commit {}), is installed and running on {} since {}. This is the "
                       "latest build on this Mac. Recorded by the app at launch.",
                       i.build, i.version, i.commit7(), i.machine, date);
}

std::string machine_name(const std::optional<std::string>& first, const std::string& second,
                         const std::optional<std::string>& avoid) {
    const std::string avoided = avoid ? normalise(*avoid) : std::string();
    auto fits = [&](const std::string& n) { return !n.empty() && (avoided.empty() || n != avoided); };
    if (first)
        if (auto n = normalise(*first); fits(n)) return n;
    if (auto n = normalise(second); fits(n)) return n;
    return "unnamed-mac";
}

Result<bool> beat_exists(sql::Connection& conn, int64_t project_id, const std::string& headline,
                         const std::string& commit) {
    auto found = BREK_TRY(conn.query_int("SELECT 1 FROM cs_journal WHERE project_id = ?1 AND tag = 'shipped' AND "
                                         "headline = ?2 AND COALESCE(commits, '') = ?3 LIMIT 1",
                                         project_id, headline, std::string(text::trim_unicode(commit))));
    return found.has_value();
}

Result<Outcome> record_into(sql::Connection& conn, const std::string& table, int64_t project_id, const BuildInfo& info,
                            const std::optional<std::vector<uint8_t>>& embedding, double now) {
    if (text::trim_unicode(info.build).empty() || text::trim_unicode(info.machine).empty())
        return fail("build_record: build number and machine are required");
    BREK_TRY_VOID(memory_layers::migrate(conn, table));
    const auto slot = info.slot_key();
    const auto headline = info.headline();
    const auto body = body_text(info, today_utc());
    std::optional<int64_t> memory_id;
    std::optional<int64_t> replaced;
    auto holder = BREK_TRY(memory_layers::live_slot_holder(conn, table, project_id, "fact", slot, now));
    if (holder) {
        auto source = BREK_TRY(conn.query_text("SELECT source_ref FROM " + table + " WHERE id = ?1", holder->id));
        if (source && *source == info.source_ref()) {
            if (BREK_TRY(beat_exists(conn, project_id, headline, info.commit))) return AlreadyRecorded{};
            // The fact is current but its beat never landed (the last launch ended in between): only the beat.
            memory_id = holder->id;
        }
    }
    if (!memory_id) {
        memory_layers::KeyedFact fact;
        fact.project_id = project_id;
        fact.category = "context";
        fact.title = title_text(info);
        fact.body = body;
        fact.layer = "fact";
        fact.kind = "fact";
        fact.status = "confirmed";
        fact.sensitivity = "normal";
        fact.slot_key = slot;
        fact.source_ref = info.source_ref();
        fact.origin = "agent_result";
        fact.valid_from = now;
        fact.embedding = embedding;
        auto outcome = BREK_TRY(memory_layers::write_keyed(conn, table, fact, now));
        if (const auto* inserted = std::get_if<memory_layers::Inserted>(&outcome)) {
            memory_id = inserted->id;
        } else if (const auto* r = std::get_if<memory_layers::Replaced>(&outcome)) {
            memory_id = r->id;
            replaced = r->old_id;
        } else {
            const char* name = std::holds_alternative<memory_layers::Conflict>(outcome) ? "Conflict" : "RefusedSecret";
            return fail(std::string("build_record: memory write refused: ") + name);
        }
    }
    journal::Extra extra;
    nlohmann::json fields = nlohmann::json::object();
    fields["what"] = fmt::format("build {} (version {}, commit {}) on {}", info.build, info.version, info.commit7(),
                                 info.machine);
    fields["verified"] = "live";
    fields["how_verified"] = "the app recorded its own first launch of this build";
    extra.fields = fields;
    extra.commits = std::string(text::trim_unicode(info.commit));
    const auto beat = BREK_TRY(journal::append_typed_into(conn, project_id, std::string("brek"), headline, body,
                                                         std::string("shipped"), std::nullopt, extra));
    BREK_TRY_VOID(record_tags::set_memory_tags(conn, table, *memory_id, info.tags()));
    BREK_TRY_VOID(record_tags::set_beat_tags(conn, beat, info.tags()));
    return Recorded{beat, *memory_id, replaced};
}

void record(BuildInfo info) {
    info.machine = machine_name(mcp_handler::fleet_name(), info.machine, env::value("USER"));
    auto folder = paths::app_support_dir();
    std::optional<int64_t> project;
    if (folder) project = central_stream::active_project_id_for_ref((*folder / "manager").string());
    if (!project) {
        log::info(kLog, "build_record: no Brek project yet; build {} not recorded", info.build);
        return;
    }
    const std::string table = central_stream::enabled() ? "cs_project_memory" : "project_memory";
    std::optional<std::vector<uint8_t>> embedding;
    // A record that will be refused needs no embedding.
    const bool complete = !text::trim_unicode(info.build).empty() && !text::trim_unicode(info.machine).empty();
    if (auto vector = complete ? embed::embed_document(title_text(info), body_text(info, today_utc()))
                               : Result<std::vector<float>>(fail("incomplete"))) {
        const auto blob = project_memory::embedding_to_blob(*vector);
        embedding = std::vector<uint8_t>(blob.begin(), blob.end());
    }
    auto conn = session_log::shared_rw();
    if (!conn) {
        log::warn(kLog, "build_record: build {} not recorded: {}", info.build, conn.error().message);
        return;
    }
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto outcome = record_into(conn->conn(), table, *project, info, embedding, now);
    if (!outcome) {
        log::warn(kLog, "build_record: build {} not recorded: {}", info.build, outcome.error().message);
    } else if (std::holds_alternative<AlreadyRecorded>(*outcome)) {
        log::info(kLog, "build_record: build {} on {} already recorded", info.build, info.machine);
    } else {
        const auto& r = std::get<Recorded>(*outcome);
        log::info(kLog, "build_record: build {} on {} recorded: journal #{}, memory #{} (replaced {})", info.build,
                  info.machine, r.beat_id, r.memory_id,
                  r.replaced ? fmt::format("Some({})", *r.replaced) : std::string("None"));
    }
}

void start(BuildInfo info) {
    // A thread that cannot start records nothing; the next launch tries again.
    (void)thread::spawn_detached("build-record", [info = std::move(info)]() mutable { record(std::move(info)); });
}

}  // namespace brek::build_record
