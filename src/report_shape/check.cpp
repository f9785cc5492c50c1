// Measuring a text against the report shape.

#include "report_shape/report_shape.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace brek::report_shape {
namespace {

constexpr std::array<std::string_view, 6> kRows = {"DONE", "FAIL", "CAUTION", "NEED", "NEXT", "NOTE"};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool deco(char c) { return c == '*' || c == '_' || c == '`'; }

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Split at every "\n", keeping empty pieces (and a last empty one after a final "\n").
std::vector<std::string_view> cut_lines(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
}

int row_rank(std::string_view name) {
    for (size_t i = 0; i < kRows.size(); ++i)
        if (kRows[i] == name) return static_cast<int>(i);
    return -1;
}

// The row name that starts the line and the body after it; TABLE included.
std::optional<Row> row_line(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && (blank(line[i]) || line[i] == '#' || deco(line[i]))) ++i;
    const std::string_view at = line.substr(i);
    static constexpr std::array<std::string_view, 7> kNames = {"DONE", "FAIL", "CAUTION", "NEED",
                                                               "NEXT", "NOTE", "TABLE"};
    for (auto name : kNames) {
        if (!at.starts_with(name)) continue;
        size_t j = name.size();
        while (j < at.size() && deco(at[j])) ++j;
        if (j < at.size() && !blank(at[j]) && at[j] != ':') continue;
        if (j < at.size() && at[j] == ':') {
            while (j < at.size() && at[j] == ':') ++j;
            while (j < at.size() && deco(at[j])) ++j;
        }
        return Row{std::string(name), std::string(trim_view(at.substr(j)))};
    }
    return std::nullopt;
}

size_t line_count(std::string_view body) {
    const size_t breaks = static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));
    return body.ends_with('\n') ? breaks : breaks + 1;
}

// Letters and digits of any script. Outside ASCII, everything but the common
// blocks of spaces, punctuation and symbols counts as a letter: a false
// "letter" only spares an idiom, it never invents one.
bool letter_or_digit(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    if (c <= 0xBF || c == 0xD7 || c == 0xF7) return false;
    if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFE30 && c <= 0xFE4F) ||
        (c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || c == 0xFFFD || (c >= 0x1F000 && c <= 0x1FAFF))
        return false;
    return true;
}

// The code point that ends just before `pos`, and the one that starts at `pos`.
char32_t code_point_before(std::string_view s, size_t pos) {
    size_t b = pos - 1;
    while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && pos - b < 4) --b;
    const auto u = text::to_utf32(s.substr(b, pos - b));
    return u.empty() ? U' ' : u.back();
}
char32_t code_point_at(std::string_view s, size_t pos) {
    const auto u = text::to_utf32(s.substr(pos, std::min<size_t>(4, s.size() - pos)));
    return u.empty() ? U' ' : u.front();
}

bool idiom_in(std::string_view hay, std::string_view idiom) {
    if (idiom.empty()) return false;
    for (size_t at = hay.find(idiom); at != std::string_view::npos; at = hay.find(idiom, at + 1)) {
        const bool free_before = at == 0 || !letter_or_digit(code_point_before(hay, at));
        const size_t end = at + idiom.size();
        const bool free_after = end >= hay.size() || !letter_or_digit(code_point_at(hay, end));
        if (free_before && free_after) return true;
    }
    return false;
}

std::filesystem::path settings_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return std::filesystem::path(home) / ".brek";
}

// The file's text when it is there, small enough and UTF-8.
std::optional<std::string> read_setting(const char* name) {
    const auto dir = settings_dir();
    if (dir.empty()) return std::nullopt;
    std::ifstream in(dir / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(kMaxSettingsFileBytes + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    if (data.size() > kMaxSettingsFileBytes || !text::is_valid_utf8(data)) return std::nullopt;
    return data;
}

std::optional<unsigned> parse_count(std::string_view v) {
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    unsigned out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return out;
}

std::string first_words(std::string_view sentence, size_t n) {
    auto w = text::words(sentence);
    std::string out;
    for (size_t i = 0; i < w.size() && i < n; ++i) {
        if (i) out += ' ';
        out += w[i];
    }
    return out;
}

}  // namespace

std::optional<Mode> parse_mode(std::string_view text) {
    const std::string t = text::ascii_lower(text::trim(text));
    if (t.empty() || t == "0" || t == "off") return Mode::Off;
    if (t == "1" || t == "soft") return Mode::Soft;
    if (t == "2" || t == "hard") return Mode::Hard;
    return std::nullopt;
}

std::string_view mode_name(Mode m) {
    switch (m) {
    case Mode::Off: return "off";
    case Mode::Soft: return "soft";
    case Mode::Hard: return "hard";
    }
    return "off";
}

Caps Caps::parse(std::string_view text) {
    Caps caps;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(",\n\r", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view entry = trim_view(text.substr(start, end - start));
        start = end + 1;
        if (entry.empty() || entry.starts_with('#')) continue;
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim_view(entry.substr(0, eq));
        const auto value = parse_count(trim_view(entry.substr(eq + 1)));
        if (!value) continue;
        if (key == "sentence") caps.sentence = *value;
        else if (key == "result_lines") caps.result_lines = *value;
        else if (key == "result") caps.result = *value;
        else if (key == "row_lines") caps.row_lines = *value;
        else if (key == "row") caps.row = *value;
        else if (key == "note") caps.note = *value;
        else if (key == "note_sentences") caps.note_sentences = *value;
    }
    return caps;
}

std::string Verdict::summary() const {
    std::string out;
    for (size_t i = 0; i < findings.size(); ++i) {
        if (i) out += "; ";
        out += findings[i];
    }
    return out;
}

const std::vector<std::string>& builtin_idioms() {
    static const std::vector<std::string> list = {
        "low-hanging fruit", "low hanging fruit", "circle back", "under the hood", "at the end of the day",
        "move the needle", "touch base", "on the same page", "hit the ground running", "boil the ocean",
        "silver bullet", "the ball is in your court", "bandwidth to", "deep dive", "double-click on",
        "going forward", "moving forward", "in a nutshell", "long story short", "needless to say",
        "it goes without saying", "with that said", "that being said", "rest assured", "happy to", "feel free",
        "great question", "good call", "you are right", "you're right", "you're absolutely right", "thank you",
        "thanks", "sorry", "apologies", "apologise", "apologize", "good night", "hope this helps", "let me know",
        "as an ai"};
    return list;
}

std::string report_template() {
    return "DONE     <what finished, one line, or ->\n"
           "FAIL     <what did not work, one line, or ->\n"
           "CAUTION  <what the reader must know before acting, or ->\n"
           "NEED     <one question with its options, or ->\n"
           "NEXT     <what happens next and who does it, or ->\n"
           "NOTE     <up to three plain sentences for anything else, or ->";
}

Mode mode() {
    if (const char* env = std::getenv("BREK_REPORT_SHAPE"))
        if (auto m = parse_mode(env)) return *m;
    if (auto file = read_setting("report_shape.mode"))
        if (auto m = parse_mode(*file)) return *m;
    return Mode::Off;
}

Caps caps() {
    auto file = read_setting("report_shape.caps");
    return file ? Caps::parse(*file) : Caps{};
}

std::vector<std::string> idioms() {
    std::vector<std::string> out;
    if (auto file = read_setting("idioms.txt"))
        for (auto line : cut_lines(*file)) {
            std::string phrase = text::ascii_lower(trim_view(line));
            if (!phrase.empty() && !phrase.starts_with('#')) out.push_back(std::move(phrase));
        }
    if (out.empty()) return builtin_idioms();
    return out;
}

std::string agent_prose(std::string_view text) {
    std::string out;
    bool first = true;
    std::string_view fence;  // empty outside a fenced block
    for (auto line : cut_lines(text)) {
        std::string_view lead = line;
        while (!lead.empty() && blank(lead.front())) lead.remove_prefix(1);
        if (!fence.empty()) {
            if (lead.starts_with(fence)) fence = {};
            continue;
        }
        if (lead.starts_with("```")) {
            fence = "```";
            continue;
        }
        if (lead.starts_with("~~~")) {
            fence = "~~~";
            continue;
        }
        if (lead.starts_with("[brek-system]") || lead.starts_with("[brek house rules") ||
            lead.starts_with("\u26a0 off-shape"))
            continue;
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

Split split_rows(std::string_view prose) {
    Split s;
    bool after_table = false;
    bool blank_mark = false;
    for (auto raw : cut_lines(prose)) {
        if (after_table) continue;
        std::string_view line = raw;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto row = row_line(line)) {
            if (row->name == "TABLE") {
                after_table = true;
                continue;
            }
            s.rows.push_back(std::move(*row));
            blank_mark = false;
            continue;
        }
        const std::string_view t = trim_view(line);
        if (s.rows.empty()) {
            if (!t.empty()) s.before.emplace_back(t);
            continue;
        }
        auto& last = s.rows.back();
        if (t.empty()) {
            if (!last.body.empty()) blank_mark = true;
            continue;
        }
        if (last.name == "NOTE" && blank_mark) {
            s.after.emplace_back(t);
            continue;
        }
        if (!last.body.empty()) last.body += '\n';
        last.body += t;
    }
    return s;
}

size_t word_count(std::string_view text) { return text::words(text).size(); }

std::vector<std::string> sentences(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(".!?", start);
        if (end == std::string_view::npos) end = text.size();
        const auto piece = trim_view(text.substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

size_t rows_present(std::string_view text) {
    std::set<std::string> names;
    for (const auto& r : split_rows(agent_prose(text)).rows) names.insert(r.name);
    return names.size();
}

std::vector<RowMeasure> measure(std::string_view text) {
    std::vector<RowMeasure> out;
    for (const auto& r : split_rows(agent_prose(text)).rows) {
        if (r.body.empty() || r.body == "-" || r.body == "\u2014") continue;
        RowMeasure m{r.name, line_count(r.body), word_count(r.body), 0, 0};
        const auto parts = sentences(r.body);
        m.sentences = parts.size();
        for (const auto& p : parts) m.longest_sentence_words = std::max(m.longest_sentence_words, word_count(p));
        out.push_back(std::move(m));
    }
    return out;
}

Verdict check(std::string_view text) { return check_with_caps(text, idioms(), caps()); }

Verdict check_with(std::string_view text, const std::vector<std::string>& list) {
    return check_with_caps(text, list, Caps{});
}

Verdict check_with_caps(std::string_view text, const std::vector<std::string>& list, const Caps& caps) {
    Verdict v;
    auto& f = v.findings;
    const std::string prose = agent_prose(text);
    const Split split = split_rows(prose);
    if (split.rows.empty()) {
        f.emplace_back("no report rows (DONE / FAIL / CAUTION / NEED / NEXT / NOTE)");
    } else {
        if (const size_t n = split.before.size())
            f.push_back(fmt::format("{} line{} of prose before DONE", n, n == 1 ? "" : "s"));
        if (const size_t n = split.after.size())
            f.push_back(fmt::format("{} line{} of prose after the table (put it in NOTE or under TABLE)", n,
                                    n == 1 ? "" : "s"));
        std::set<std::string> seen;
        for (const auto& r : split.rows) seen.insert(r.name);
        std::string missing;
        for (auto name : kRows)
            if (!seen.contains(std::string(name))) missing += (missing.empty() ? "" : ", ") + std::string(name);
        if (!missing.empty()) f.push_back(fmt::format("rows {} missing", missing));
        std::set<std::string> earlier;
        for (const auto& r : split.rows)
            if (!earlier.insert(r.name).second) f.push_back(fmt::format("row {} appears twice", r.name));
        bool ordered = true;
        for (size_t i = 1; i < split.rows.size(); ++i)
            if (row_rank(split.rows[i].name) <= row_rank(split.rows[i - 1].name)) ordered = false;
        if (!ordered && missing.empty()) f.emplace_back("rows out of order (DONE, FAIL, CAUTION, NEED, NEXT, NOTE)");

        for (const auto& r : split.rows) {
            if (r.body.empty()) {
                f.push_back(fmt::format("{} is empty (write - for nothing)", r.name));
                continue;
            }
            if (r.body == "-" || r.body == "\u2014") continue;
            size_t line_limit = caps.row_lines, word_limit = caps.row;
            if (r.name == "DONE" || r.name == "FAIL") line_limit = caps.result_lines, word_limit = caps.result;
            if (r.name == "NOTE") line_limit = std::max(caps.note_sentences, 1u), word_limit = caps.note;
            if (const size_t n = line_count(r.body); n > line_limit)
                f.push_back(fmt::format("{} has {} lines (max {})", r.name, n, line_limit));
            if (const size_t n = word_count(r.body); n > word_limit)
                f.push_back(fmt::format("{} has {} words (max {})", r.name, n, word_limit));
            const auto parts = sentences(r.body);
            for (const auto& p : parts)
                if (const size_t n = word_count(p); n > caps.sentence) {
                    f.push_back(fmt::format("{}: sentence of {} words (max {}) \"{}\u2026\"", r.name, n, caps.sentence,
                                            first_words(p, 5)));
                    break;
                }
            if (r.name == "NOTE") {
                const std::string lower = text::ascii_lower(r.body);
                bool asks = r.body.find('?') != std::string::npos;
                for (auto phrase : {"please ", "should i ", "should we ", "can you ", "could you ", "do you want"})
                    asks = asks || lower.find(phrase) != std::string::npos;
                if (asks) f.emplace_back("NOTE asks a question \u2014 that belongs in NEED");
                bool warns = false;
                for (auto word : {"careful", "warning", "beware"}) warns = warns || lower.find(word) != std::string::npos;
                if (warns) f.emplace_back("NOTE carries a warning \u2014 that belongs in CAUTION");
                if (parts.size() > caps.note_sentences)
                    f.push_back(fmt::format("NOTE has more than {} sentences", caps.note_sentences));
            }
        }
    }
    const std::string lower = text::ascii_lower(prose);
    std::vector<std::string> hits;
    for (const auto& idiom : list) {
        if (hits.size() == 3) break;
        if (std::find(hits.begin(), hits.end(), idiom) != hits.end()) continue;
        if (idiom_in(lower, idiom)) hits.push_back(idiom);
    }
    if (!hits.empty()) {
        std::string joined;
        for (const auto& h : hits) joined += (joined.empty() ? "\"" : ", \"") + h + "\"";
        f.push_back("idiom " + joined);
    }
    return v;
}

std::string reader_flag(const Verdict& v) { return fmt::format("\u26a0 off-shape ({})", v.summary()); }

std::string soft_notice(const Verdict& v) {
    return fmt::format("[brek-system] Your last message was not in report shape: {}. Every message the user reads uses "
                       "this table, plain words, no idioms:\n{}\nDo not reply to this notice.",
                       v.summary(), report_template());
}

std::string hard_refusal(const Verdict& v, unsigned strike) {
    return fmt::format("Message not delivered ({} of {}) \u2014 not in report shape: {}. Resend as this table, plain "
                       "words, no idioms:\n{}",
                       strike, kStrikeLimit, v.summary(), report_template());
}

}  // namespace brek::report_shape
