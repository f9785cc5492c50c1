// Transcript ingest: lines stored per second from a 100 MB transcript beside a
// bare read and JSON parse of the same file in the same run, and the cost of
// a sweep over 200 sessions whose transcripts did not change.

#include "bench_registry.h"

#include "base/json.h"
#include "central_stream/central_stream.h"
#include "session_log/records.h"
#include "transcript_ingest/binding.h"
#include "transcript_ingest/sweep.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

using namespace brek;
namespace fs = std::filesystem;

namespace {

std::string iso(int64_t ms) {
    const std::time_t s = 1738300000 + ms / 1000;
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", std::gmtime(&s));
    return fmt::format("{}.{:03d}Z", buf, ms % 1000);
}

// A Claude Code transcript of about `bytes`: user turns, answers with a tool call, tool results.
uint64_t write_transcript(const fs::path& path, size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    const std::string filler(600, 'w');
    uint64_t lines = 0;
    size_t written = 0;
    for (int64_t i = 0; written < bytes; ++i) {
        std::string line;
        const std::string u = fmt::format("00000000-0000-4000-8000-{:012d}", i);
        switch (i % 3) {
            case 0:
                line = fmt::format(R"({{"type":"user","uuid":"{}","timestamp":"{}","message":{{"role":"user","content":"question {} {}"}}}})",
                                   u, iso(i), i, filler);
                break;
            case 1:
                line = fmt::format(
                    R"({{"type":"assistant","uuid":"{}","timestamp":"{}","message":{{"model":"claude-sonnet-4","stop_reason":"tool_use","usage":{{"input_tokens":{}}},"content":[{{"type":"text","text":"answer {} {}"}},{{"type":"tool_use","name":"Bash","input":{{"command":"ls -la {}"}}}}]}}}})",
                    u, iso(i), 1000 + i, i, filler, i);
                break;
            default:
                line = fmt::format(R"({{"type":"user","uuid":"{}","timestamp":"{}","message":{{"content":[{{"type":"tool_result","content":"output {} {}"}}]}}}})",
                                   u, iso(i), i, filler);
        }
        line += '\n';
        out << line;
        written += line.size();
        ++lines;
    }
    return lines;
}

void bind(int64_t id, const std::string& uuid, const std::string& cwd) {
    const fs::path dir = paths::home() / ".claude" / "brek" / "ctx";
    fs::create_directories(dir);
    std::ofstream(dir / (uuid + ".json")) << fmt::format(R"({{"brek_session_id":"{}","session_id":"{}","cwd":"{}"}})",
                                                         id, uuid, cwd);
}

int64_t add_session(const std::string& name, const std::string& cwd) {
    const int64_t id = session_log::insert_tmux_session(name, "local", "p", cwd).value();
    central_stream::mirror_session(id);
    return id;
}

fs::path transcript_path(const std::string& cwd, const std::string& uuid) {
    return paths::home() / ".claude" / "projects" / transcript_ingest::claude_project_slug(cwd) / (uuid + ".jsonl");
}

}  // namespace

int main() {
    auto home = bench::RegistryHome::make("brek-transcript-bench");
    if (!home) return 1;
    transcript_ingest::Services quiet = transcript_ingest::default_services();
    quiet.notify_turn_complete = [](const std::string&, const std::string&, const std::string&) {};
    transcript_ingest::set_services(quiet);

    // ---- 100 MB transcript
    const std::string cwd = "/bench/big";
    const std::string uuid = "b16b16b1-0000-4000-8000-000000000001";
    const int64_t id = add_session("big", cwd);
    bind(id, uuid, cwd);
    const fs::path path = transcript_path(cwd, uuid);
    const uint64_t lines = write_transcript(path, 100u << 20);
    const double mb = static_cast<double>(fs::file_size(path)) / (1 << 20);

    auto t0 = bench::Clock::now();
    {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        uint64_t parsed = 0;
        while (std::getline(in, line)) parsed += brek::json::parse(line).has_value();
        if (parsed != lines) fmt::print(stderr, "baseline parsed {} of {} lines\n", parsed, lines);
    }
    const double bare = bench::seconds_since(t0);

    const auto row = session_log::load_session(id).value().value();
    t0 = bench::Clock::now();
    transcript_ingest::sweep_one(row);
    const double ingest = bench::seconds_since(t0);
    fs::remove(path);

    fmt::print("transcript ingest: {:.0f} MB, {} lines\n", mb, lines);
    fmt::print("  bare read + JSON parse : {:>10.0f} lines/s ({:.2f} s)\n", lines / bare, bare);
    fmt::print("  sweep into the stream  : {:>10.0f} lines/s ({:.2f} s)\n", lines / ingest, ingest);
    fmt::print("  ratio (goal >= 0.50)   : {:.2f}\n", bare / ingest);

    // ---- 200 unchanged sessions
    for (int i = 0; i < 200; ++i) {
        const std::string c = fmt::format("/bench/s{}", i);
        const std::string u = fmt::format("5e5510a0-0000-4000-8000-{:012d}", i);
        const int64_t sid = add_session(fmt::format("s{}", i), c);
        bind(sid, u, c);
        fs::create_directories(transcript_path(c, u).parent_path());
        std::ofstream(transcript_path(c, u))
            << fmt::format(R"({{"type":"user","uuid":"x{}","timestamp":"{}","message":{{"content":"hello"}}}})", i, iso(i))
            << "\n";
    }
    transcript_ingest::sweep_pass(true);  // the first pass reads every file
    constexpr int kPasses = 50;
    t0 = bench::Clock::now();
    for (int i = 0; i < kPasses; ++i) transcript_ingest::sweep_pass(true);
    const double per_session = bench::seconds_since(t0) / kPasses / 201 * 1e6;
    fmt::print("sweep over 201 unchanged sessions: {:.1f} us a session (goal < 50 us)\n", per_session);
    return 0;
}
