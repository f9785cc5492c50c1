#include "brek_goals_journal.h"

#include "core_brief/core_brief.h"
#include "daily_digest/daily_digest.h"
#include "ffi/conventions.h"
#include "goals/plan.h"
#include "journal/state.h"
#include "journal_render/journal_render.h"
#include "knowledge_tools/knowledge_tools.h"

#include <nlohmann/json.hpp>

#include <atomic>

using namespace brek;

namespace {

struct DigestFns {
    BrekDigestReadyFn ready = nullptr;
    BrekDigestLoadFn load = nullptr;
    BrekDigestGenerateFn generate = nullptr;
    BrekDigestFreeFn free_text = nullptr;
};

char* ordered(const nlohmann::ordered_json& value) {
    return ffi::cstring(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

// The tool server reaches the goals and journal tools wherever the flat interface is linked.
[[maybe_unused]] static const bool s_tools = [] {
    knowledge_tools::install();
    return true;
}();

extern "C" BREK_EXPORT char* brek_goal_user_action(int64_t goal_id, const char* action, const char* note) {
    return ffi::guard([&]() -> char* {
        const auto a = ffi::arg_text(action);
        if (!a) return ffi::error_json("unknown action '' (accept|send_back|drop)");
        auto goal = goals::user_action(goal_id, *a, ffi::arg_text(note));
        if (!goal) return ffi::error_json(goal.error().message);
        return ordered(goals::to_json(*goal));
    });
}

extern "C" BREK_EXPORT uint32_t brek_goals_nudge_stale(void) {
    return ffi::guard([]() -> uint32_t { return goals::nudge_stale(); });
}

extern "C" BREK_EXPORT char* brek_journal_page(const char* path) {
    return ffi::guard([&]() -> char* { return ffi::cstring(journal_render::render(ffi::arg_text(path).value_or(""))); });
}

extern "C" BREK_EXPORT char* brek_journal_project_state(int64_t project_id) {
    return ffi::guard([&]() -> char* {
        auto state = journal::project_state(project_id);
        if (!state) return ffi::error_json(state.error().message);
        return ordered(journal::to_json(*state));
    });
}

extern "C" BREK_EXPORT char* brek_journal_digest(void) {
    return ffi::guard([]() -> char* {
        auto digest = journal::all_projects_latest();
        if (!digest) return ffi::error_json(digest.error().message);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& d : *digest) list.push_back(journal::to_json(d));
        return ordered(list);
    });
}

extern "C" BREK_EXPORT void brek_core_brief_write(const char* folder) {
    ffi::guard([&] {
        if (auto f = ffi::arg_text(folder)) (void)core_brief::write_core_file(*f);
    });
}

extern "C" BREK_EXPORT void brek_core_brief_start(void) {
    ffi::guard([] { core_brief::start_keeper(); });
}

extern "C" BREK_EXPORT void brek_set_digest_model_fns(BrekDigestReadyFn ready, BrekDigestLoadFn load,
                                                      BrekDigestGenerateFn generate, BrekDigestFreeFn free_text) {
    ffi::guard([&] {
        if (!generate) {
            daily_digest::set_engine({});
            return;
        }
        const DigestFns fns{ready, load, generate, free_text};
        daily_digest::Engine engine;
        engine.ensure = [fns] { return fns.ready && fns.ready() != 0; };
        engine.generate = [fns](const std::string& prompt, int max_tokens) -> std::optional<std::string> {
            char* out = fns.generate(prompt.c_str(), static_cast<uint32_t>(std::max(max_tokens, 0)));
            if (!out) return std::nullopt;
            std::string text(out);
            if (fns.free_text) fns.free_text(out);  // released at once, as the slot asks
            return text;
        };
        if (ready && load) {
            engine.ready = [fns] { return fns.ready() != 0; };
            engine.load = [fns](const std::string& folder) { return fns.load(folder.c_str()) != 0; };
        }
        daily_digest::set_engine(std::move(engine));
    });
}

extern "C" BREK_EXPORT char* brek_daily_digest_build(double day_start) {
    return ffi::guard([&]() -> char* {
        auto n = daily_digest::build_today_digest(day_start);
        if (!n) return ffi::error_json(n.error().message);
        return ffi::json_to_cstring(nlohmann::json{{"highlights", *n}});
    });
}
