#include "rune/extract.h"

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "rune/source_files.h"
#include "rune_ts/rune_ts.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <cerrno>
#include <memory>

namespace brek::rune {

namespace {

constexpr std::string_view kLogTarget = "brek_core::rune";

bool same_version(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// All of a file's bytes from its start, or nothing on a read error.
std::optional<std::string> read_all(int fd, size_t expected) {
    std::string data;
    data.reserve(expected);
    char buf[65536];
    off_t at = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        data.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

// The whole file as one version of it. A save that overlaps the read shows
// either in the file's times and size or as two passes that differ (a write
// stamps the time when it starts, so times alone can miss one under way);
// such a file is read again, and after a few tries contributes nothing this
// time. Only regular files: a FIFO or device named like a source must not
// block the pass.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    const UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!owned.open()) return std::nullopt;
    const int fd = owned.get();
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat before {
        }, after{};
        if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
        auto first = read_all(fd, static_cast<size_t>(before.st_size));
        auto second = first ? read_all(fd, first->size()) : std::nullopt;
        if (!second || ::fstat(fd, &after) != 0) return std::nullopt;
        if (*first != *second || !same_version(before, after) || first->size() != static_cast<size_t>(after.st_size))
            continue;
        // A writer preempted in the middle of an in-place save leaves the same
        // mixture for both passes. A file changed this very second gets one
        // more pass after a pause long enough for such a writer to move on.
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec - after.st_ctim.tv_sec <= 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto third = read_all(fd, first->size());
            struct stat last {};
            if (!third || ::fstat(fd, &last) != 0) return std::nullopt;
            if (*third != *first || !same_version(after, last)) continue;
        }
        return first;
    }
    return std::nullopt;
}

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Pattern = std::unique_ptr<pcre2_code, CodeFree>;

// The declaration patterns of each language, compiled once with Unicode
// classes ("\w" and "\s" match letters and spaces of every script).
const std::vector<Pattern>& patterns_for(Language language) {
    auto compile = [](std::initializer_list<const char*> sources) {
        std::vector<Pattern> out;
        for (const char* src : sources) {
            int err = 0;
            PCRE2_SIZE offset = 0;
            pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src), PCRE2_ZERO_TERMINATED,
                                             PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &err, &offset, nullptr);
            if (!code) {
                PCRE2_UCHAR message[256];
                pcre2_get_error_message(err, message, sizeof message);
                log::error(kLogTarget, "rune: pattern {} does not compile: {}", src,
                           reinterpret_cast<const char*>(message));
                continue;
            }
            out.emplace_back(code);
        }
        return out;
    };
    static const std::vector<Pattern> python =
        compile({R"((?m)^\s*(?:async\s+)?def\s+(\w+))", R"((?m)^\s*class\s+(\w+))"});
    static const std::vector<Pattern> script = compile({
        R"((?m)^\s*(?:export\s+)?(?:async\s+)?function\s+(\w+))",
        R"((?m)^\s*(?:export\s+)?class\s+(\w+))",
        R"((?m)^\s*(?:export\s+)?(?:const|let|var)\s+(\w+)\s*=\s*(?:async\s+)?\()",
        R"((?m)^\s*(?:export\s+)?(?:const|let|var)\s+(\w+)\s*=\s*(?:async\s+)?(?:\([^)]*\)|[a-zA-Z_]\w*)\s*=>)",
        R"((?m)^\s*(?:export\s+)?interface\s+(\w+))",
        R"((?m)^\s*(?:export\s+)?type\s+(\w+))",
    });
    static const std::vector<Pattern> go = compile({
        R"((?m)^func\s+(?:\([^)]+\)\s+)?(\w+))",
        R"((?m)^type\s+(\w+)\s+struct)",
        R"((?m)^type\s+(\w+)\s+interface)",
    });
    static const std::vector<Pattern> java = compile({
        R"((?m)^\s*(?:public\s+|private\s+|protected\s+)?(?:static\s+)?(?:final\s+)?(?:abstract\s+)?(?:synchronized\s+)?(?:\w+(?:<[^>]*>)?\s+)(\w+)\s*\()",
        R"((?m)^\s*(?:public\s+|private\s+|protected\s+)?(?:abstract\s+)?(?:final\s+)?class\s+(\w+))",
        R"((?m)^\s*(?:public\s+|private\s+|protected\s+)?interface\s+(\w+))",
    });
    static const std::vector<Pattern> ruby = compile({
        R"((?m)^\s*def\s+(?:self\.)?(\w+[!?]?))",
        R"((?m)^\s*class\s+(\w+))",
        R"((?m)^\s*module\s+(\w+))",
    });
    static const std::vector<Pattern> none;
    switch (language) {
        case Language::Python:
            return python;
        case Language::JavaScript:
        case Language::TypeScript:
        case Language::Tsx:
            return script;
        case Language::Go:
            return go;
        case Language::Java:
            return java;
        case Language::Ruby:
            return ruby;
        default:
            return none;
    }
}

std::string pattern_doc(const std::vector<std::string_view>& lines, uint32_t line) {
    if (line <= 1 || lines.size() < line) return {};
    std::vector<std::string> kept;
    for (size_t i = line - 1; i-- > 0;) {
        std::string t = text::trim(lines[i]);
        if (t.empty()) break;
        auto strip = [&](char c) { t.erase(0, std::min(t.find_first_not_of(c), t.size())); };
        if (t.size() >= 3 && (t.starts_with("///") || t.starts_with("//!"))) {
            strip('/');
            strip('!');
        } else if (t.starts_with("#") || t.starts_with("//")) {
            strip('#');
            strip('/');
        } else {
            break;
        }
        kept.push_back(text::trim(t));
    }
    return rune_ts::join_doc(std::move(kept));
}

}  // namespace

FileGraph pattern_fallback(const std::filesystem::path& path, std::string_view project,
                           const std::filesystem::path& root, Language language, std::string_view text) {
    FileGraph graph;
    const auto& patterns = patterns_for(language);
    if (patterns.empty() || !text::is_valid_utf8(text)) return graph;
    const std::string file = rune_ts::relative_file(path, root);
    const auto lines = text::lines(text);
    // Bounded backtracking: a hostile line stops its pattern, not the process.
    std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context*)> context(pcre2_match_context_create(nullptr),
                                                                                 pcre2_match_context_free);
    pcre2_set_match_limit(context.get(), 1'000'000);
    pcre2_set_depth_limit(context.get(), 10'000);
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    for (const Pattern& pattern : patterns) {
        std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> match(
            pcre2_match_data_create_from_pattern(pattern.get(), nullptr), pcre2_match_data_free);
        PCRE2_SIZE start = 0;
        PCRE2_SIZE counted_to = 0;
        uint32_t line = 1;
        while (start <= text.size()) {
            const int rc =
                pcre2_match(pattern.get(), subject, text.size(), start, PCRE2_NO_UTF_CHECK, match.get(), context.get());
            if (rc < 0) break;  // no further match, or a limit reached
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
            const PCRE2_SIZE whole_start = ov[0], whole_end = ov[1];
            line += static_cast<uint32_t>(std::count(text.begin() + static_cast<long>(counted_to),
                                                     text.begin() + static_cast<long>(whole_start), '\n'));
            counted_to = whole_start;
            if (rc >= 2 && ov[2] != PCRE2_UNSET && ov[3] > ov[2]) {
                const std::string_view name = text.substr(ov[2], ov[3] - ov[2]);
                if (!name.starts_with('_')) {
                    Symbol s;
                    s.name = std::string(name);
                    s.natural_name = natural_name(name);
                    s.file = file;
                    s.project = project;
                    s.doc = pattern_doc(lines, line);
                    s.line = line;
                    graph.symbols.push_back(std::move(s));
                }
            }
            if (whole_end > whole_start) {
                start = whole_end;
            } else {
                // An empty match: step over one whole character.
                start = whole_end + 1;
                while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
            }
        }
    }
    rune_ts::sort_symbols(graph.symbols);
    return graph;
}

FileGraph extract_file_graph(const std::filesystem::path& path, std::string_view project,
                             const std::filesystem::path& root, Language language) {
    const auto bytes = read_file(path);
    if (!bytes || !text::is_valid_utf8(*bytes)) return {};
    switch (language) {
        case Language::Rust:
            return rune_ts::extract_rust_graph(path, project, root, *bytes);
        case Language::Swift:
            return rune_ts::extract_swift_graph(path, project, root, *bytes);
        default:
            break;
    }
    if (auto graph = rune_ts::extract_generic_graph(language, path, project, root, *bytes)) return std::move(*graph);
    return pattern_fallback(path, project, root, language, *bytes);
}

ProjectGraph extract_project_graph(const std::filesystem::path& root, std::string_view project) {
    ProjectGraph graph;
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return graph;
    auto files = source_files(root);
    if (!files) {
        log::error(kLogTarget, "rune: source selection failed for {}: {}", root.string(), files.error().what());
        return graph;
    }
    std::sort(files->begin(), files->end());
    for (const auto& path : *files) {
        const auto language = detect_language(path);
        if (!language) continue;
        FileGraph file = extract_file_graph(path, project, root, *language);
        if (graph.symbols.size() + file.symbols.size() > kProjectSymbolCap) {
            ++graph.files_left_out;
            continue;
        }
        std::move(file.symbols.begin(), file.symbols.end(), std::back_inserter(graph.symbols));
        std::move(file.edges.begin(), file.edges.end(), std::back_inserter(graph.edges));
    }
    if (graph.files_left_out > 0)
        log::warn(kLogTarget, "rune: '{}' hit the symbol cap ({}): kept {} symbols, left out {} files", project,
                  kProjectSymbolCap, graph.symbols.size(), graph.files_left_out);
    return graph;
}

std::vector<Symbol> extract_symbols(const std::filesystem::path& root, std::string_view project) {
    return extract_project_graph(root, project).symbols;
}

std::vector<Symbol> extract_rust(const std::filesystem::path& path, std::string_view project,
                                 const std::filesystem::path& root, std::string_view text) {
    return rune_ts::extract_rust_graph(path, project, root, text).symbols;
}

std::vector<Symbol> extract_swift(const std::filesystem::path& path, std::string_view project,
                                  const std::filesystem::path& root, std::string_view text) {
    return rune_ts::extract_swift_graph(path, project, root, text).symbols;
}

}  // namespace brek::rune
