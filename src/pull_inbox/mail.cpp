#include "pull_inbox/mail.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>

namespace brek::pull_inbox {

namespace {

// A message nests parts inside parts; real mail goes three or four levels
// deep. Each level copies what is left of the body, so an unbounded walk over
// a crafted mail costs time and memory quadratic in its depth (and the stack).
constexpr int kMaxMultipartDepth = 24;

std::mutex s_web_mutex;
std::string s_web_host = "mail.google.com";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (text::ascii_lower(s.substr(i, 1))[0] != prefix[i]) return false;
    return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<uint64_t> parse_u64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (s.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out.append(to);
    }
    out.append(s, pos);
    s = std::move(out);
}

// Decoding one Base64 alphabet value; -1 for anything else.
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet; `padded` requires a length that is a multiple of four
// with "=" only at the end, otherwise "=" is refused and a final group of two
// or three characters is taken.
std::optional<std::string> b64_decode(std::string_view s, bool padded) {
    if (padded && s.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    if (padded) {
        while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    }
    const std::string_view body = s.substr(0, s.size() - pad);
    if (!padded && body.size() % 4 == 1) return std::nullopt;
    if (padded && pad > 0 && (body.size() + pad) % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(body.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : body) {
        const int v = b64_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xff));
        }
    }
    return out;
}

// <tag ...> or a whole script/style element starting at html[i] ('<'); the
// length consumed, or 0 when '<' starts nothing that counts as markup.
size_t markup_at(std::string_view html, size_t i) {
    const std::string_view rest = html.substr(i + 1);
    for (std::string_view name : {"script", "style"}) {
        if (!starts_with_ci(rest, name)) continue;
        const size_t open_end = html.find('>', i + 1 + name.size());
        if (open_end == std::string_view::npos) break;
        // The element runs to the first closing tag of either kind.
        for (size_t close = html.find("</", open_end + 1); close != std::string_view::npos;
             close = html.find("</", close + 1)) {
            const std::string_view after = html.substr(close + 2);
            for (std::string_view closing : {"script", "style"}) {
                if (starts_with_ci(after, closing) && after.size() > closing.size() && after[closing.size()] == '>')
                    return close + 2 + closing.size() + 1 - i;
            }
        }
        break;
    }
    if (i + 1 < html.size() && html[i + 1] != '>') {
        const size_t end = html.find('>', i + 1);
        if (end != std::string_view::npos) return end + 1 - i;
    }
    return 0;
}

std::string body_text_at(std::string_view body, std::string_view content_type, std::string_view transfer_encoding,
                         int depth);

std::string multipart_text(std::string_view body, std::string_view content_type, int depth) {
    if (depth >= kMaxMultipartDepth) return {};
    const auto boundary = param(content_type, "boundary");
    if (!boundary || boundary->empty()) return {};
    const std::string text = text::utf8_lossy(body);
    const std::string delimiter = "--" + *boundary;
    std::vector<std::string_view> parts;
    {
        std::string_view rest(text);
        size_t pos = rest.find(delimiter);
        if (pos == std::string_view::npos) return {};
        rest.remove_prefix(pos + delimiter.size());
        while (true) {
            const size_t next = rest.find(delimiter);
            parts.push_back(rest.substr(0, next));
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + delimiter.size());
        }
    }
    std::optional<std::string> html;
    for (std::string_view part : parts) {
        if (part.starts_with("--")) break;
        std::string_view head = part, part_body;
        if (size_t split = part.find("\r\n\r\n"); split != std::string_view::npos) {
            head = part.substr(0, split);
            part_body = part.substr(split + 4);
        } else if (size_t lf = part.find("\n\n"); lf != std::string_view::npos) {
            head = part.substr(0, lf);
            part_body = part.substr(lf + 2);
        }
        while (!head.empty() && is_ws(head.front())) head.remove_prefix(1);
        const Headers headers = parse_headers(head);
        const std::string type = header(headers, "content-type").value_or("text/plain");
        const std::string encoding = header(headers, "content-transfer-encoding").value_or("");
        if (starts_with_ci(header(headers, "content-disposition").value_or(""), "attachment")) continue;
        if (starts_with_ci(type, "text/plain") || starts_with_ci(type, "multipart/")) {
            std::string got = body_text_at(part_body, type, encoding, depth + 1);
            if (!trim_view(got).empty()) return got;
        } else if (starts_with_ci(type, "text/html") && !html) {
            html = body_text_at(part_body, type, encoding, depth + 1);
        }
    }
    return html.value_or("");
}

std::string body_text_at(std::string_view body, std::string_view content_type, std::string_view transfer_encoding,
                         int depth) {
    if (starts_with_ci(content_type, "multipart/")) return multipart_text(body, content_type, depth);
    const std::string encoding = text::ascii_lower(trim_view(transfer_encoding));
    std::string bytes;
    if (encoding == "base64") {
        bytes = b64(body);
    } else if (encoding == "quoted-printable") {
        bytes = qp(body, false);
    } else {
        bytes = std::string(body);
    }
    std::string out = to_text(bytes, param(content_type, "charset").value_or(""));
    if (starts_with_ci(content_type, "text/html")) out = html_to_text(out);
    return out;
}

// The quoted and bare tokens of an X-GM-LABELS list.
std::vector<std::string> label_tokens(std::string_view list) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < list.size()) {
        if (list[i] == ' ') {
            ++i;
            continue;
        }
        std::string token;
        if (list[i] == '"') {
            ++i;
            while (i < list.size() && list[i] != '"') {
                if (list[i] == '\\' && i + 1 < list.size()) ++i;
                token.push_back(list[i++]);
            }
            ++i;  // the closing quote
        } else {
            while (i < list.size() && list[i] != ' ') token.push_back(list[i++]);
        }
        out.push_back(std::move(token));
    }
    return out;
}

bool has_label(const Mail& mail, std::string_view label) {
    return std::find(mail.labels.begin(), mail.labels.end(), label) != mail.labels.end();
}

}  // namespace

void set_web_host(std::string host) {
    std::lock_guard lock(s_web_mutex);
    s_web_host = std::move(host);
}

std::string Mail::link(std::string_view account) const {
    auto id = parse_u64(thrid);
    if (!id) id = parse_u64(msgid);
    std::string host;
    {
        std::lock_guard lock(s_web_mutex);
        host = s_web_host;
    }
    return fmt::format("https://{}/mail/?authuser={}#all/{}", host, account, id ? fmt::format("{:x}", *id) : "");
}

std::optional<std::string> header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

std::optional<uint64_t> num_after(std::string_view text, std::string_view key) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    size_t i = at + key.size();
    while (i < text.size() && is_ws(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    return parse_u64(text.substr(i, j - i));
}

std::vector<uint32_t> parse_search(const std::vector<Resp>& responses) {
    std::vector<uint32_t> uids;
    for (const auto& r : responses) {
        if (!r.text.starts_with("* SEARCH")) continue;
        for (auto word : text::words(std::string_view(r.text).substr(8))) {
            uint32_t v = 0;
            auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
            if (ec == std::errc() && p == word.data() + word.size()) uids.push_back(v);
        }
    }
    return uids;
}

std::optional<std::pair<uint64_t, uint64_t>> parse_status(const std::vector<Resp>& responses) {
    for (const auto& r : responses) {
        if (!r.text.starts_with("* STATUS")) continue;
        auto validity = num_after(r.text, "UIDVALIDITY");
        auto next = num_after(r.text, "UIDNEXT");
        if (!validity || !next) return std::nullopt;
        return std::pair{*validity, *next};
    }
    return std::nullopt;
}

std::optional<Mail> parse_fetch(const Resp& response) {
    const std::string_view t = response.text;
    if (!t.starts_with("* ") || t.find(" FETCH ") == std::string_view::npos) return std::nullopt;
    const auto uid = num_after(t, "UID ");
    if (!uid || *uid > UINT32_MAX) return std::nullopt;
    Mail mail;
    mail.uid = uint32_t(*uid);
    if (auto v = num_after(t, "X-GM-MSGID ")) mail.msgid = std::to_string(*v);
    if (auto v = num_after(t, "X-GM-THRID ")) mail.thrid = std::to_string(*v);
    if (size_t at = t.find("X-GM-LABELS ("); at != std::string_view::npos) {
        std::string_view list = t.substr(at + 13);
        list = list.substr(0, list.find(')'));
        mail.labels = label_tokens(list);
    }
    std::string_view head, body;
    for (const auto& lit : response.literals) {
        if (lit.key.find("BODY[HEADER") != std::string::npos) head = lit.data;
        if (lit.key.find("BODY[TEXT]") != std::string::npos) body = lit.data;
    }
    const Headers headers = parse_headers(head);
    mail.from = decode_words(header(headers, "from").value_or(""));
    mail.subject = decode_words(header(headers, "subject").value_or(""));
    mail.date = header(headers, "date").value_or("");
    const std::string text =
        body_text(body, header(headers, "content-type").value_or("text/plain"),
                  header(headers, "content-transfer-encoding").value_or(""));
    std::string joined;
    for (auto word : text::words(text)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(word);
        if (joined.size() > 600 * 4 + 8) break;  // enough for 600 characters and the cut mark
    }
    mail.snippet = truncate_chars(joined, 600);
    return mail;
}

Headers parse_headers(std::string_view bytes) {
    const std::string text = text::utf8_lossy(bytes);
    Headers out;
    std::string_view rest(text);
    while (true) {
        const size_t crlf = rest.find("\r\n");
        const size_t lf = rest.find('\n');
        size_t end = std::min(crlf, lf);
        std::string_view line = rest.substr(0, end);
        if (line.empty()) {
            if (!out.empty()) break;
        } else if (line[0] == ' ' || line[0] == '\t') {
            if (!out.empty()) {
                out.back().second.push_back(' ');
                out.back().second.append(trim_view(line));
            }
        } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
            out.emplace_back(text::ascii_lower(trim_view(line.substr(0, colon))),
                             std::string(trim_view(line.substr(colon + 1))));
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + (end == crlf ? 2 : 1));
    }
    return out;
}

std::string decode_words(std::string_view value) {
    std::string out;
    bool decoded_before = false;
    size_t pos = 0;
    while (true) {
        const size_t start = value.find("=?", pos);
        if (start == std::string_view::npos) {
            out.append(value.substr(pos));
            break;
        }
        const std::string_view between = value.substr(pos, start - pos);
        if (!(decoded_before && trim_view(between).empty()))
            out.append(between);
        const std::string_view after = value.substr(start + 2);
        bool ok = false;
        const size_t q1 = after.find('?');
        if (q1 != std::string_view::npos) {
            const size_t q2 = after.find('?', q1 + 1);
            if (q2 != std::string_view::npos) {
                const std::string_view charset = after.substr(0, q1);
                const std::string encoding = text::ascii_lower(after.substr(q1 + 1, q2 - q1 - 1));
                const std::string_view rest = after.substr(q2 + 1);
                const size_t close = rest.find("?=");
                if (close != std::string_view::npos && (encoding == "q" || encoding == "b")) {
                    const std::string_view encoded = rest.substr(0, close);
                    const std::string bytes = encoding == "q" ? qp(encoded, true) : b64(encoded);
                    out.append(to_text(bytes, charset));
                    pos = start + 2 + q2 + 1 + close + 2;
                    decoded_before = true;
                    ok = true;
                }
            }
        }
        if (!ok) {
            out.append("=?");
            decoded_before = false;
            pos = start + 2;
        }
    }
    return out;
}

std::string qp(std::string_view bytes, bool underscore_is_space) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '=') {
            if (i + 1 < bytes.size() && (bytes[i + 1] == '\r' || bytes[i + 1] == '\n')) {
                size_t j = i + 1;
                while (j < bytes.size() && bytes[j] == '\r') ++j;
                if (j < bytes.size() && bytes[j] == '\n') ++j;
                i = j - 1;
                continue;
            }
            if (i + 2 < bytes.size()) {
                const int hi = hex_value(bytes[i + 1]);
                const int lo = hex_value(bytes[i + 2]);
                if (hi >= 0 && lo >= 0) {
                    out.push_back(char(hi * 16 + lo));
                    i += 2;
                    continue;
                }
            }
            out.push_back('=');
        } else if (c == '_' && underscore_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string b64(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') clean.push_back(c);
    clean.resize(clean.size() / 4 * 4);
    if (auto padded = b64_decode(clean, true)) return *padded;
    if (auto bare = b64_decode(clean, false)) return *bare;
    return {};
}

std::string to_text(std::string_view bytes, std::string_view charset) {
    const std::string name = text::ascii_lower(charset);
    if (name == "latin1" || name == "us-ascii" || name == "iso-8859-1" || name == "windows-1252") {
        if (text::is_valid_utf8(bytes)) return std::string(bytes);
        std::string out;
        out.reserve(bytes.size() * 2);
        for (unsigned char c : bytes) text::append_utf8(out, char32_t(c));
        return out;
    }
    return text::utf8_lossy(bytes);
}

std::string body_text(std::string_view body, std::string_view content_type, std::string_view transfer_encoding) {
    return body_text_at(body, content_type, transfer_encoding, 0);
}

std::string html_to_text(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    for (size_t i = 0; i < html.size();) {
        const size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) {
            out.append(html.substr(i));
            break;
        }
        out.append(html.substr(i, lt - i));
        if (const size_t n = markup_at(html, lt); n > 0) {
            out.push_back(' ');
            i = lt + n;
        } else {
            out.push_back('<');
            i = lt + 1;
        }
    }
    replace_all(out, "&nbsp;", " ");
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&#39;", "'");
    replace_all(out, "&quot;", "\"");
    replace_all(out, "&amp;", "&");
    return out;
}

std::optional<std::string> param(std::string_view header_value, std::string_view name) {
    size_t semi = header_value.find(';');
    while (semi != std::string_view::npos) {
        const size_t next = header_value.find(';', semi + 1);
        const std::string_view piece = header_value.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1);
        if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
            if (equals_ci(trim_view(piece.substr(0, eq)), name)) {
                std::string_view v = trim_view(piece.substr(eq + 1));
                while (!v.empty() && v.front() == '"') v.remove_prefix(1);
                while (!v.empty() && v.back() == '"') v.remove_suffix(1);
                return std::string(v);
            }
        }
        semi = next;
    }
    return std::nullopt;
}

std::string truncate_chars(std::string_view s, size_t n) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;
        if (chars == n) return std::string(s.substr(0, i)) + "\u2026";
        ++chars;
    }
    return std::string(s);
}

std::string human_bytes(uint64_t bytes) {
    if (bytes < 1000) return fmt::format("{} B", bytes);
    if (bytes < 1000000) return fmt::format("{:.1f} KB", double(bytes) / 1000.0);
    return fmt::format("{:.1f} MB", double(bytes) / 1000000.0);
}

bool sender_matches(std::string_view list, std::string_view sender) {
    const std::string who = text::ascii_lower(sender);
    size_t i = 0;
    while (i <= list.size()) {
        size_t j = list.find_first_of("\n ,", i);
        if (j == std::string_view::npos) j = list.size();
        const std::string entry = text::ascii_lower(trim_view(list.substr(i, j - i)));
        if (!entry.empty() && who.find(entry) != std::string::npos) return true;
        i = j + 1;
    }
    return false;
}

Verdict judge(const Mail& mail, std::string_view allow, std::string_view block) {
    using C = Verdict::Case;
    if (sender_matches(block, mail.from)) return {C::Drop, "blocked sender"};
    if (sender_matches(allow, mail.from)) return {C::Keep, "allowed sender"};
    if (has_label(mail, "\\Trash") || has_label(mail, "\\Spam")) return {C::Drop, "spam or trash"};
    const std::string subject = text::ascii_lower(mail.subject);
    for (std::string_view code : {"verification code", "security code", "sign-in code", "login code", "one-time", "otp",
                                  "passcode", "2fa code"})
        if (subject.find(code) != std::string::npos) return {C::Drop, "one-time code"};
    if (mail.category) {
        if (*mail.category == "promotions" || *mail.category == "social") return {C::Drop, "promotions or social"};
        if (has_label(mail, "\\Important")) return {C::Keep, "important"};
        return {C::Drop, "updates or forums"};
    }
    if (has_label(mail, "\\Important")) return {C::Keep, "important"};
    return {C::Keep, "primary"};
}

}  // namespace brek::pull_inbox
