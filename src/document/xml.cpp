#include "document/xml.h"

#include "base/text.h"

#include <charconv>

namespace brek::document::xml {
namespace {

// The few HTML names e-book chapters use without declaring them.
char32_t html_named(std::string_view name) {
    static constexpr std::pair<std::string_view, char32_t> table[] = {
        {"nbsp", 0xA0},    {"mdash", 0x2014}, {"ndash", 0x2013}, {"hellip", 0x2026}, {"lsquo", 0x2018},
        {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"copy", 0xA9},     {"middot", 0xB7}};
    for (const auto& [n, c] : table)
        if (n == name) return c;
    return 0;
}

}  // namespace

std::string decode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        const auto semi = raw.find(';', i);
        if (semi == std::string_view::npos || semi - i > 12) {
            out += '&';
            continue;
        }
        const std::string_view ent = raw.substr(i + 1, semi - i - 1);
        if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "amp") out += '&';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (ent.starts_with('#')) {
            uint32_t cp = 0;
            const bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
            const auto digits = ent.substr(hex ? 2 : 1);
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            if (ec != std::errc() || end != digits.data() + digits.size()) {
                out.append(raw.substr(i, semi - i + 1));
            } else {
                text::append_utf8(out, cp);
            }
        } else if (const char32_t named = html_named(ent)) {
            text::append_utf8(out, named);
        } else {
            out.append(raw.substr(i, semi - i + 1));  // unknown: kept as written, never expanded
        }
        i = semi;
    }
    return out;
}

std::optional<std::string> attr(std::string_view attrs, std::string_view name) {
    size_t pos = 0;
    while ((pos = attrs.find(name, pos)) != std::string_view::npos) {
        const bool starts = pos == 0 || attrs[pos - 1] == ' ' || attrs[pos - 1] == '\t' || attrs[pos - 1] == '\n' ||
                            attrs[pos - 1] == '\r';
        size_t at = pos + name.size();
        pos = at;
        if (!starts) continue;
        while (at < attrs.size() && (attrs[at] == ' ' || attrs[at] == '\t' || attrs[at] == '\n' || attrs[at] == '\r')) ++at;
        if (at >= attrs.size() || attrs[at] != '=') continue;
        ++at;
        while (at < attrs.size() && (attrs[at] == ' ' || attrs[at] == '\t' || attrs[at] == '\n' || attrs[at] == '\r')) ++at;
        if (at >= attrs.size() || (attrs[at] != '"' && attrs[at] != '\'')) continue;
        const char q = attrs[at];
        const auto end = attrs.find(q, at + 1);
        if (end == std::string_view::npos) return std::nullopt;
        return decode(attrs.substr(at + 1, end - at - 1));
    }
    return std::nullopt;
}

Result<void> walk(std::string_view xml, const Handler& h) {
    size_t i = 0;
    while (i < xml.size()) {
        const auto lt = xml.find('<', i);
        if (lt == std::string_view::npos) {
            if (h.text) h.text(decode(xml.substr(i)));
            break;
        }
        if (lt > i && h.text) h.text(decode(xml.substr(i, lt - i)));
        const std::string_view rest = xml.substr(lt);
        if (rest.starts_with("<!--")) {
            const auto end = xml.find("-->", lt + 4);
            if (end == std::string_view::npos) return fail("an XML comment does not end");
            i = end + 3;
        } else if (rest.starts_with("<![CDATA[")) {
            const auto end = xml.find("]]>", lt + 9);
            if (end == std::string_view::npos) return fail("an XML CDATA section does not end");
            if (h.text) h.text(std::string(xml.substr(lt + 9, end - lt - 9)));
            i = end + 3;
        } else if (rest.starts_with("<!")) {
            // A bare declaration (<!DOCTYPE html>, as every XHTML chapter of an
            // e-book has) is passed over; one with an internal subset, where
            // entities are declared, is refused. Nothing external is fetched.
            const auto end = xml.find('>', lt);
            const bool doctype = text::ascii_lower(rest.substr(0, std::min<size_t>(9, rest.size()))) == "<!doctype";
            if (!doctype || end == std::string_view::npos || xml.substr(lt, end - lt).find('[') != std::string_view::npos)
                return fail("XML with a document type declaration is not read");
            i = end + 1;
        } else if (rest.starts_with("<?")) {
            const auto end = xml.find("?>", lt + 2);
            if (end == std::string_view::npos) return fail("an XML declaration does not end");
            i = end + 2;
        } else {
            // Find the tag's end outside quoted attribute values.
            size_t j = lt + 1;
            char quote = 0;
            for (; j < xml.size(); ++j) {
                if (quote) {
                    if (xml[j] == quote) quote = 0;
                } else if (xml[j] == '"' || xml[j] == '\'') {
                    quote = xml[j];
                } else if (xml[j] == '>') {
                    break;
                }
            }
            if (j >= xml.size()) return fail("an XML tag does not end");
            std::string_view tag = xml.substr(lt + 1, j - lt - 1);
            i = j + 1;
            if (tag.starts_with('/')) {
                tag.remove_prefix(1);
                while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\n' || tag.back() == '\t' || tag.back() == '\r'))
                    tag.remove_suffix(1);
                if (h.close) h.close(tag);
                continue;
            }
            const bool empty = tag.ends_with('/');
            if (empty) tag.remove_suffix(1);
            const auto name_end = tag.find_first_of(" \t\r\n");
            const std::string_view name = tag.substr(0, name_end);
            const std::string_view attrs = name_end == std::string_view::npos ? std::string_view{} : tag.substr(name_end + 1);
            if (h.open) h.open(name, attrs, empty);
            if (empty && h.close) h.close(name);
        }
    }
    return {};
}

}  // namespace brek::document::xml
