// File copies between machines: transfer_file. The copying is the
// application's (its file-transfer callback); this side starts each copy as a
// background job, refuses ends on this computer outside the readable area or
// under a credential store, refuses a relayed caller any end here, and reports
// success only when both ends show the same size and SHA-256.

#include "base/log.h"
#include "base/text.h"
#include "mcp_handler/app_slots.h"
#include "mcp_handler/context.h"
#include "mcp_handler/proven_caller.h"
#include "mcp_handler/tools.h"
#include "path_check/path_check.h"
#include "tool_confirm/tool_confirm.h"
#include "transfer_jobs/transfer_jobs.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace brek::mcp_handler {
namespace {

using json = nlohmann::json;

constexpr const char* kLog = "brek_core::mcp_handler";

struct FreeAnswer {
    void operator()(char* p) const { std::free(p); }
};
using Answer = std::unique_ptr<char, FreeAnswer>;

std::optional<std::string> text_arg(const json& arguments, const char* key) {
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// `job` when usable: a whole number of 0 or more, or decimal digits with blanks
// around them and an optional "+".
std::optional<uint64_t> job_arg(const json& arguments) {
    auto it = arguments.find("job");
    if (it == arguments.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        return v >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(v)) : std::nullopt;
    }
    if (!it->is_string()) return std::nullopt;
    return tool_confirm::unsigned_decimal(text::trim(it->get<std::string>()));
}

bool is_local(std::string_view machine) {
    return normal_machine(machine) == "local";
}

// The copy itself, on the job's thread: the app copies and reads both ends back.
Result<std::string> run_file_transfer(const std::string& payload, const std::string& to_machine,
                                      const std::string& to_path) {
    const AppCallback fn = FILE_TRANSFER_FN.get();
    if (!fn) return fail("file transfer not available (callback not registered — is the app running?)");
    if (auto bad = interior_nul(payload)) return fail(*bad);
    Answer raw(fn("transfer", payload.c_str()));
    const std::string answer = raw ? text::utf8_lossy(raw.get()) : std::string("{}");
    raw.reset();

    json v;
    try {
        v = json::parse(answer);
    } catch (const json::parse_error& e) {
        return fail(fmt::format("invalid file-transfer response: {} (raw: {})", e.what(), answer));
    }
    const bool ok = v.is_object() && v.contains("ok") && v["ok"].is_boolean() && v["ok"].get<bool>();
    if (!ok) {
        std::string why = "unknown error";
        if (v.is_object())
            if (auto e = text_arg(v, "error")) why = *e;
        return fail("file transfer failed: " + why);
    }
    const std::string final_path = text_arg(v, "final_path").value_or(to_path);
    std::optional<tool_confirm::RemoteCheck> source;
    if (auto s = text_arg(v, "source_check")) source = tool_confirm::parse_remote_check(*s);
    if (!source)
        return fail(fmt::format("file copied to {}:{} but the source could not be read back to check it", to_machine,
                                final_path));
    std::optional<tool_confirm::RemoteCheck> dest;
    if (auto d = text_arg(v, "dest_check")) dest = tool_confirm::parse_remote_check(*d);
    auto verdict = tool_confirm::transfer_verdict(source->size, source->sha256, dest);
    if (!verdict)
        return fail(fmt::format("file transfer to {}:{} is not confirmed: {}", to_machine, final_path,
                                verdict.error().message));
    return fmt::format("File transferred to {}:{} ({})", to_machine, final_path, *verdict);
}

Result<std::string> tool_transfer_file(const CallContext& call, const json& arguments) {
    const json args = arguments.is_object() ? arguments : json::object();
    if (auto job = job_arg(args)) return transfer_jobs::status(transfer_jobs::table(), *job, transfer_jobs::kToolWait);

    auto from_path = text_arg(args, "from_path");
    if (!from_path) return fail("missing 'from_path' (or 'job' to read a copy still running)");
    auto to_path = text_arg(args, "to_path");
    if (!to_path) return fail("missing 'to_path'");
    std::string from_machine =
        text_arg(args, "from_machine").value_or(text_arg(args, "from_machine_id").value_or("local"));
    auto to_machine = text_arg(args, "to_machine");
    if (!to_machine) to_machine = text_arg(args, "to_machine_id");
    if (!to_machine) return fail("missing 'to_machine' (the destination machine ID)");
    if (from_path->empty() || to_path->empty()) return fail("paths must be non-empty");
    // A NUL would cut the path short wherever it is handed on as C text.
    for (const std::string* p : {&*from_path, &*to_path})
        if (auto bad = interior_nul(*p)) return fail(*bad);

    const auto caller = proven_caller(call);
    const bool from_here = is_local(from_machine), to_here = is_local(*to_machine);
    if (caller.relayed() && (from_here || to_here))
        return fail(fmt::format(
            "transfer_file: a call relayed from '{}' may not take or place files on this computer; ask an agent on "
            "this Mac to make the copy.",
            *caller.origin_machine));
    // The ends on this computer are the canonical paths that passed the check,
    // so a link changed later cannot point the copy elsewhere.
    if (from_here) from_path = BREK_TRY(path_check::existing(*from_path)).string();
    if (to_here) to_path = BREK_TRY(path_check::destination(*to_path)).string();

    std::string requester = "unknown";
    if (const auto& row = call.caller(); row && caller.session_id && !row->tmux_name.empty())
        requester = row->tmux_name;
    else if (auto named = text_arg(args, "from_session"); named && !text::trim(*named).empty())
        requester = text::trim(*named);
    const std::optional<int64_t> requester_id = caller.session_id;
    log::info(kLog, "mcp: transfer_file requested by '{}' (id={}): {}:{} -> {}:{}", requester,
              requester_id ? fmt::format("Some({})", *requester_id) : std::string("None"), from_machine, *from_path,
              *to_machine, *to_path);

    json payload = json::object();
    payload["from_machine"] = from_machine;
    payload["from_path"] = *from_path;
    payload["requester"] = requester;
    payload["requester_id"] = requester_id ? json(*requester_id) : json(nullptr);
    payload["to_machine"] = *to_machine;
    payload["to_path"] = *to_path;
    const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string label = fmt::format("{}:{} -> {}:{}", from_machine, *from_path, *to_machine, *to_path);
    return transfer_jobs::run(
        transfer_jobs::table(), label, transfer_jobs::kToolWait,
        [text, to_machine = *to_machine, to_path = *to_path] { return run_file_transfer(text, to_machine, to_path); });
}

}  // namespace

void add_transfer_tools(ToolTable& table) {
    table.handler({"brek_transfer_file", "transfer_file"}, tool_transfer_file);
}

}  // namespace brek::mcp_handler
