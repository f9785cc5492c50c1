#pragma once
// Mail as the pull inbox reads it: numbers and searches out of IMAP answers,
// headers with unfolding, encoded words, quoted-printable, Base64, charsets,
// the walk through a MIME body, HTML to text, and the filter that keeps or
// drops each fetched mail. Pure functions: unreadable input gives empty or
// partial text, never an error.

#include "pull_inbox/imap.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::pull_inbox {

struct Mail {
    uint32_t uid = 0;
    std::string msgid;
    std::string thrid;
    std::string from;
    std::string subject;
    std::string date;
    std::vector<std::string> labels;
    std::string snippet;
    std::optional<std::string> category;

    // The web link to the message's thread for this account.
    std::string link(std::string_view account) const;
};

struct Verdict {
    enum class Case { Keep, Drop };
    Case verdict = Case::Keep;
    std::string reason;

    bool keep() const { return verdict == Case::Keep; }
    bool operator==(const Verdict&) const = default;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
// The first value of exactly this (lower-case) name.
std::optional<std::string> header(const Headers& headers, std::string_view name);

std::optional<uint64_t> num_after(std::string_view text, std::string_view key);
std::vector<uint32_t> parse_search(const std::vector<Resp>& responses);
// (UIDVALIDITY, UIDNEXT) of the first STATUS response.
std::optional<std::pair<uint64_t, uint64_t>> parse_status(const std::vector<Resp>& responses);
std::optional<Mail> parse_fetch(const Resp& response);

Headers parse_headers(std::string_view bytes);
std::string decode_words(std::string_view value);
std::string qp(std::string_view bytes, bool underscore_is_space);
std::string b64(std::string_view text);
std::string to_text(std::string_view bytes, std::string_view charset);
std::string body_text(std::string_view body, std::string_view content_type, std::string_view transfer_encoding);
std::string html_to_text(std::string_view html);
std::optional<std::string> param(std::string_view header_value, std::string_view name);

std::string truncate_chars(std::string_view text, size_t n);
std::string human_bytes(uint64_t bytes);

Verdict judge(const Mail& mail, std::string_view allow, std::string_view block);
bool sender_matches(std::string_view list, std::string_view sender);

// The mail service's web host used in links (a setting; tests may change it).
void set_web_host(std::string host);

}  // namespace brek::pull_inbox
