#pragma once
// The world change feed: the core's in-memory stream of change events
// (sessions appearing, changing or going away, presence, reports, terminal
// activity). Every event is numbered once per process; the most recent 4096
// are kept so that a hub client that lost its connection can resume from the
// last number it saw instead of reloading everything.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace brek::world {

struct WorldEventRec {
    uint64_t seq = 0;
    std::string kind;
    nlohmann::json payload;
};

void to_json(nlohmann::json& j, const WorldEventRec& e);

inline constexpr size_t kRingCapacity = 4096;

// Numbers the event, keeps it and hands it to the mesh hub. Never fails.
void emit(const std::string& kind, nlohmann::json payload);

// The last number handed out (0 before the first event).
uint64_t current_seq();

// This process's numbering: pid and start time in hex; numbers of other epochs are unrelated.
const std::string& epoch();

struct ResumeEvents {
    std::vector<WorldEventRec> events;
};
struct ResumeUpToDate {};
struct ResumeGap {};
using ResumeResult = std::variant<ResumeEvents, ResumeUpToDate, ResumeGap>;

// The events after `since`, up to date, or a gap (the client must reload).
ResumeResult resume(const std::string& epoch, uint64_t since);

// Emits "session_changed" with the object's `id` set to the session id.
void emit_session_changed(int64_t id, nlohmann::json payload);

// Emits "session_removed" and drops the session's open decision requests,
// telling the phone about them in the background.
void emit_session_removed(int64_t id);

}  // namespace brek::world
