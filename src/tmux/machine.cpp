#include "tmux/machine.h"

#include "base/text.h"

#include <locale.h>
#include <string.h>
#include <wctype.h>

namespace brek::tmux {

Result<process::Output> capture(const process::Command& command, std::string_view input, process::Deadline deadline) {
    auto out = process::run(command, input, deadline, kOutputLimit);
    if (!out) return fail(out.error().text());
    return std::move(*out);
}

std::string exit_status_text(const process::Output& output) {
    if (auto code = output.exit_code()) return "exit status: " + std::to_string(*code);
    if (auto sig = output.signal()) {
        const char* abbrev = ::sigabbrev_np(*sig);
        return "signal: " + std::to_string(*sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
    }
    return "unrecognised wait status: " + std::to_string(output.status);
}

Result<std::string> checked_output(const process::Output& output, std::string_view label) {
    if (output.success()) return text::utf8_lossy(output.stdout_bytes);
    return fail(std::string(label) + " failed (" + exit_status_text(output) +
                "): " + text::trim(text::utf8_lossy(output.stderr_bytes)));
}

namespace {

// Decodes one UTF-8 scalar at s[i]; invalid bytes come back as 0xFFFD (not alphanumeric).
char32_t decode_at(std::string_view s, size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += n;
    return cp;
}

bool unicode_alnum(char32_t cp) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    if (cp == 0xFFFD) return false;
    // The C.UTF-8 locale of glibc carries the Unicode letter and digit classes.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return utf8 && ::iswalnum_l(static_cast<wint_t>(cp), utf8);
}

}  // namespace

std::string shell_escape(std::string_view text) {
    if (text.empty()) return {};
    bool plain = true;
    for (size_t i = 0; i < text.size() && plain;) {
        const char32_t cp = decode_at(text, i);
        plain = unicode_alnum(cp) || cp == '-' || cp == '.' || cp == '/' || cp == ':' || cp == '_';
    }
    if (plain) return std::string(text);
    return text::shell_quote(text);
}

}  // namespace brek::tmux
