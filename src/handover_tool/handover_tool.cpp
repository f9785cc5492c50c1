#include "handover_tool/handover_tool.h"

#include "capture_flagger/capture_flagger.h"
#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"
#include "embed/embed.h"
#include "handover_check/handover_check.h"
#include "knowledge_tools/knowledge_tools.h"
#include "mcp_handler/tools.h"
#include "memory_layers/memory_layers.h"
#include "scheduler/tasks.h"
#include "session_log/db.h"
#include "session_log/records.h"
#include "session_log/roles.h"
#include "session_tools/callers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace brek::handover_tool {

Hook<void()> LABEL_NEW;

namespace {

using json = nlohmann::json;

// The labels train the flagging head once there are this many.
constexpr int kTrainAt = 300;

enum class ReaderClass { TopManager, Manager, Other };

ReaderClass reader_class(const session_tools::Caller& caller) {
    if (!caller.session_id) return ReaderClass::Other;
    if (session_log::is_manager_above_all(*caller.session_id)) return ReaderClass::TopManager;
    auto row = session_log::load_session(*caller.session_id);
    if (row && *row && ((*row)->role == "manager" || (*row)->role == "pm")) return ReaderClass::Manager;
    return ReaderClass::Other;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A vector for the audit's similarity tests; an embedding failure is "no vector".
capture_flagger::Embed embedder() {
    return [](const std::string& text) -> std::optional<std::vector<float>> {
        auto v = embed::embed_text(text);
        if (!v) return std::nullopt;
        return std::move(*v);
    };
}

Result<std::string> label(const json& arguments, const session_tools::Caller& caller, ReaderClass reader,
                          std::optional<session_db::ReadConnection> ro, double now) {
    if (reader == ReaderClass::Other) return fail("only a Manager or Brek labels digest items");
    const auto turn_it = arguments.find("turn");
    if (turn_it == arguments.end() || !turn_it->is_number_integer())
        return fail("missing 'turn' (the turn id from the digest)");
    const auto verdict_it = arguments.find("verdict");
    if (verdict_it == arguments.end() || !verdict_it->is_string()) return fail("missing 'verdict' (accept|reject)");
    const int64_t turn = turn_it->get<int64_t>();
    const std::string verdict = verdict_it->get<std::string>();

    // A missing turn or one without the user's own words is labelled without flags.
    std::vector<capture_flagger::CaptureFlag> flags;
    if (auto content = ro->query_text("SELECT content FROM cs_turns WHERE id = ?1", turn); content && *content)
        if (auto text = capture_flagger::user_text(**content)) flags = capture_flagger::flags(*text);
    ro.reset();

    std::optional<int64_t> memory_id;
    if (auto it = arguments.find("memory_id"); it != arguments.end() && it->is_number_integer())
        memory_id = it->get<int64_t>();
    auto rw = BREK_TRY(session_log::shared_rw());
    auto count = capture_flagger::record_label(rw.conn(), turn, verdict, flags, std::nullopt, memory_id,
                                               caller.session_id, now);
    if (!count) return fail(count.error());
    return fmt::format("Labelled turn {}: {}. {} labels so far (the head is trained at {}).", turn, verdict, *count,
                       kTrainAt);
}

}  // namespace

double period_start(const json& arguments, double now) {
    const auto it = arguments.is_object() ? arguments.find("since") : arguments.end();
    if (it != arguments.end() && it->is_number()) {
        const double since = it->get<double>();
        if (since > 10000) return since;
        if (since > 0) return now - since * 3600;
    }
    return now - 24 * 3600;
}

Result<std::string> tool_handover(const json& arguments, const session_tools::Caller& caller) {
    if (!memory_layers::enabled())
        return fail("handover check needs memory layers, which are off in this build (switch BREK_MEMORY_LAYERS)");
    const json args = arguments.is_object() ? arguments : json::object();
    std::string action = "check";
    if (auto it = args.find("action"); it != args.end() && it->is_string()) action = it->get<std::string>();

    const auto project = BREK_TRY(session_tools::resolve_caller_project(args, caller, "handover"));
    const double now = now_seconds();
    const double since = period_start(args, now);
    const ReaderClass reader = reader_class(caller);
    const int64_t top_project = central_stream::active_project_id_for_ref(scheduler::manager_path()).value_or(-1);

    std::string table = "project_memory";
    if (central_stream::enabled()) {
        central_stream::ensure_backfilled();
        table = "cs_project_memory";
    }
    if (auto label_new = LABEL_NEW.get()) (*label_new)();

    auto ro = BREK_TRY(session_log::shared_ro());
    const auto embed = embedder();
    auto check = BREK_TRY(handover_check::run_check(ro, table, project.project_id, project.project_name, top_project,
                                                    embed, since, now));

    if (action == "check")
        return fmt::format("Handover check for '{}' since {}: {}\n{}", project.project_name,
                           memory_layers::civil_date(since),
                           check.passed() ? "PASS" : "FAIL (the failed items become the successor's debt)",
                           check.render());
    if (action == "brief")
        return handover_check::start_brief(ro, table, project.project_id, top_project,
                                           reader != ReaderClass::TopManager, check, now);
    if (action == "digest") {
        auto pass = BREK_TRY(capture_flagger::unwritten(ro, table, project.project_id, top_project, embed, since, now));
        const auto labelled = capture_flagger::labelled_turns(ro);
        std::erase_if(pass.proposals, [&](const auto& p) { return labelled.contains(p.turn_id); });
        const auto [labels, accepted] = capture_flagger::label_counts(ro);
        return capture_flagger::digest_with_labels(pass.proposals, project.project_name, labels, accepted);
    }
    if (action == "label") return label(args, caller, reader, std::move(ro), now);
    return fail(fmt::format("unknown action '{}' (check|brief|digest)", action));
}

void install() {
    mcp_handler::HANDOVER_TOOL.set([](const mcp_handler::CallContext& call, const json& args) {
        return tool_handover(args, knowledge_tools::caller_of(call));
    });
}

}  // namespace brek::handover_tool
