#include "file_changes/file_changes.h"

#include "base/json.h"
#include "base/text.h"
#include "central_stream/central_stream.h"
#include "session_db/session_db.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>

namespace brek::file_changes {

using nlohmann::json;

namespace {

const json& at(const json& v, std::string_view key) { return brek::json::member_or_null(v, key); }

std::string trimmed(std::string_view s) { return text::trim(s); }

// Lines split at "\n" with one "\r" before it dropped; unlike text::lines a
// final empty piece is kept, as patch readers see it.
template <typename F>
void each_line(std::string_view s, F&& f) {
    size_t start = 0;
    for (;;) {
        const size_t nl = s.find('\n', start);
        std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

int64_t hunk_number(const json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return 0;
        return v.get<int64_t>();
    }
    return 0;
}

struct Current {
    std::string path, op, diff;
};

}  // namespace

FileChange counted(std::string path, std::string op, std::string_view diff) {
    FileChange c;
    c.path = std::move(path);
    c.op = std::move(op);
    each_line(diff, [&](std::string_view line) {
        if (line.starts_with('+')) ++c.adds;
        else if (line.starts_with('-')) ++c.dels;
    });
    if (diff.size() <= kMaxDiffBytes) {
        c.diff = std::string(diff);
    } else {
        size_t cut = kMaxDiffBytes;
        while (cut > 0 && (static_cast<unsigned char>(diff[cut]) & 0xC0) == 0x80) --cut;
        c.diff = std::string(diff.substr(0, cut));
        c.truncated = true;
    }
    return c;
}

std::optional<std::string> patch_text(std::string_view text) {
    const size_t begin = text.find("*** Begin Patch");
    if (begin == std::string_view::npos) return std::nullopt;
    constexpr std::string_view kEnd = "*** End Patch";
    const size_t end = text.find(kEnd, begin);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view patch = text.substr(begin, end + kEnd.size() - begin);
    if (patch.find('\n') != std::string_view::npos) return std::string(patch);
    // Still escaped: the patch rode inside a quoted command line.
    std::string out;
    out.reserve(patch.size());
    for (size_t i = 0; i < patch.size(); ++i) {
        if (patch[i] != '\\' || i + 1 == patch.size()) {
            out.push_back(patch[i]);
            continue;
        }
        const char next = patch[++i];
        if (next == 'n') out.push_back('\n');
        else if (next == 't') out.push_back('\t');
        else if (next == 'r') continue;
        else out.push_back(next);
    }
    return out;
}

std::vector<FileChange> from_apply_patch(std::string_view patch) {
    std::vector<FileChange> out;
    std::optional<Current> cur;
    auto finish = [&] {
        if (cur) out.push_back(counted(std::move(cur->path), std::move(cur->op), cur->diff));
        cur.reset();
    };
    each_line(patch, [&](std::string_view line) {
        if (line.starts_with("*** Add File: ")) {
            finish();
            cur = Current{trimmed(line.substr(14)), "add", "@@ @@\n"};
        } else if (line.starts_with("*** Update File: ") || line.starts_with("*** Delete File: ")) {
            finish();
            cur = Current{trimmed(line.substr(17)), line[4] == 'U' ? "update" : "delete", ""};
        } else if (line.starts_with("*** Begin Patch") || line.starts_with("*** End Patch") || !cur) {
        } else if (line.starts_with("*** Move to: ")) {
            cur->path = trimmed(line.substr(13));
        } else if (line.starts_with("@@")) {
            cur->diff += "@@ @@\n";
        } else if (line.starts_with(' ') || line.starts_with('+') || line.starts_with('-')) {
            cur->diff.append(line);
            cur->diff.push_back('\n');
        }
    });
    finish();
    return out;
}

std::vector<FileChange> from_codex_line(const json& line) {
    if (!at(line, "type").is_string() || at(line, "type").get_ref<const std::string&>() != "response_item") return {};
    const json& payload = at(line, "payload");
    const json& type = at(payload, "type");
    if (!type.is_string()) return {};
    const json* args = nullptr;
    if (type.get_ref<const std::string&>() == "function_call") args = brek::json::member(payload, "arguments");
    else if (type.get_ref<const std::string&>() == "custom_tool_call") args = brek::json::member(payload, "input");
    if (!args || !args->is_string()) return {};
    const auto patch = patch_text(args->get_ref<const std::string&>());
    if (!patch) return {};
    return from_apply_patch(*patch);
}

std::string hunk_text(const json& hunk) {
    std::string out = "@@ -" + std::to_string(hunk_number(at(hunk, "oldStart"))) + "," +
                      std::to_string(hunk_number(at(hunk, "oldLines"))) + " +" +
                      std::to_string(hunk_number(at(hunk, "newStart"))) + "," +
                      std::to_string(hunk_number(at(hunk, "newLines"))) + " @@\n";
    const json& lines = at(hunk, "lines");
    if (lines.is_array())
        for (const json& l : lines)
            if (l.is_string()) out += l.get_ref<const std::string&>() + "\n";
    return out;
}

std::vector<FileChange> from_claude_line(const json& line) {
    const json& r = at(line, "toolUseResult");
    if (!r.is_object()) return {};
    const json& files = at(at(r, "bashEditDiff"), "files");
    if (files.is_array()) {
        std::vector<FileChange> out;
        for (const json& f : files) {
            const json& path = at(f, "filePath");
            const json& hunks = at(f, "hunks");
            if (!path.is_string() || !hunks.is_array() || hunks.empty()) continue;
            std::string diff;
            for (const json& h : hunks) diff += hunk_text(h);
            out.push_back(counted(path.get<std::string>(), "update", diff));
        }
        return out;
    }
    const json& path = at(r, "filePath");
    if (!path.is_string()) return {};
    if (at(r, "type") == "create") {
        const json& content = at(r, "content");
        const std::string text = content.is_string() ? content.get<std::string>() : std::string();
        const auto lines = text::lines(text);
        std::string diff = "@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
        for (const auto l : lines) {
            diff.push_back('+');
            diff.append(l);
            diff.push_back('\n');
        }
        return {counted(path.get<std::string>(), "add", diff)};
    }
    if (at(r, "staged") == true) return {};
    const json& patch = at(r, "structuredPatch");
    if (!patch.is_array() || patch.empty()) return {};
    std::string diff;
    for (const json& h : patch) diff += hunk_text(h);
    return {counted(path.get<std::string>(), "update", diff)};
}

std::vector<FileSummary> summarize(const std::vector<std::pair<double, FileChange>>& changes) {
    std::vector<FileSummary> out;
    std::map<std::string, size_t> index;
    for (const auto& [ts, c] : changes) {
        const auto [it, fresh] = index.try_emplace(c.path, out.size());
        if (fresh) {
            out.push_back({c.path, c.op, c.adds, c.dels, 1, c.diff, ts});
            continue;
        }
        FileSummary& s = out[it->second];
        s.op = c.op;
        s.adds += c.adds;
        s.dels += c.dels;
        s.changes += 1;
        s.diff += c.diff;
        s.last_ts = std::max(s.last_ts, ts);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.last_ts > b.last_ts; });
    return out;
}

Result<std::string> to_json(const FileChange& c) {
    return brek::json::Writer()
        .str("path", c.path)
        .str("op", c.op)
        .num("adds", c.adds)
        .num("dels", c.dels)
        .str("diff", c.diff)
        .boolean("truncated", c.truncated)
        .finish();
}

std::optional<FileChange> from_json(std::string_view payload) {
    auto v = brek::json::parse(payload);
    if (!v || !v->is_object()) return std::nullopt;
    const json &path = at(*v, "path"), &op = at(*v, "op"), &adds = at(*v, "adds"), &dels = at(*v, "dels"),
               &diff = at(*v, "diff"), &truncated = at(*v, "truncated");
    auto count = [](const json& n) -> std::optional<uint32_t> {
        if (!n.is_number_unsigned() && !(n.is_number_integer() && n.get<int64_t>() >= 0)) return std::nullopt;
        const uint64_t u = n.get<uint64_t>();
        if (u > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        return static_cast<uint32_t>(u);
    };
    const auto a = count(adds), d = count(dels);
    if (!path.is_string() || !op.is_string() || !diff.is_string() || !a || !d) return std::nullopt;
    if (!truncated.is_null() && !truncated.is_boolean()) return std::nullopt;
    return FileChange{path.get<std::string>(), op.get<std::string>(), diff.get<std::string>(), *a, *d,
                      truncated.is_boolean() && truncated.get<bool>()};
}

std::optional<std::string> changes_json(int64_t session_id) {
    auto conn = session_db::shared_ro();
    if (!conn) return std::nullopt;
    const auto cs = central_stream::cs_session_id(*conn, session_id);
    if (!cs) return std::nullopt;
    auto stmt = conn->prepare("SELECT ts, payload FROM cs_events WHERE session_id = ?1 AND kind = ?2 ORDER BY ts, id");
    if (!stmt || !stmt->bind_all(*cs, "file_change")) return std::nullopt;
    std::vector<std::pair<double, FileChange>> changes;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::nullopt;
        if (!*more) break;
        auto change = from_json(stmt->text(1));
        if (change) changes.emplace_back(stmt->real_opt(0).value_or(0), std::move(*change));
    }
    json files = json::array();
    for (const auto& s : summarize(changes))
        files.push_back({{"adds", s.adds}, {"changes", s.changes}, {"dels", s.dels}, {"diff", s.diff},
                         {"last_ts", s.last_ts}, {"op", s.op}, {"path", s.path}});
    return json{{"files", std::move(files)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

int64_t changed_file_count(int64_t session_id) {
    auto conn = session_db::shared_ro();
    if (!conn) return 0;
    const auto cs = central_stream::cs_session_id(*conn, session_id);
    if (!cs) return 0;
    auto n = conn->query_int(
        "SELECT COUNT(DISTINCT json_extract(payload, '$.path')) FROM cs_events WHERE session_id = ?1 AND kind = ?2",
        *cs, "file_change");
    if (!n || !*n) return 0;
    return **n;
}

}  // namespace brek::file_changes
