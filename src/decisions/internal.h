#pragma once
// Shared inside the decisions module: its services, the Mac-ask lists and the
// starting of background work.

#include "decisions/decisions.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brek::decisions {

inline constexpr std::string_view kLog = "brek_core::decisions";

void store_quietly(const Decision& d);
std::vector<std::string> close_for_session(int64_t session_id);
// The delivery of an answer to the asking agent, on the caller's thread.
void resume_from_phone_now(std::optional<int64_t> session_id, const std::string& name, const std::string& message);

namespace detail_internal {
Services services();
std::mutex& phone_asks_mutex();
std::vector<std::string>& phone_asks();
std::mutex& spoken_asks_mutex();
std::vector<std::string>& spoken_asks();
// Runs the body on a new detached thread; false (logged) when none can start.
bool start_background(const char* what, std::function<void()> body);
void refresh_brief();
}  // namespace detail_internal

}  // namespace brek::decisions
