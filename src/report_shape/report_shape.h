#pragma once
// Report shape: messages the user or a Manager reads come as a small table of
// fixed rows (DONE, FAIL, CAUTION, NEED, NEXT, NOTE) in plain, short words.
// The check measures a text against that shape and lists what is wrong; the
// enforcement gates converse messages to readers of reports and sends notices
// for off-shape agent turns, recording each decision in report_shape_checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brek::report_shape {

enum class Mode { Off = 0, Soft = 1, Hard = 2 };
std::optional<Mode> parse_mode(std::string_view text);
std::string_view mode_name(Mode mode);

struct Caps {
    unsigned sentence = 30;
    unsigned result_lines = 6;
    unsigned result = 100;
    unsigned row_lines = 3;
    unsigned row = 60;
    unsigned note = 120;
    unsigned note_sentences = 8;

    // Defaults, changed by the "key=value" entries (separated by "," or line
    // breaks) that name a known limit with a valid value; the rest is ignored.
    static Caps parse(std::string_view text);
    bool operator==(const Caps&) const = default;
};

struct Verdict {
    std::vector<std::string> findings;
    bool ok() const { return findings.empty(); }
    std::string summary() const;
};

inline constexpr unsigned kStrikeLimit = 3;
// A settings file is read on every check; past this size it counts as unreadable.
inline constexpr size_t kMaxSettingsFileBytes = 64 * 1024;

const std::vector<std::string>& builtin_idioms();
std::string report_template();

// Settings, read anew at each call from BREK_REPORT_SHAPE and ~/.brek/.
Mode mode();
Caps caps();
std::vector<std::string> idioms();

struct Row {
    std::string name;
    std::string body;
};
struct Split {
    std::vector<Row> rows;
    std::vector<std::string> before;  // prose lines before the first row
    std::vector<std::string> after;   // prose lines after the table
};
struct RowMeasure {
    std::string name;
    size_t lines = 0, words = 0, sentences = 0, longest_sentence_words = 0;
};

std::string agent_prose(std::string_view text);
Split split_rows(std::string_view prose);
size_t word_count(std::string_view text);
std::vector<std::string> sentences(std::string_view text);
size_t rows_present(std::string_view text);
std::vector<RowMeasure> measure(std::string_view text);

Verdict check(std::string_view text);
Verdict check_with(std::string_view text, const std::vector<std::string>& idioms);
Verdict check_with_caps(std::string_view text, const std::vector<std::string>& idioms, const Caps& caps);

std::string reader_flag(const Verdict& verdict);
std::string soft_notice(const Verdict& verdict);
std::string hard_refusal(const Verdict& verdict, unsigned strike);

// --- Enforcement ---

bool reads_reports(std::string_view role);

struct GateOutcome {
    enum class Action { Pass, Flag, Refuse };
    Action action = Action::Pass;
    std::string text;    // Flag: the flagged message to deliver; Refuse: the refusal for the sender
    std::string notice;  // Flag: the notice for the sender
};
// `sender_id` is the proven caller the tool server passes, never an id the
// message claims: strikes count against whoever really sent.
GateOutcome gate_converse(int64_t sender_id, std::string_view text);
// Posts the notice on a thread of its own and returns at once.
void notify_sender(int64_t sender_id, const std::string& tmux_name, const std::string& machine_id,
                   const std::string& notice);
// For every turn the central stream announces; `at` 0 or less when unknown.
void observe_agent_turn(int64_t cs_session_id, const std::string& role, const std::string& text, double at);
void record(std::optional<int64_t> session_id, std::string_view surface, Mode mode,
            const std::vector<std::string>& findings, std::string_view action);

namespace detail {
// Waits until the notices and rows handed to background threads are written (tests).
void wait_idle();
// Forgets strike counts and turn-notice times (tests).
void reset_counters();
}  // namespace detail

}  // namespace brek::report_shape
