#include "brek_session_tools.h"

#include "ffi/conventions.h"
#include "session_tools/callers.h"
#include "session_tools/close.h"
#include "session_tools/control.h"
#include "session_tools/machines.h"
#include "session_tools/resume.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace {

using json = nlohmann::json;

char* answer_or_error(const brek::Result<std::string>& answer) {
    if (!answer) return brek::ffi::error_json(answer.error().message);
    return brek::ffi::cstring(*answer);
}

std::atomic<BrekAppCallback> s_ask_fn{nullptr};

}  // namespace

extern "C" BREK_EXPORT char* brek_fleet_sidebar(void) {
    return brek::ffi::guard([]() -> char* { return brek::ffi::json_to_cstring(brek::session_tools::fleet_sidebar()); });
}

extern "C" BREK_EXPORT char* brek_resume_session_by_id(int64_t session_id) {
    return brek::ffi::guard([&]() -> char* {
        brek::ffi::ready_core();
        return answer_or_error(brek::session_tools::resume_session_by_id(session_id));
    });
}

extern "C" BREK_EXPORT char* brek_close_session_by_id(int64_t session_id) {
    return brek::ffi::guard([&]() -> char* {
        json args = json::object();
        args["session_id"] = session_id;
        return answer_or_error(brek::session_tools::close_session_unguarded(args));
    });
}

extern "C" BREK_EXPORT char* brek_resolve_project_manager(const char* project_name) {
    return brek::ffi::guard([&]() -> char* {
        auto name = brek::ffi::arg_text(project_name);
        if (!name) return nullptr;
        auto info = brek::session_tools::resolve_project_manager(*name);
        if (!info) return nullptr;
        json out = json::object();
        out["session"] = info->session;
        out["machine"] = info->machine;
        out["id"] = info->id;
        out["display"] = info->display;
        return brek::ffi::json_to_cstring(out);
    });
}

extern "C" BREK_EXPORT int64_t brek_promote_project_manager(const char* tmux_name, const char* machine_id) {
    return brek::ffi::guard([&]() -> int64_t {
        auto name = brek::ffi::arg_text(tmux_name);
        auto machine = brek::ffi::arg_text(machine_id);
        if (!name || !machine) return -1;
        return brek::session_tools::tag_sole_project_manager(*name, brek::session_tools::machine_id_new(*machine));
    });
}

extern "C" BREK_EXPORT void brek_set_promotion_ask_fn(BrekAppCallback fn) {
    brek::ffi::guard([&] {
        s_ask_fn.store(fn);
        if (!fn) {
            brek::session_tools::set_promotion_asker({});
            return;
        }
        brek::session_tools::set_promotion_asker([](const std::string& token, const std::string& question,
                                                    int64_t caller, int64_t target) -> brek::Result<void> {
            const BrekAppCallback ask = s_ask_fn.load();
            if (!ask) return brek::fail("the application does not ask for confirmations");
            json payload = json::object();
            payload["caller"] = caller;
            payload["question"] = question;
            payload["target"] = target;
            payload["token"] = token;
            std::unique_ptr<char, decltype(&std::free)> answer(ask("confirm_promotion", payload.dump().c_str()),
                                                               &std::free);
            return {};
        });
    });
}

extern "C" BREK_EXPORT char* brek_answer_promotion(const char* token, int32_t yes) {
    return brek::ffi::guard([&]() -> char* {
        auto text = brek::ffi::arg_text(token);
        if (!text) return brek::ffi::error_json("missing token");
        return answer_or_error(brek::session_tools::answer_promotion(*text, yes != 0));
    });
}
