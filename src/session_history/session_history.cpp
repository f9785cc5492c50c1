#include "session_history/session_history.h"

#include "session_log/db.h"
#include "session_snapshot/store.h"
#include "session_snapshot/transcript.h"
#include "session_snapshot/user_queries.h"
#include "snapshot_capture/snapshot_capture.h"
#include "snapshot_search/snapshot_search.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace brek::session_history {

namespace {

using json = nlohmann::json;

// A signed 64-bit whole number; fractions and larger numbers count as absent.
std::optional<int64_t> integer(const json& a, const char* key) {
    auto it = a.find(key);
    if (it == a.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return int64_t(it->get<uint64_t>());
    return std::nullopt;
}

// Optional sign, then digits only, within the signed 64-bit range.
std::optional<int64_t> decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    const std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

std::string utc_minute(double seconds) {
    using namespace std::chrono;
    const sys_seconds t{std::chrono::seconds{int64_t(std::floor(std::isfinite(seconds) ? seconds : 0))}};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                       hms.hours().count(), hms.minutes().count());
}

// At most 500 bytes, cut back to the last whole character, then "...".
std::string shown(const std::string& content) {
    if (content.size() <= 500) return content;
    size_t end = 500;
    while (end > 0 && (static_cast<unsigned char>(content[end]) & 0xC0) == 0x80) --end;
    return content.substr(0, end) + "...";
}

json hit_json(const snapshot_search::SnapshotResult& hit, bool debug) {
    json o = json::object();
    o["content"] = shown(hit.content);
    o["kind"] = hit.kind;
    if (hit.source == "cs") o["id"] = fmt::format("cs:{}", hit.id);
    else o["id"] = hit.id;
    o["where"] = fmt::format("{}/{} @ {}", hit.project_name.value_or("—"), hit.tmux_session_name, hit.machine_id);
    o["when"] = utc_minute(hit.captured_at);
    if (debug) {
        o["source"] = hit.source;
        o["score"] = fmt::format("{:.3f}", hit.score);
        o["captured_at"] = std::isfinite(hit.captured_at) ? json(hit.captured_at) : json();
        o["session"] = hit.tmux_session_name;
        o["machine"] = hit.machine_id;
        o["project"] = hit.project_name ? json(*hit.project_name) : json();
    }
    return o;
}

json transcript_json(const session_snapshot::SessionTranscript& t) {
    json entries = json::array();
    for (const auto& e : t.entries) {
        json o = json::object();
        o["content"] = e.content;
        o["source"] = e.source;
        o["timestamp"] = e.timestamp;
        if (e.topic) o["topic"] = *e.topic;
        entries.push_back(std::move(o));
    }
    json out = json::object();
    out["entries"] = std::move(entries);
    out["machine_id"] = t.machine_id;
    out["tmux_session_name"] = t.tmux_session_name;
    out["truncated"] = t.truncated;
    return out;
}

// Pretty text that never throws on the invalid UTF-8 a pane may hold.
std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

}  // namespace

Result<std::string> tool_session_history(const json& a) {
    auto it = a.find("action");
    if (it == a.end() || !it->is_string()) return fail("missing 'action'");
    const std::string action = it->get<std::string>();

    if (action == "search") {
        auto q = a.find("query");
        if (q == a.end() || !q->is_string()) return fail("missing 'query' for search");
        const int64_t top_k = integer(a, "top_k").value_or(10);
        std::optional<std::string> project;
        if (auto p = a.find("project"); p != a.end() && p->is_string()) project = p->get<std::string>();
        const bool debug = a.contains("debug") && a["debug"].is_boolean() && a["debug"].get<bool>();
        const auto hits =
            BREK_TRY(snapshot_search::search(q->get<std::string>(), size_t(std::max<int64_t>(top_k, 0)), project));
        if (hits.empty()) return std::string("No matching session history found. Try 'capture' first to snapshot active sessions.");
        json out = json::array();
        for (const auto& h : hits) out.push_back(hit_json(h, debug));
        return pretty(out);
    }
    if (action == "fetch_session") {
        std::optional<double> window;
        if (auto w = a.find("around_seconds"); w != a.end() && w->is_number()) window = w->get<double>();
        const int64_t limit = integer(a, "max_entries").value_or(200);
        auto id = a.find("id");
        const char* missing = "missing 'id' (from a prior search)";
        if (id == a.end()) return fail(missing);
        if (id->is_number_integer()) {
            return pretty(transcript_json(BREK_TRY(session_snapshot::fetch_session(id->get<int64_t>(), window, limit))));
        }
        if (!id->is_string()) return fail(missing);
        const std::string text = id->get<std::string>();
        if (text.starts_with("cs:")) {
            auto turn = decimal(std::string_view(text).substr(3));
            if (!turn) return fail(fmt::format("malformed cs id '{}'", text));
            return pretty(transcript_json(BREK_TRY(session_snapshot::fetch_session_around_turn(*turn, window, limit))));
        }
        auto snapshot = decimal(text);
        if (!snapshot) return fail(missing);
        return pretty(transcript_json(BREK_TRY(session_snapshot::fetch_session(*snapshot, window, limit))));
    }
    if (action == "capture") {
        const int64_t captured = BREK_TRY(snapshot_capture::capture_all());
        const int64_t embedded = snapshot_search::embed_pending().value_or(0);
        return fmt::format("Captured {} new chunks, embedded {}.", captured, embedded);
    }
    if (action == "import_user_queries") {
        const auto counts = BREK_TRY(session_snapshot::import_user_queries());
        return fmt::format("Imported {} new user queries (scanned {}). They'll be embedded by the next backfill sweep.",
                           counts.inserted, counts.scanned);
    }
    if (action == "status") {
        auto ro = BREK_TRY(session_log::shared_ro());
        auto count = [&](const char* sql) {
            auto n = ro.query_int(sql);
            return n && *n ? **n : int64_t{0};
        };
        json out = json::object();
        out["sessions_captured"] = count("SELECT COUNT(DISTINCT tmux_session_name) FROM session_snapshots");
        out["total_snapshots"] = count("SELECT COUNT(*) FROM session_snapshots");
        out["with_embeddings"] = count("SELECT COUNT(*) FROM session_snapshots WHERE embedding IS NOT NULL");
        return out.dump();
    }
    if (action == "cleanup") {
        const auto c = BREK_TRY(session_snapshot::cleanup_existing());
        json out = json::object();
        out["deduped"] = c.deduped;
        out["deleted"] = c.deleted;
        out["rewritten"] = c.rewritten;
        out["scanned"] = c.scanned;
        out["unchanged"] = c.unchanged;
        return out.dump();
    }
    return fail(fmt::format(
        "Unknown session_history action: {}. Use search, fetch_session, capture, import_user_queries, status, or "
        "cleanup.",
        action));
}

}  // namespace brek::session_history
