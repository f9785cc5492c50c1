// Confirming a typed message against the agent's transcript or its pane.

#include "agent_delivery/agent_delivery.h"
#include "base/log.h"
#include "base/text.h"
#include "tmux/capture.h"
#include "tmux/panes.h"
#include "tmux/paste.h"
#include "user_input/user_input.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

namespace brek::agent_delivery {
namespace {

constexpr std::string_view kComm = "brek::comm";
constexpr int64_t kTail = 1'048'576;
constexpr int64_t kQuietMs = 1500;
constexpr int64_t kWatchMs = 30'000;
constexpr int64_t kEmptyBoxMs = 15'000;
constexpr int kExtraEnters = 2;

std::string cut(std::string s, size_t chars) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == chars) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

const nlohmann::json* at(const nlohmann::json& j, const char* pointer) {
    try {
        const nlohmann::json::json_pointer p(pointer);
        return j.contains(p) ? &j.at(p) : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool is_string(const nlohmann::json* v, std::string_view s) { return v && v->is_string() && v->get<std::string>() == s; }

bool line_matches(const nlohmann::json& j, bool codex) {
    if (!j.is_object()) return false;
    const auto* type = at(j, "/type");
    if (codex) {
        if (is_string(type, "response_item"))
            return is_string(at(j, "/payload/type"), "message") && is_string(at(j, "/payload/role"), "user");
        return is_string(type, "event_msg") && is_string(at(j, "/payload/type"), "user_message");
    }
    if (is_string(type, "user")) return true;
    if (is_string(type, "queue-operation")) return is_string(at(j, "/operation"), "enqueue");
    return is_string(type, "attachment") && is_string(at(j, "/attachment/type"), "queued_command");
}

std::string utc_time_of_day(int64_t ms) {
    const int64_t s = ms / 1000;
    return fmt::format("{:02}:{:02}:{:02}.{:03}Z", (s / 3600) % 24, (s / 60) % 60, s % 60, ms % 1000);
}

}  // namespace

bool transcript_shows(const std::filesystem::path& path, int64_t inbox_id, bool codex) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const auto end = static_cast<int64_t>(in.tellg());
    const int64_t length = end > 0 ? end : 0;
    in.seekg(length > kTail ? length - kTail : 0, std::ios::beg);
    if (!in) return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    const std::string body = text::utf8_lossy(bytes);
    const std::string marker = "inbox_id=" + std::to_string(inbox_id) + "]";
    for (auto line : text::lines(body)) {
        if (line.find(marker) == std::string_view::npos) continue;
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        if (line_matches(j, codex)) return true;
    }
    return false;
}

std::string submit_evidence(const std::string& pane_target, bool busy, const std::optional<tmux::RemoteMachine>& remote) {
    const tmux::Machine machine(remote);
    std::string geometry;
    if (auto g = tmux::pane_geometry(pane_target, machine))
        geometry = text::trim(*g);
    else
        geometry = "size unknown (" + g.error().message + ")";
    std::string last;
    if (auto c = tmux::capture_pane(pane_target, 10, machine)) {
        std::vector<std::string> kept;
        for (auto line : text::lines(*c))
            if (!text::trim(line).empty()) kept.emplace_back(line);
        if (kept.size() > 10) kept.erase(kept.begin(), kept.end() - 10);
        for (size_t i = 0; i < kept.size(); ++i) last += (i ? " | " : "") + kept[i];
    } else {
        last = "capture failed (" + c.error().message + ")";
    }
    return "pane " + geometry + ", agent " + (busy ? "busy" : "idle") + "; last lines: " + last;
}

Confirmation confirm_typed_submit(int64_t session_id, const std::string& pane_target, const std::string& label,
                                  int64_t inbox_id, const std::string& typed,
                                  const std::optional<tmux::RemoteMachine>& remote, bool codex) {
    const Services s = services();
    std::optional<std::filesystem::path> transcript;
    if (!remote) transcript = codex ? s.codex_rollout(session_id) : s.claude_transcript(session_id);
    const std::string source = transcript ? "the transcript" : "the pane (no transcript here)";
    const tmux::Machine machine(remote);
    const int64_t start = now_ms();
    int64_t last_enter = start;
    int extra = 0;

    auto accepted = [&] {
        return Confirmation{true, extra == 0 ? "confirmed by " + source
                                             : fmt::format("confirmed by {} after {} more Enter(s)", source, extra)};
    };
    auto give_up = [&](BoxHint box) {
        const std::string evidence = submit_evidence(pane_target, false, remote);
        log::warn(kComm, "delivery: {}: inbox #{} not confirmed after {} more Enter(s); box {}; {}", label, inbox_id,
                  extra, name(box), evidence);
        return Confirmation{false, cut(fmt::format("typed, not confirmed after {} more Enter(s), box {}; {}", extra,
                                                   name(box), evidence),
                                       1000)};
    };

    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const bool shown = transcript && transcript_shows(*transcript, inbox_id, codex);
        const int64_t since = now_ms() - last_enter;
        bool busy = false;
        BoxHint box = BoxHint::Unknown;
        if (!shown && since >= kQuietMs) {
            if (auto capture = tmux::capture_pane_with_escapes(pane_target, 40, machine)) {
                busy = user_input::pane_busy(*capture);
                box = box_hint(*capture, typed);
            }
        }
        enum class Step { Wait, Enter, GiveUp } step = Step::Wait;
        if (shown) return accepted();
        if (!transcript || (codex && busy)) {
            if (since < kQuietMs) step = Step::Wait;
            else if (busy || box == BoxHint::Empty) return accepted();
            else if (box == BoxHint::Other) step = Step::GiveUp;
            else step = Step::Enter;
        } else {
            if (since < kQuietMs) {
                step = Step::Wait;
            } else if (busy) {
                log::info(kComm,
                          "delivery: {}: inbox #{} queued in a busy agent (box {}); the transcript is checked when it "
                          "is idle (15d)",
                          label, inbox_id, name(box));
                return Confirmation{true, "queued: the agent is busy; checked in the transcript when it is idle"};
            } else if (box == BoxHint::Empty) {
                step = since < kEmptyBoxMs ? Step::Wait : Step::GiveUp;
            } else if (box == BoxHint::Other) {
                step = Step::GiveUp;
            } else {
                step = Step::Enter;
            }
        }
        if (step == Step::GiveUp) return give_up(box);
        if (step == Step::Wait) {
            if (now_ms() - start >= kWatchMs) {
                const std::string evidence = submit_evidence(pane_target, busy, remote);
                log::warn(kComm, "delivery: {}: inbox #{} not confirmed in 30 s; {}", label, inbox_id, evidence);
                return Confirmation{false, cut("typed, not confirmed in 30 s; " + evidence, 1000)};
            }
            continue;
        }
        if (extra >= kExtraEnters) return give_up(box);
        const std::string evidence = submit_evidence(pane_target, busy, remote);
        log::warn(kComm, "delivery: {}: inbox #{} not in {} {} ms after Enter; pressing Enter again ({} of {}); box {}; {}",
                  label, inbox_id, source, since, extra + 1, kExtraEnters, name(box), evidence);
        if (auto sent = tmux::send_keys(pane_target, "Enter", false, machine); !sent)
            return Confirmation{false, sent.error().message};
        ++extra;
        last_enter = now_ms();
    }
}

std::string voice_line_timing(int64_t inbox_id, int64_t session_id, const std::string& session_name,
                              int64_t dispatch_ms, std::optional<int64_t> typed_ms, int64_t done_ms,
                              std::string_view route, std::string_view text) {
    std::string_view first = text.substr(0, text.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    const std::string shown = tmux::debug_quoted(cut(std::string(first), 48));
    const std::string typed = typed_ms ? utc_time_of_day(*typed_ms) : "-";
    const std::string d2t = typed_ms ? std::to_string(*typed_ms - dispatch_ms) : "-";
    const std::string t2d = typed_ms ? std::to_string(done_ms - *typed_ms) : "-";
    return fmt::format(
        "voice-line: inbox #{} to #{} '{}' dispatch={} typed={} done={} dispatch_to_typed_ms={} typed_to_done_ms={} "
        "dispatch_to_done_ms={} how={} text={}",
        inbox_id, session_id, session_name, utc_time_of_day(dispatch_ms), typed, utc_time_of_day(done_ms), d2t, t2d,
        done_ms - dispatch_ms, route, shown);
}

}  // namespace brek::agent_delivery
