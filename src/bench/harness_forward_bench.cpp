// tools/call round trips per second for a trivial tool (gate_status answered
// by a registered human-gate callback) through the agent tool's forwarding
// handler to the real tool server over loopback HTTP, beside the same call
// answered in process, in the same run. The goal: forwarding adds under 2 ms.

#include "harness_tools/harness_tools.h"
#include "mcp_handler/app_slots.h"
#include "mcp_handler/mcp_handler.h"
#include "mcp_http/mcp_http.h"
#include "tool_call_bench.h"

#include <fmt/format.h>

#include <cstdlib>

using namespace brek;

namespace {
const std::string& kCall = bench::kGateStatusCall;
using bench::rate;
}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    mcp_handler::register_callback(mcp_handler::HUMAN_GATE_FN, &bench::gate_answer);

    mcp_http::Options options;
    options.port = 0;
    if (!mcp_http::start(options)) return 1;
    harness_tools::detail::set_app_port(mcp_http::port());
    // One call first: it must reach the server and come back as a tool answer.
    auto first = harness_tools::app_mcp_handler(kCall);
    if (!first || first->find("holder") == std::string::npos) {
        fmt::print(stderr, "forwarded call failed: {}\n", first.value_or("<none>"));
        return 1;
    }
    const double in_process = rate(n, [] { (void)mcp_handler::handle_request(kCall); });
    const double forwarded = rate(n, [] { (void)harness_tools::app_mcp_handler(kCall); });
    mcp_http::stop();

    const double added_ms = 1000.0 / forwarded - 1000.0 / in_process;
    fmt::print("tools/call gate_status, {} calls each\n", n);
    fmt::print("  in process:                 {:>10.0f} calls/s\n", in_process);
    fmt::print("  forwarded to the server:    {:>10.0f} calls/s\n", forwarded);
    fmt::print("  forwarding adds:            {:>10.3f} ms per call (goal: under 2 ms)\n", added_ms);
    return 0;
}
