#pragma once
// The words of a message without the system's machinery around them: the
// delivery mark lines, device notices and voice, speech, mesh and no-reply
// tags. Recall looks for memory related to what remains; pure system notices
// and messages too slight to search ("ok", "thanks") are told apart.

#include <optional>
#include <string>
#include <string_view>

namespace brek::recall_text {

// System lines and tags removed, all white space collapsed to single blanks.
std::string strip_tags(std::string_view text);
// A message made only of system notices that recall must skip.
bool is_system_notice(std::string_view text);
// Nothing for a system notice, else strip_tags of the text.
std::optional<std::string> recall_text(std::string_view text);
// One to four words that carry nothing worth recalling.
bool is_trivial(std::string_view text);

}  // namespace brek::recall_text
