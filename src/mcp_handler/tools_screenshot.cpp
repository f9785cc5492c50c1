// What is on this computer's screen, for an agent: a PNG of the screen, or its
// text as the application's recogniser reads it (with a query, only the lines
// that fit it best). The application may take the picture itself when asked
// through a trigger file; otherwise the core reads the X server's screen.
// Trigger and pictures live in the private run-time folder, never loose in /tmp.

#include "mcp_handler/app_slots.h"
#include "mcp_handler/screenshot.h"
#include "mcp_handler/tools.h"

#include "base/base64.h"
#include "base/paths.h"
#include "base/text.h"
#include "embed/embed.h"
#include "screen_capture/screen_capture.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <set>
#include <thread>

namespace brek::mcp_handler {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kImagePrefix = "__IMAGE_PNG__:";

std::atomic<int> s_polls{50};
std::atomic<int> s_poll_ms{100};

Hook<std::function<Result<std::vector<float>>(const std::string&, const std::vector<std::string>&)>> s_rank;

Result<std::vector<float>> rank(const std::string& query, const std::vector<std::string>& lines) {
    if (auto seam = s_rank.get(); seam && *seam) return (*seam)(query, lines);
    auto ranked = BREK_TRY(embed::rank(query, lines));
    return std::move(ranked.scores);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The capture's failure as the agent reads it: the capture could not start at
// all, or the display would not give the picture.
std::string capture_failure(const screen_capture::CaptureError& e) {
    if (e.kind == screen_capture::CaptureError::Kind::NotStarted) return "screencapture failed: " + e.message;
    // The one text that named a macOS privacy setting names what this system needs instead.
    return "screenshot failed: " + text::utf8_lossy(e.message) +
           ". Brek reads the screen through X11: run it in an X11 session (under Wayland only X11 windows show).";
}

Result<std::string> image_answer(std::string_view bytes) {
    return std::string(kImagePrefix) + base64::encode(bytes);
}

// The words of a query for the plain word match: lower-cased runs of letters
// and digits, without the common little words (unless that leaves none).
std::vector<std::string> query_words(std::string_view query) {
    static const std::set<std::string, std::less<>> kStop = {"a",  "an", "to", "in",  "on",   "of",   "or",
                                                             "my", "it", "is", "at",  "by",   "the",  "for",
                                                             "and", "this", "that", "with", "from", "into"};
    std::vector<std::string> runs;
    std::string current;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(query.data());
    utf8proc_ssize_t left = utf8proc_ssize_t(query.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
        if (n <= 0) {
            n = 1;
            c = -1;
        }
        p += n;
        left -= n;
        bool alnum = false;
        if (c >= 0) {
            const auto cat = utf8proc_category(c);
            alnum = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
                    (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
        }
        if (alnum) {
            utf8proc_uint8_t buf[4];
            const auto len = utf8proc_encode_char(utf8proc_tolower(c), buf);
            current.append(reinterpret_cast<const char*>(buf), size_t(len));
        } else if (!current.empty()) {
            runs.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) runs.push_back(std::move(current));
    std::vector<std::string> words;
    for (const auto& r : runs)
        if (!kStop.contains(r)) words.push_back(r);
    return words.empty() ? runs : words;
}

std::string lower(std::string_view s) {
    std::string out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = utf8proc_ssize_t(s.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
        if (n <= 0) {
            out.push_back(char(*p));
            ++p;
            --left;
            continue;
        }
        utf8proc_uint8_t buf[4];
        out.append(reinterpret_cast<const char*>(buf), size_t(utf8proc_encode_char(utf8proc_tolower(c), buf)));
        p += n;
        left -= n;
    }
    return out;
}

int64_t limit_of(const json& arguments) {
    if (!arguments.is_object() || !arguments.contains("limit")) return 15;
    const json& l = arguments["limit"];
    int64_t n = 15;
    if (l.is_number_unsigned()) {
        n = l.get<uint64_t>() > 1000 ? 1000 : int64_t(l.get<uint64_t>());
    } else if (l.is_number_integer()) {
        n = l.get<int64_t>() < 0 ? 15 : l.get<int64_t>();
    } else {
        return 15;
    }
    return std::clamp<int64_t>(n, 1, 1000);
}

std::string joined(const std::vector<std::string>& lines, const std::vector<size_t>& picked) {
    std::string out;
    for (size_t i = 0; i < picked.size(); ++i) {
        if (i) out += '\n';
        out += lines[picked[i]];
    }
    return out;
}

}  // namespace

Result<fs::path> screenshot_place(std::string_view name) {
    auto dir = paths::runtime_dir();
    if (!dir) return fail("screenshot: no private run-time folder: " + dir.error().message);
    return *dir / name;
}

Result<std::string> tool_screenshot() {
    const fs::path trigger = BREK_TRY(screenshot_place("screenshot-trigger"));
    const fs::path picture = BREK_TRY(screenshot_place("screenshot.png"));
    remove_quietly(picture);
    (void)paths::write_atomic(trigger, "1", 0600);
    // The application, when it watches the trigger, answers with a picture of its own.
    const int polls = s_polls.load();
    for (int i = 0; i < polls; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(s_poll_ms.load()));
        auto bytes = paths::read_file(picture, size_t(256) << 20);
        if (bytes && !bytes->empty()) {
            remove_quietly(trigger);
            remove_quietly(picture);
            return image_answer(*bytes);
        }
    }
    remove_quietly(trigger);
    auto captured = screen_capture::capture_to(picture);
    if (auto* e = std::get_if<screen_capture::CaptureError>(&captured)) return fail(capture_failure(*e));
    auto bytes = paths::read_file(picture, size_t(256) << 20);
    remove_quietly(picture);
    if (!bytes) return fail(fmt::format("failed to read screenshot: {}", std::strerror(bytes.error())));
    if (bytes->empty()) return fail("screenshot produced empty file");
    return image_answer(*bytes);
}

Result<std::string> tool_ocr_screenshot(const json& arguments) {
    const fs::path picture = BREK_TRY(screenshot_place("ocr-screenshot.png"));
    remove_quietly(picture);
    auto captured = screen_capture::capture_to(picture);
    if (auto* e = std::get_if<screen_capture::CaptureError>(&captured)) return fail(capture_failure(*e));
    auto recognised = ocr_image_file(picture);
    if (!recognised) return fail("OCR returned no text — screen may be empty or OCR callback not registered");
    remove_quietly(picture);

    std::string query;
    if (arguments.is_object() && arguments.contains("query") && arguments["query"].is_string())
        query = std::string(text::trim(arguments["query"].get<std::string>()));
    if (query.empty()) return *recognised;

    std::vector<std::string> lines;
    for (auto line : text::lines(*recognised))
        if (!text::trim(line).empty()) lines.emplace_back(line);
    const int64_t limit = limit_of(arguments);
    const size_t n = lines.size();
    if (int64_t(n) <= limit) {
        std::vector<size_t> all(n);
        std::iota(all.begin(), all.end(), 0);
        return fmt::format("[all {} lines, in screen order: no more than the limit ({}), so nothing was ranked]\n{}", n,
                           limit, joined(lines, all));
    }
    if (auto scores = rank(query, lines); scores && scores->size() == n) {
        std::vector<size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return (*scores)[a] > (*scores)[b]; });
        order.resize(size_t(limit));
        return fmt::format(
            "[{} of {} lines, ranked by Tembra similarity to \"{}\", best first; omit query for all text]\n{}",
            order.size(), n, query, joined(lines, order));
    }
    const auto words = query_words(query);
    std::vector<std::pair<size_t, size_t>> hits;  // (hits, line)
    for (size_t i = 0; i < n; ++i) {
        const std::string l = lower(lines[i]);
        size_t h = 0;
        for (const auto& w : words) h += l.find(w) != std::string::npos ? 1 : 0;
        if (h) hits.emplace_back(h, i);
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (hits.size() > size_t(limit)) hits.resize(size_t(limit));
    std::vector<size_t> picked;
    for (const auto& h : hits) picked.push_back(h.second);
    return fmt::format(
        "[Tembra not loaded: {} of {} lines share a word with \"{}\", most words first; omit query for all text]\n{}",
        picked.size(), n, query, joined(lines, picked));
}

void add_screenshot_tools(ToolTable& table) {
    table.handler({"brek_screenshot", "screenshot"}, [](const CallContext& call, const json&) -> Result<std::string> {
        if (call.relayed())
            return fail(fmt::format("screenshot: refused for a caller on '{}' — Mac and browser control are only for "
                                    "agents on this Mac",
                                    text::trim(call.origin_machine())));
        return tool_screenshot();
    });
    table.handler({"brek_ocr_screenshot", "ocr_screenshot"},
                  [](const CallContext& call, const json& arguments) -> Result<std::string> {
                      if (call.relayed())
                          return fail(fmt::format("ocr_screenshot: refused for a caller on '{}' — Mac and browser "
                                                  "control are only for agents on this Mac",
                                                  text::trim(call.origin_machine())));
                      return tool_ocr_screenshot(arguments);
                  });
}

namespace detail {
void set_screenshot_polls(int count, std::chrono::milliseconds every) {
    s_polls = count;
    s_poll_ms = int(every.count());
}
void set_ocr_ranker(std::function<Result<std::vector<float>>(const std::string&, const std::vector<std::string>&)> rank) {
    s_rank.set(std::move(rank));
}
}  // namespace detail

}  // namespace brek::mcp_handler
