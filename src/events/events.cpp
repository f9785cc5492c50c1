#include "events/events.h"

#include "agent_inbox/agent_inbox.h"

#include <nlohmann/json.hpp>

namespace brek::events {
namespace {

// Splits at every '.'; empty segments count ("" is one empty segment).
std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Dynamic programming over (topic position, pattern position), so patterns
// from hub clients with many "**" segments cannot blow up the matching time.
bool match_from(const std::vector<std::string_view>& t, const std::vector<std::string_view>& p) {
    const size_t n = t.size(), m = p.size();
    // ok[j][i]: pattern suffix from j matches topic suffix from i.
    std::vector<std::vector<char>> ok(m + 1, std::vector<char>(n + 1, 0));
    ok[m][n] = 1;
    for (size_t j = m; j-- > 0;) {
        for (size_t i = n + 1; i-- > 0;) {
            if (p[j] == "**") {
                ok[j][i] = ok[j + 1][i] || (i < n && ok[j][i + 1]);
            } else {
                ok[j][i] = i < n && (p[j] == "*" || p[j] == t[i]) && ok[j + 1][i + 1];
            }
        }
    }
    return ok[0][0];
}

}  // namespace

Result<int64_t> publish(const std::string& topic, const nlohmann::json& payload) {
    std::string body;
    try {
        body = payload.dump();
    } catch (const std::exception&) {
        body = "{}";
    }
    return agent_inbox::send_with_topic_key(topic, "system", "local", "system", "local", body, "event");
}

bool match_segs(const std::vector<std::string_view>& topic, const std::vector<std::string_view>& pattern) {
    return match_from(topic, pattern);
}

bool glob_match(std::string_view topic, std::string_view pattern) { return match_segs(split(topic), split(pattern)); }

}  // namespace brek::events
