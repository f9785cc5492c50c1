#include "capture_flagger/capture_flagger.h"

#include "base/text.h"
#include "vector_bytes/vector_bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <regex>

namespace brek::capture_flagger {
namespace {

constexpr std::string_view kDecision =
    R"(\b(from now on|every time|by default|in general|going forward|on a regular basis|regularly|every day|every morning|every night)\b|\b(always|never) (use|ask|send|start|keep|do|run|call|check|put|show|close|delete|ship)\b|\bi (prefer|like|love|don'?t like|hate|'d rather|would rather)\b|\b(go|going) with\b|\bi'?m (fine|ok|okay|happy) with\b|\bstick (to|with)\b|\binstead of\b|\brather than\b|\bi want (more|less)\b|\b(keep|make) (it|them|this|that|the \w+) (low|high|simple|short|minimal|clean|premium|more|less|bigger|smaller|dark|light)\b|\b(should|must) (be|feel|look|always|never)\b|\bi want (it|this|that|them|the)( \w+){0,3} to (be|feel|look|have|show)\b|\b(style|design|colou?r|layout|theme|font|tone|naming|title)\b.{0,100}\b(let'?s|i want|should|go with|prefer|keep)\b|\b(let'?s|i want|should|go with|prefer|keep)\b.{0,60}\b(style|colou?r|layout|theme|font|tone|naming|title)\b|\b(don'?t|do not|never) (use|ship|send|start|make|call|put|show|train on|delete|close)\b)";

constexpr std::string_view kFact =
    R"(\bi'?m (going|flying|travell?ing|leaving|back|away|busy|free|attending|applying|registered|out|off)\b|\bi (booked|registered|applied|have a|live|work|will be|sleep|wake|fly|leave|went to)\b|\bmy (daughter|wife|son|family|email|address|gmail|phone|flight|trip|hotel|ticket|birthday|account|bank|home|flat|school|doctor)\b|\bwe (booked|are going|will be)\b|\bi'?m (looking to|planning to|thinking of|thinking about|wondering whether)\b|\bi (need|have) to (go|be|fly|travel|attend|leave)\b|\bi have (another|a second|two)\b|\bmy (other|second) (email|gmail|id|account|number)\b)";

constexpr std::array<const char*, 14> kDurable = {
    "I like this style, keep it like this",
    "I prefer the white colour over the blue one",
    "Let's go with option B",
    "From now on always ask me before closing an agent",
    "Never use ElevenLabs audio for training",
    "I'm flying to Mumbai on the 19th and back on the 21st",
    "My daughter's school is closed next week",
    "The pricing page should make the one-time price as prominent as the subscription",
    "I don't like this colour, it is out of character with the rest",
    "Use an A100 by default for training runs",
    "I have a second Gmail address",
    "The pill should feel premium, like a glass effect",
    "I'm thinking of applying for the job at Apple",
    "Keep the image set low detail, no text",
};

constexpr std::array<const char*, 14> kTransient = {
    "Okay, let's run the training now",
    "Go ahead and do it",
    "Can you check the logs for me?",
    "I have to go to class now",
    "Let me know when it's done",
    "Don't use the A100, I was just asking how it is",
    "What is the status of the build?",
    "I want you to compare these two results",
    "Check the licence page for this dataset",
    "Let's try that and see what happens",
    "I mean, we should be able to do this somehow",
    "Find all the slash commands available in the terminal",
    "Yes, do the clean up on the Air",
    "Is the base run still going?",
};

const std::regex& decision_rx() {
    static const std::regex rx(std::string(kDecision), std::regex::ECMAScript | std::regex::icase);
    return rx;
}
const std::regex& fact_rx() {
    static const std::regex rx(std::string(kFact), std::regex::ECMAScript | std::regex::icase);
    return rx;
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    float s = 0;
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

std::string utc_date(double t) {
    const std::time_t secs = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string collapsed(std::string_view s) {
    std::string out;
    bool gap = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out += c;
    }
    if (gap && !out.empty()) out += ' ';
    return out;
}

std::string first_chars(std::string_view s, size_t n) {
    const auto chars = text::to_utf32(s);
    if (chars.size() <= n) return std::string(s);
    return text::from_utf32(std::u32string_view(chars).substr(0, n));
}

std::vector<float> blob_col(const sql::Statement& stmt, int col) {
    const auto bytes = stmt.blob(col);
    return vector_bytes::to_floats(std::span<const uint8_t>(bytes));
}

bool has(const std::vector<CaptureFlag>& fs, CaptureFlag f) { return std::find(fs.begin(), fs.end(), f) != fs.end(); }

std::string flags_text(const std::vector<CaptureFlag>& fs) {
    std::string out;
    for (auto f : fs) out += (out.empty() ? "" : ",") + std::string(f == CaptureFlag::Decision ? "decision" : "fact");
    return out;
}

}  // namespace

std::optional<std::string> user_text(std::string_view content) {
    std::string_view msg = content;
    if (msg.starts_with("[brek] The user is now on ")) {
        const auto nl = msg.find('\n');
        msg = nl == std::string_view::npos ? std::string_view() : msg.substr(nl + 1);
    }
    std::string t = text::trim(msg);
    if (t.size() < 8 || t.size() > 2000) return std::nullopt;
    if (t.starts_with("[voice:transcript]")) return text::trim(std::string_view(t).substr(18));
    if (t.starts_with("[mesh:ios/user-phone")) {
        const auto close = t.find(']');
        if (close == std::string::npos) return std::nullopt;
        auto rest = text::trim(std::string_view(t).substr(close + 1));
        if (rest.empty()) return std::nullopt;
        return rest;
    }
    if (t.starts_with('<') || t.starts_with('[')) return std::nullopt;
    for (auto prefix : {"Another Claude", "_Engineer", "gpu-watch", "This session is being continued", "Caveat:", "Read ",
                        "Base directory"})
        if (t.starts_with(prefix)) return std::nullopt;
    return t;
}

std::vector<CaptureFlag> flags(std::string_view text) {
    std::vector<CaptureFlag> out;
    const std::string owned(text);
    if (std::regex_search(owned, decision_rx())) out.push_back(CaptureFlag::Decision);
    if (std::regex_search(owned, fact_rx())) out.push_back(CaptureFlag::Fact);
    return out;
}

float top3_mean(const std::vector<float>& v, const std::vector<std::vector<float>>& set) {
    if (set.empty()) return 0;
    std::vector<float> products;
    products.reserve(set.size());
    for (const auto& s : set) products.push_back(dot(v, s));
    std::sort(products.begin(), products.end(), std::greater<>());
    const size_t n = std::min<size_t>(3, products.size());
    float sum = 0;
    for (size_t i = 0; i < n; ++i) sum += products[i];
    return sum / static_cast<float>(n);
}

float durability_margin(const std::vector<float>& v, const std::vector<std::vector<float>>& durable,
                        const std::vector<std::vector<float>>& transient) {
    return top3_mean(v, durable) - top3_mean(v, transient);
}

bool written(const std::vector<float>& v, const std::vector<MemoryVector>& memory, double time) {
    if (v.empty() || memory.empty()) return false;
    for (const auto& [created, m] : memory) {
        if (created < time - kWrittenBefore || created > time + kWrittenAfter) continue;
        if (m.size() != v.size()) continue;
        if (dot(v, m) >= kWrittenThreshold) return true;
    }
    return false;
}

std::vector<float> blob_vec(std::string_view blob) { return vector_bytes::to_floats(blob); }

Result<std::vector<MemoryVector>> memory_vectors(sql::Connection& conn, const std::string& memory_table,
                                                 int64_t project_id, int64_t second_project_id, double from, double to) {
    // The table name is one of the two memory tables, chosen by the caller, never by input.
    auto stmt = BREK_TRY(conn.prepare(fmt::format(
        "SELECT created_at, embedding FROM {} WHERE project_id IN (?1, ?2) AND embedding IS NOT NULL "
        "AND created_at BETWEEN ?3 AND ?4",
        memory_table)));
    BREK_TRY_VOID(stmt.bind_all(project_id, second_project_id, from, to));
    std::vector<MemoryVector> out;
    while (BREK_TRY(stmt.step())) out.emplace_back(stmt.real(0), blob_col(stmt, 1));
    return out;
}

Result<UnwrittenPass> unwritten(sql::Connection& conn, const std::string& memory_table, int64_t project_id,
                                int64_t second_project_id, const Embed& embed, double since, double until) {
    const auto memory = BREK_TRY(
        memory_vectors(conn, memory_table, project_id, second_project_id, since - kWrittenBefore, until + kWrittenAfter));
    struct Turn {
        int64_t id;
        double started_at;
        std::string content;
        std::vector<float> vector;
    };
    std::vector<Turn> turns;
    {
        auto stmt = BREK_TRY(conn.prepare(
            "SELECT t.id, t.started_at, t.content, e.embedding FROM cs_turns t "
            "JOIN cs_agent_sessions s ON s.id = t.session_id "
            "LEFT JOIN cs_turn_embeddings e ON e.turn_id = t.id "
            "WHERE t.role = 'human' AND s.project_id = ?1 AND t.started_at BETWEEN ?2 AND ?3 ORDER BY t.started_at"));
        BREK_TRY_VOID(stmt.bind_all(project_id, since, until));
        while (BREK_TRY(stmt.step()))
            turns.push_back(Turn{stmt.int64(0), stmt.real(1), stmt.text(2), blob_col(stmt, 3)});
    }
    std::optional<std::pair<std::vector<std::vector<float>>, std::vector<std::vector<float>>>> refs;
    {
        std::vector<std::vector<float>> durable, transient;
        bool all = true;
        for (const char* s : kDurable) {
            auto v = embed ? embed(s) : std::nullopt;
            if (!v) { all = false; break; }
            durable.push_back(std::move(*v));
        }
        for (const char* s : kTransient) {
            if (!all) break;
            auto v = embed ? embed(s) : std::nullopt;
            if (!v) { all = false; break; }
            transient.push_back(std::move(*v));
        }
        if (all) refs.emplace(std::move(durable), std::move(transient));
    }
    UnwrittenPass pass;
    for (auto& turn : turns) {
        auto text = user_text(turn.content);
        if (!text) continue;
        auto fs = flags(*text);
        if (fs.empty()) continue;
        std::vector<float> v = std::move(turn.vector);
        if (v.empty()) {
            if (auto e = embed ? embed(*text) : std::nullopt) v = std::move(*e);
        }
        if (v.empty()) {
            ++pass.without_vector;
            continue;
        }
        std::optional<float> margin;
        if (refs) {
            margin = durability_margin(v, refs->first, refs->second);
            if (*margin <= 0) continue;
        }
        if (written(v, memory, turn.started_at)) continue;
        pass.proposals.push_back(Unwritten{turn.id, turn.started_at, std::move(*text), std::move(fs), margin});
    }
    return pass;
}

Result<void> create_labels_table(sql::Connection& conn) {
    return conn.exec(
        "CREATE TABLE IF NOT EXISTS capture_labels (turn_id INTEGER PRIMARY KEY, verdict TEXT NOT NULL, flags TEXT, "
        "margin REAL, memory_id INTEGER, labelled_by INTEGER, labelled_at REAL NOT NULL)");
}

std::expected<int64_t, std::string> record_label(sql::Connection& conn, int64_t turn_id, std::string_view verdict,
                                                 const std::vector<CaptureFlag>& fs, std::optional<float> margin,
                                                 std::optional<int64_t> memory_id, std::optional<int64_t> labelled_by,
                                                 double now) {
    if (verdict != "accept" && verdict != "reject")
        return std::unexpected(fmt::format("verdict must be accept or reject, not '{}'", verdict));
    auto run = [&]() -> Result<int64_t> {
        BREK_TRY_VOID(create_labels_table(conn));
        std::optional<double> wide;
        if (margin) wide = static_cast<double>(*margin);
        BREK_TRY_VOID(conn.execute(
            "INSERT OR REPLACE INTO capture_labels (turn_id, verdict, flags, margin, memory_id, labelled_by, labelled_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            turn_id, verdict, flags_text(fs), wide, memory_id, labelled_by, now));
        return BREK_TRY(conn.query_int("SELECT COUNT(*) FROM capture_labels")).value_or(0);
    };
    auto counted = run();
    if (!counted) return std::unexpected(counted.error().message);
    return *counted;
}

std::pair<int64_t, int64_t> label_counts(sql::Connection& conn) {
    auto stmt = conn.prepare("SELECT COUNT(*), COALESCE(SUM(verdict = 'accept'), 0) FROM capture_labels");
    if (!stmt) return {0, 0};
    auto row = stmt->step();
    if (!row || !*row) return {0, 0};
    return {stmt->int64(0), stmt->int64(1)};
}

std::set<int64_t> labelled_turns(sql::Connection& conn) {
    std::set<int64_t> out;
    auto stmt = conn.prepare("SELECT turn_id FROM capture_labels");
    if (!stmt) return out;
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) break;
        out.insert(stmt->int64(0));
    }
    return out;
}

std::string digest_with_labels(const std::vector<Unwritten>& proposals, std::string_view project, int64_t labels,
                               int64_t accepted) {
    if (proposals.empty())
        return fmt::format("No unwritten decisions or user facts in '{}' for this window.\n", project);
    std::string out = fmt::format(
        "Proposals for '{}' ({} turns of the user's with nothing written; nothing is saved until you write it):\n",
        project, proposals.size());
    struct Group {
        CaptureFlag flag;
        const char* heading;
        const char* instruction;
    };
    const Group groups[] = {
        {CaptureFlag::Decision, "DECISIONS", "`memory add layer:\"decision\" key:\"<topic>\"`"},
        {CaptureFlag::Fact, "USER FACTS",
         "Brek: `memory add layer:\"user\" key:\"<slot>\"`; a project Manager: send it to Brek"},
    };
    for (const auto& g : groups) {
        size_t n = 0;
        for (const auto& p : proposals) n += has(p.flags, g.flag);
        if (n == 0) continue;
        out += fmt::format("\n{} ({}): confirm with {}\n", g.heading, n, g.instruction);
        for (const auto& p : proposals)
            if (has(p.flags, g.flag))
                out += fmt::format("- turn {} ({}): \"{}\"\n", p.turn_id, utc_date(p.started_at),
                                   first_chars(collapsed(p.text), 140));
    }
    out += fmt::format(
        "\nFor each: write it, then `handover action:\"label\" turn:<id> verdict:\"accept\"`; or `verdict:\"reject\"`. "
        "Labels so far: {} ({} accepted); the on-device head is trained at {}.\n",
        labels, accepted, kTrainAt);
    return out;
}

std::string digest(const std::vector<Unwritten>& proposals, std::string_view project) {
    return digest_with_labels(proposals, project, 0, 0);
}

}  // namespace brek::capture_flagger
