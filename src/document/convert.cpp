// The converter: our own readers for the zip-and-XML formats (Word, Excel and
// PowerPoint files, the OpenDocument formats, EPUB), CSV and RTF, and PDF
// through poppler's pdftotext run without a shell under a time limit.

#include "base/paths.h"
#include "base/text.h"
#include "document/document.h"
#include "document/xml.h"
#include "document/zip.h"
#include "process.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

namespace fs = std::filesystem;

namespace brek::document {
namespace {

constexpr uint64_t kMaxTextFile = 16 * 1024 * 1024;  // csv and rtf read whole, up to this
constexpr size_t kMaxRows = 2000;                     // rows shown per table or sheet
constexpr size_t kMaxColumns = 64;

using Clock = std::chrono::steady_clock;

struct Budget {
    Clock::time_point end = Clock::now() + kTimeLimit;
    Result<void> check() const {
        if (Clock::now() > end) return fail(fmt::format("conversion stopped after {} s", kTimeLimit.count()));
        return {};
    }
};

std::string ext_of(const fs::path& path) { return text::ascii_lower(path.extension().string().substr(std::min<size_t>(1, path.extension().string().size()))); }

std::string local_name(std::string_view name) {
    const auto colon = name.find(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

std::string cell_text(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    std::string out;
    for (char c : text::trim(s)) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

std::string table(const std::vector<std::vector<std::string>>& rows) {
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, std::min(r.size(), kMaxColumns));
    if (width == 0) return {};
    std::string out;
    for (size_t i = 0; i < rows.size() && i < kMaxRows; ++i) {
        out += '|';
        for (size_t c = 0; c < width; ++c) out += " " + (c < rows[i].size() ? cell_text(rows[i][c]) : "") + " |";
        out += '\n';
        if (i == 0) {
            out += '|';
            for (size_t c = 0; c < width; ++c) out += " --- |";
            out += '\n';
        }
    }
    if (rows.size() > kMaxRows) out += fmt::format("\n… {} more rows\n", rows.size() - kMaxRows);
    return out;
}

// Numbered parts ("ppt/slides/slide12.xml") in their numeric order.
std::vector<std::string> numbered(const Zip& zip, std::string_view prefix, std::string_view suffix) {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& n : zip.names()) {
        if (!n.starts_with(prefix) || !n.ends_with(suffix)) continue;
        const std::string_view mid = std::string_view(n).substr(prefix.size(), n.size() - prefix.size() - suffix.size());
        int v = 0;
        const auto [end, ec] = std::from_chars(mid.data(), mid.data() + mid.size(), v);
        if (ec == std::errc() && end == mid.data() + mid.size()) found.emplace_back(v, n);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& [_, n] : found) out.push_back(std::move(n));
    return out;
}

// ---- Word processing (docx) -------------------------------------------------

Result<std::string> word(Zip& zip, const Budget& budget) {
    const std::string xml_text = BREK_TRY(zip.read("word/document.xml"));
    std::string out, para, heading;
    std::vector<std::vector<std::string>> rows;
    int table_depth = 0;
    bool in_text = false;
    auto end_para = [&] {
        if (table_depth > 0) {
            if (!rows.empty() && !rows.back().empty()) rows.back().back() += (rows.back().back().empty() ? "" : " ") + para;
        } else if (!text::trim(para).empty()) {
            out += heading + text::trim(para) + "\n\n";
        }
        para.clear();
        heading.clear();
    };
    xml::Handler h;
    h.open = [&](std::string_view name, std::string_view attrs, bool) {
        const std::string n(name);
        if (n == "w:t") in_text = true;
        else if (n == "w:tab") para += '\t';
        else if (n == "w:br") para += table_depth ? " " : "  \n";
        else if (n == "w:pStyle") {
            const std::string v = text::ascii_lower(xml::attr(attrs, "w:val").value_or(""));
            if (v == "title") heading = "# ";
            else if (v.starts_with("heading") && v.size() == 8 && v[7] >= '1' && v[7] <= '6')
                heading = std::string(static_cast<size_t>(v[7] - '0'), '#') + " ";
        } else if (n == "w:tbl") {
            if (table_depth++ == 0) rows.clear();
        } else if (n == "w:tr" && table_depth == 1) rows.emplace_back();
        else if (n == "w:tc" && table_depth == 1 && !rows.empty()) rows.back().emplace_back();
    };
    h.close = [&](std::string_view name) {
        if (name == "w:t") in_text = false;
        else if (name == "w:p") end_para();
        else if (name == "w:tbl" && --table_depth == 0) out += table(rows) + "\n";
    };
    h.text = [&](const std::string& t) {
        if (in_text) para += t;
    };
    BREK_TRY_VOID(xml::walk(xml_text, h));
    BREK_TRY_VOID(budget.check());
    return out;
}

// ---- Spreadsheets (xlsx) ----------------------------------------------------

size_t column_index(std::string_view ref) {
    size_t col = 0;
    for (char c : ref) {
        if (c < 'A' || c > 'Z') break;
        col = col * 26 + static_cast<size_t>(c - 'A' + 1);
    }
    return col == 0 ? 0 : col - 1;
}

Result<std::string> sheets(Zip& zip, const Budget& budget) {
    std::vector<std::string> shared;
    if (zip.has("xl/sharedStrings.xml")) {
        const std::string sst = BREK_TRY(zip.read("xl/sharedStrings.xml"));
        bool in_t = false;
        xml::Handler h;
        h.open = [&](std::string_view name, std::string_view, bool) {
            if (name == "si") shared.emplace_back();
            else if (name == "t") in_t = true;
        };
        h.close = [&](std::string_view name) {
            if (name == "t") in_t = false;
        };
        h.text = [&](const std::string& t) {
            if (in_t && !shared.empty()) shared.back() += t;
        };
        BREK_TRY_VOID(xml::walk(sst, h));
    }
    std::vector<std::string> names;
    if (zip.has("xl/workbook.xml")) {
        const std::string wb = BREK_TRY(zip.read("xl/workbook.xml"));
        xml::Handler h;
        h.open = [&](std::string_view name, std::string_view attrs, bool) {
            if (name == "sheet") names.push_back(xml::attr(attrs, "name").value_or(""));
        };
        BREK_TRY_VOID(xml::walk(wb, h));
    }
    std::string out;
    const auto parts = numbered(zip, "xl/worksheets/sheet", ".xml");
    for (size_t s = 0; s < parts.size(); ++s) {
        BREK_TRY_VOID(budget.check());
        const std::string sheet = BREK_TRY(zip.read(parts[s]));
        std::vector<std::vector<std::string>> rows;
        std::string type, value;
        size_t col = 0;
        bool in_value = false;
        xml::Handler h;
        h.open = [&](std::string_view name, std::string_view attrs, bool) {
            if (name == "row") rows.emplace_back();
            else if (name == "c") {
                type = xml::attr(attrs, "t").value_or("");
                col = column_index(xml::attr(attrs, "r").value_or(""));
                value.clear();
            } else if (name == "v" || name == "t") in_value = true;
        };
        h.close = [&](std::string_view name) {
            if (name == "v" || name == "t") in_value = false;
            else if (name == "c" && !rows.empty() && col < kMaxColumns) {
                std::string shown = value;
                if (type == "s") {
                    size_t i = 0;
                    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), i);
                    shown = ec == std::errc() && i < shared.size() ? shared[i] : "";
                } else if (type == "b") {
                    shown = value == "1" ? "TRUE" : "FALSE";
                }
                auto& row = rows.back();
                if (row.size() <= col) row.resize(col + 1);
                row[col] = shown;
            }
        };
        h.text = [&](const std::string& t) {
            if (in_value) value += t;
        };
        BREK_TRY_VOID(xml::walk(sheet, h));
        out += "## " + (s < names.size() && !names[s].empty() ? names[s] : fmt::format("Sheet {}", s + 1)) + "\n\n";
        out += rows.empty() ? "(empty)\n\n" : table(rows) + "\n";
    }
    return out;
}

// ---- Presentations (pptx) ---------------------------------------------------

Result<std::string> slides(Zip& zip, const Budget& budget) {
    std::string out;
    const auto parts = numbered(zip, "ppt/slides/slide", ".xml");
    for (size_t s = 0; s < parts.size(); ++s) {
        BREK_TRY_VOID(budget.check());
        const std::string slide = BREK_TRY(zip.read(parts[s]));
        std::string para;
        bool in_t = false;
        out += fmt::format("## Slide {}\n\n", s + 1);
        xml::Handler h;
        h.open = [&](std::string_view name, std::string_view, bool) {
            if (name == "a:t") in_t = true;
            else if (name == "a:br") para += ' ';
        };
        h.close = [&](std::string_view name) {
            if (name == "a:t") in_t = false;
            else if (name == "a:p") {
                if (!text::trim(para).empty()) out += text::trim(para) + "\n\n";
                para.clear();
            }
        };
        h.text = [&](const std::string& t) {
            if (in_t) para += t;
        };
        BREK_TRY_VOID(xml::walk(slide, h));
    }
    return out;
}

// ---- OpenDocument (odt, ods, odp) -------------------------------------------

Result<std::string> open_document(Zip& zip, const Budget& budget) {
    const std::string content = BREK_TRY(zip.read("content.xml"));
    std::string out, para, heading;
    int para_depth = 0;
    std::vector<std::vector<std::string>> rows;
    bool in_table = false;
    size_t pages = 0;
    xml::Handler h;
    h.open = [&](std::string_view name, std::string_view attrs, bool empty) {
        if (name == "text:p" || name == "text:h") {
            if (para_depth++ == 0) {
                para.clear();
                heading.clear();
                if (name == "text:h") {
                    int level = 1;
                    const auto lv = xml::attr(attrs, "text:outline-level").value_or("1");
                    (void)std::from_chars(lv.data(), lv.data() + lv.size(), level);
                    heading = std::string(static_cast<size_t>(std::clamp(level, 1, 6)), '#') + " ";
                }
            }
        } else if (name == "text:s") {
            para += ' ';
        } else if (name == "text:tab") {
            para += '\t';
        } else if (name == "text:line-break") {
            para += in_table ? " " : "  \n";
        } else if (name == "table:table") {
            in_table = true;
            rows.clear();
            if (const auto n = xml::attr(attrs, "table:name")) out += "## " + *n + "\n\n";
        } else if (name == "table:table-row" && in_table) {
            rows.emplace_back();
        } else if ((name == "table:table-cell" || name == "table:covered-table-cell") && in_table && !rows.empty()) {
            size_t repeat = 1;
            const auto r = xml::attr(attrs, "table:number-columns-repeated").value_or("1");
            (void)std::from_chars(r.data(), r.data() + r.size(), repeat);
            // Sheets pad rows with thousands of repeated empty cells: keep the table's width sane.
            repeat = std::min(repeat, kMaxColumns - std::min(kMaxColumns, rows.back().size()));
            for (size_t i = 0; i < repeat; ++i) rows.back().emplace_back();
        } else if (name == "draw:page") {
            out += fmt::format("## {}\n\n", xml::attr(attrs, "draw:name").value_or(fmt::format("Slide {}", ++pages)));
        }
        (void)empty;
    };
    h.close = [&](std::string_view name) {
        if ((name == "text:p" || name == "text:h") && --para_depth == 0) {
            const std::string t = text::trim(para);
            if (in_table) {
                if (!rows.empty() && !rows.back().empty())
                    rows.back().back() += (rows.back().back().empty() ? "" : " ") + t;
            } else if (!t.empty()) {
                out += heading + t + "\n\n";
            }
        } else if (name == "table:table") {
            in_table = false;
            // Trailing empty rows and cells are the sheet's padding, not content.
            for (auto& r : rows)
                while (!r.empty() && r.back().empty()) r.pop_back();
            while (!rows.empty() && rows.back().empty()) rows.pop_back();
            out += rows.empty() ? "(empty)\n\n" : table(rows) + "\n";
        }
    };
    h.text = [&](const std::string& t) {
        if (para_depth > 0) para += t;
    };
    BREK_TRY_VOID(xml::walk(content, h));
    BREK_TRY_VOID(budget.check());
    return out;
}

// ---- EPUB -------------------------------------------------------------------

std::string resolve_href(std::string_view base_dir, std::string_view href) {
    std::string joined = std::string(base_dir) + std::string(href.substr(0, href.find('#')));
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const auto slash = joined.find('/', start);
        const std::string part = joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

Result<std::string> html_to_markdown(std::string_view html) {
    std::string out, para, prefix;
    int skip = 0;
    auto flush = [&] {
        const std::string t = text::trim(para);
        if (!t.empty()) out += prefix + t + "\n\n";
        para.clear();
        prefix.clear();
    };
    xml::Handler h;
    h.open = [&](std::string_view name_in, std::string_view, bool) {
        const std::string name = text::ascii_lower(local_name(name_in));
        if (name == "script" || name == "style" || name == "head") ++skip;
        else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
            flush();
            prefix = std::string(static_cast<size_t>(name[1] - '0'), '#') + " ";
        } else if (name == "p" || name == "div" || name == "blockquote") flush();
        else if (name == "li") {
            flush();
            prefix = "- ";
        } else if (name == "br") para += "  \n";
    };
    h.close = [&](std::string_view name_in) {
        const std::string name = text::ascii_lower(local_name(name_in));
        if (name == "script" || name == "style" || name == "head") --skip;
        else if (name == "p" || name == "div" || name == "li" || name == "blockquote" ||
                 (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6'))
            flush();
    };
    h.text = [&](const std::string& t) {
        if (skip > 0) return;
        for (char c : t) para += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    };
    BREK_TRY_VOID(xml::walk(html, h));
    flush();
    return out;
}

Result<std::string> epub(Zip& zip, const Budget& budget) {
    const std::string container = BREK_TRY(zip.read("META-INF/container.xml"));
    std::string opf_path;
    xml::Handler find;
    find.open = [&](std::string_view name, std::string_view attrs, bool) {
        if (opf_path.empty() && local_name(name) == "rootfile") opf_path = xml::attr(attrs, "full-path").value_or("");
    };
    BREK_TRY_VOID(xml::walk(container, find));
    if (opf_path.empty()) return fail("the e-book names no package document");
    const std::string opf = BREK_TRY(zip.read(opf_path));
    const std::string base = opf_path.find('/') == std::string::npos ? "" : opf_path.substr(0, opf_path.rfind('/') + 1);
    std::map<std::string, std::string> manifest;
    std::vector<std::string> spine;
    xml::Handler pkg;
    pkg.open = [&](std::string_view name, std::string_view attrs, bool) {
        const std::string n = local_name(name);
        if (n == "item") manifest[xml::attr(attrs, "id").value_or("")] = xml::attr(attrs, "href").value_or("");
        else if (n == "itemref") spine.push_back(xml::attr(attrs, "idref").value_or(""));
    };
    BREK_TRY_VOID(xml::walk(opf, pkg));
    std::string out;
    for (const auto& id : spine) {
        BREK_TRY_VOID(budget.check());
        const auto it = manifest.find(id);
        if (it == manifest.end()) continue;
        const std::string part = resolve_href(base, it->second);
        if (!zip.has(part)) continue;
        const std::string html = BREK_TRY(zip.read(part));
        out += BREK_TRY(html_to_markdown(html));
    }
    return out;
}

// ---- CSV --------------------------------------------------------------------

std::vector<std::vector<std::string>> parse_csv(std::string_view s) {
    std::vector<std::vector<std::string>> rows(1);
    std::string cell;
    bool quoted = false, any = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted) {
            if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            rows.back().push_back(std::move(cell));
            cell.clear();
            any = true;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            rows.back().push_back(std::move(cell));
            cell.clear();
            rows.emplace_back();
            any = false;
        } else {
            cell += c;
            any = true;
        }
    }
    if (any || !cell.empty()) rows.back().push_back(std::move(cell));
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

// ---- RTF --------------------------------------------------------------------

// Windows-1252's upper half (0x80-0x9F differ from Latin-1).
char32_t cp1252(unsigned char b) {
    static constexpr char32_t high[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                          0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    return b >= 0x80 && b < 0xA0 ? high[b - 0x80] : b;
}

Result<std::string> rtf(std::string_view s) {
    if (!s.starts_with("{\\rtf")) return fail("not an RTF document");
    std::string out;
    // Per group: whether its text is shown, and how many characters follow a \u escape.
    struct Group {
        bool hidden = false;
        int uc = 1;
    };
    std::vector<Group> stack{Group{}};
    int skip_chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '{') {
            stack.push_back(stack.back());
            if (stack.size() > 256) return fail("the RTF groups nest too deep");
        } else if (c == '}') {
            if (stack.size() > 1) stack.pop_back();
        } else if (c == '\\') {
            if (i + 1 >= s.size()) break;
            const char n = s[i + 1];
            if (n == '\\' || n == '{' || n == '}') {
                if (!stack.back().hidden) out += n;
                ++i;
            } else if (n == '*') {
                stack.back().hidden = true;
                ++i;
            } else if (n == '\'') {
                if (i + 3 < s.size() && !stack.back().hidden) {
                    unsigned v = 0;
                    (void)std::from_chars(s.data() + i + 2, s.data() + i + 4, v, 16);
                    if (skip_chars > 0) --skip_chars;
                    else text::append_utf8(out, cp1252(static_cast<unsigned char>(v)));
                }
                i += 3;
            } else if (n == '\n' || n == '\r') {
                if (!stack.back().hidden) out += '\n';
                ++i;
            } else if (n == '~') {
                if (!stack.back().hidden) out += ' ';
                ++i;
            } else if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z')) {
                size_t j = i + 1;
                while (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) ++j;
                const std::string word(s.substr(i + 1, j - i - 1));
                size_t k = j;
                if (k < s.size() && s[k] == '-') ++k;
                while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
                int param = 0;
                const bool has_param = k > j;
                if (has_param) (void)std::from_chars(s.data() + j, s.data() + k, param);
                if (k < s.size() && s[k] == ' ') ++k;
                i = k - 1;
                auto& g = stack.back();
                if (word == "fonttbl" || word == "colortbl" || word == "stylesheet" || word == "info" ||
                    word == "pict" || word == "header" || word == "footer" || word == "object")
                    g.hidden = true;
                else if (g.hidden) continue;
                else if (word == "par" || word == "line") out += '\n';
                else if (word == "tab") out += '\t';
                else if (word == "uc" && has_param) g.uc = param;
                else if (word == "u" && has_param) {
                    text::append_utf8(out, static_cast<char32_t>(param < 0 ? param + 65536 : param));
                    skip_chars = g.uc;
                }
            } else {
                ++i;
            }
        } else if (c == '\n' || c == '\r') {
            continue;
        } else if (!stack.back().hidden) {
            if (skip_chars > 0) --skip_chars;
            else out += c;
        }
    }
    std::string md;
    for (auto line : text::lines(out)) md += text::trim(line) + "\n";
    return md;
}

// ---- PDF --------------------------------------------------------------------

Result<std::string> pdf(const fs::path& path) {
    process::Command cmd("pdftotext");
    cmd.add_args({"-q", "-enc", "UTF-8", "-l", std::to_string(kMaxPdfPages)});
    cmd.arg(path.string()).arg("-");
    const auto run = process::run(cmd, "", process::Deadline::after(kTimeLimit), 64 * 1024 * 1024);
    if (!run) {
        if (run.error().kind == process::RunError::Kind::DeadlineExceeded)
            return fail(fmt::format("conversion stopped after {} s", kTimeLimit.count()));
        return fail("pdftotext: " + run.error().text());
    }
    if (!run->success()) {
        const std::string why = text::trim(text::utf8_lossy(run->stderr_bytes));
        return fail(why.empty() ? "pdftotext could not read the PDF file" : "pdftotext: " + why);
    }
    // Pages end in a form feed; each becomes a rule between pages.
    std::string md;
    for (char c : text::utf8_lossy(run->stdout_bytes)) {
        if (c == '\f') md += "\n\n---\n\n";
        else md += c;
    }
    return md;
}

}  // namespace

Result<std::string> convert(const fs::path& path) {
    const std::string e = ext_of(path);
    if (e == "doc" || e == "xls" || e == "xlsb" || e == "ppt" || e == "pps" || e == "pot") return fail(std::string(kLegacyReason));
    if (e == "pdf") return pdf(path);
    if (e == "csv" || e == "rtf") {
        auto body = paths::read_file(path, kMaxTextFile + 1);
        if (!body) return fail(system_text(body.error()));
        if (body->size() > kMaxTextFile) return fail("the file is larger than 16 MiB");
        if (e == "rtf") return rtf(*body);
        return table(parse_csv(text::utf8_lossy(*body)));
    }
    const Budget budget;
    auto zip = BREK_TRY(Zip::open(path));
    if (e == "docx" || e == "docm") return word(zip, budget);
    if (e == "xlsx" || e == "xlsm") return sheets(zip, budget);
    if (e == "pptx" || e == "pptm" || e == "ppsx" || e == "ppsm") return slides(zip, budget);
    if (e == "odt" || e == "ods" || e == "odp") return open_document(zip, budget);
    if (e == "epub") return epub(zip, budget);
    return fail("not a document this converter reads");
}

}  // namespace brek::document
