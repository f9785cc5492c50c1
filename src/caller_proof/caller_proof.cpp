#include "caller_proof/caller_proof.h"

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "session_log/records.h"
#include "tmux/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace brek::caller_proof {

namespace {

constexpr const char* kLog = "caller_proof";
constexpr size_t kMaxAncestors = 8;  // the process and up to seven ancestors
constexpr size_t kCacheLimit = 1024;

// Keyed by process id AND start time: a reused process id is another process.
std::mutex s_mu;
std::map<std::pair<pid_t, uint64_t>, ProvenCaller> s_by_process;
// A socket inode names one connection for as long as it lives; a reused port gets a new inode.
std::unordered_map<uint64_t, std::pair<pid_t, uint64_t>> s_by_socket;
// The processes that called lately, newest last, with the descriptor their last call came on.
constexpr size_t kRecentCallers = 16;
struct Recent {
    pid_t pid = 0;
    uint64_t start = 0;
    // Its /proc folder held open: bound to this very process, so a socket
    // found through it belongs to the process proven before, not to a later
    // one that reused the id.
    std::shared_ptr<UniqueFd> dir;
    int fd = -1;
};
std::vector<Recent> s_recent;

std::optional<int64_t> parse_id(const std::string& text) {
    const std::string t = text::trim(text);
    if (t.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v > 0 ? std::optional<int64_t>(v) : std::nullopt;
}

// Pane process id -> tmux session name, on Brek's own tmux server.
std::map<pid_t, std::string> pane_processes() {
    std::map<pid_t, std::string> out;
    auto listing = tmux::run({"list-panes", "-a", "-F", "#{pane_pid} #{session_name}"});
    if (!listing) return out;
    for (auto line : text::lines(*listing)) {
        const auto blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        auto pid = parse_id(std::string(line.substr(0, blank)));
        if (pid) out[static_cast<pid_t>(*pid)] = std::string(line.substr(blank + 1));
    }
    return out;
}

// The live registry row of this computer named `tmux_name`, when exactly one.
std::optional<int64_t> session_of_tmux_name(const std::string& tmux_name) {
    auto rows = session_log::list_tmux_sessions();
    if (!rows) return std::nullopt;
    std::optional<int64_t> found;
    for (const auto& row : *rows) {
        if (row.tmux_name != tmux_name || !session_log::is_local_machine(row.machine_id) || row.status == "closed")
            continue;
        if (found) return std::nullopt;
        found = row.id;
    }
    return found;
}

ProvenCaller resolve(const peer_auth::ProcessFacts& facts) {
    ProvenCaller caller;
    caller.pid = facts.pid;
    std::vector<pid_t> chain{facts.pid};
    std::optional<int64_t> claimed;
    pid_t at = facts.pid;
    for (size_t i = 0; i < kMaxAncestors; ++i) {
        if (!claimed) {
            if (auto value = peer_auth::process_env(at, "BREK_SESSION_ID")) claimed = parse_id(*value);
        }
        auto f = peer_auth::process_facts(at);
        if (!f || f->parent <= 1 || chain.size() >= kMaxAncestors) break;
        at = f->parent;
        chain.push_back(at);
    }

    const auto panes = pane_processes();
    std::optional<std::string> pane_session;
    for (pid_t p : chain) {
        if (auto it = panes.find(p); it != panes.end()) {
            pane_session = it->second;
            break;
        }
    }
    const std::optional<int64_t> pane_id = pane_session ? session_of_tmux_name(*pane_session) : std::nullopt;

    if (!claimed) {
        caller.session_id = pane_id;
        return caller;
    }
    auto canonical = session_log::canonical_session_id(*claimed);
    const int64_t claim = canonical ? *canonical : *claimed;
    if (pane_id && *pane_id == claim) {
        caller.session_id = claim;
        return caller;
    }
    if (!pane_session) {
        caller.false_claim = "Process " + std::to_string(facts.pid) + " says it is session " + std::to_string(*claimed) +
                             ", but it does not run in a pane of Brek's tmux server, so that cannot be proven.";
    } else {
        caller.session_id = pane_id;
        caller.false_claim = "Process " + std::to_string(facts.pid) + " says it is session " + std::to_string(*claimed) +
                             ", but it runs in the pane of tmux session '" + *pane_session + "'" +
                             (pane_id ? ", which is session " + std::to_string(*pane_id) : std::string()) + ".";
    }
    log::warn(kLog, "caller_proof: {}", *caller.false_claim);
    return caller;
}

Result<ProvenCaller> prove_facts(const peer_auth::ProcessFacts& facts) {
    if (facts.uid != ::geteuid())
        return fail("process " + std::to_string(facts.pid) + " belongs to another user (uid " + std::to_string(facts.uid) +
                    ")");
    const auto key = std::make_pair(facts.pid, facts.start_ticks);
    {
        std::lock_guard lock(s_mu);
        if (auto it = s_by_process.find(key); it != s_by_process.end()) return it->second;
    }
    ProvenCaller caller = resolve(facts);
    std::lock_guard lock(s_mu);
    if (s_by_process.size() >= kCacheLimit) s_by_process.clear();
    s_by_process[key] = caller;
    return caller;
}

}  // namespace

Result<ProvenCaller> prove_process(pid_t pid) {
    auto facts = peer_auth::process_facts(pid);
    if (!facts) return fail(facts.error());
    return prove_facts(*facts);
}

Result<ProvenCaller> prove_tcp(const peer_auth::SocketAddress& peer, const peer_auth::SocketAddress& local) {
    auto socket = peer_auth::loopback_peer_socket(peer, local);
    if (!socket) return fail(socket.error());
    if (socket->uid != ::geteuid())
        return fail("the caller at " + peer.to_string() + " belongs to another user (uid " + std::to_string(socket->uid) +
                    ")");
    {
        std::unique_lock lock(s_mu);
        if (auto it = s_by_socket.find(socket->inode); it != s_by_socket.end()) {
            const auto [pid, start] = it->second;
            lock.unlock();
            auto facts = peer_auth::process_facts(pid);
            if (facts && facts->start_ticks == start) return prove_facts(*facts);
        }
    }
    // An agent calls again and again: look at the callers seen lately before
    // reading every process's descriptors.
    std::vector<Recent> recent;
    {
        std::lock_guard lock(s_mu);
        recent.assign(s_recent.rbegin(), s_recent.rend());
    }
    for (const Recent& r : recent) {
        auto fd = peer_auth::socket_descriptor_in(r.dir->get(), socket->inode, r.fd);
        if (!fd) continue;
        struct stat st {};
        if (::fstatat(r.dir->get(), "", &st, AT_EMPTY_PATH) != 0 || st.st_uid != ::geteuid()) break;
        {
            std::lock_guard lock(s_mu);
            for (Recent& mine : s_recent) {
                if (mine.pid == r.pid && mine.dir == r.dir) mine.fd = *fd;
            }
            if (auto it = s_by_process.find({r.pid, r.start}); it != s_by_process.end()) return it->second;
        }
        auto facts = peer_auth::process_facts_in(r.dir->get(), r.pid);
        if (facts && facts->start_ticks == r.start) return prove_facts(*facts);
        break;  // not as remembered: look it up afresh
    }
    std::vector<pid_t> holders = peer_auth::socket_holders(socket->inode);
    if (holders.empty()) return fail("no process of this user holds the calling end at " + peer.to_string());
    // A forked child may share the socket; the newest holder is the one talking.
    std::optional<peer_auth::ProcessFacts> best;
    for (pid_t pid : holders) {
        auto facts = peer_auth::process_facts(pid);
        if (facts && (!best || facts->start_ticks >= best->start_ticks)) best = *facts;
    }
    if (!best) return fail("the calling process at " + peer.to_string() + " is gone");
    // Held open from now on, and read again through the held folder so the
    // folder is the process just chosen.
    std::shared_ptr<UniqueFd> dir;
    if (auto opened = peer_auth::open_process_dir(best->pid)) {
        dir = std::make_shared<UniqueFd>(*opened);
        auto again = peer_auth::process_facts_in(dir->get(), best->pid);
        if (!again || again->start_ticks != best->start_ticks) dir.reset();
    }
    {
        std::lock_guard lock(s_mu);
        if (s_by_socket.size() >= kCacheLimit) s_by_socket.clear();
        s_by_socket[socket->inode] = {best->pid, best->start_ticks};
        std::erase_if(s_recent, [&](const Recent& r) { return r.pid == best->pid; });
        if (dir) {
            s_recent.push_back(Recent{best->pid, best->start_ticks, dir, peer_auth::socket_descriptor_in(dir->get(), socket->inode).value_or(-1)});
            if (s_recent.size() > kRecentCallers) s_recent.erase(s_recent.begin());
        }
    }
    return prove_facts(*best);
}

std::string refusal(int64_t claimed, const ProvenCaller& caller) {
    if (caller.session_id)
        return "Refused: this call names session " + std::to_string(claimed) + ", but it comes from session " +
               std::to_string(*caller.session_id) + "; a tool call can only act as the session it runs in.";
    return "Refused: this call names session " + std::to_string(claimed) +
           ", but its process does not run in that session's pane; a tool call can only act as the session it runs in.";
}

namespace detail {
void clear_cache() {
    std::lock_guard lock(s_mu);
    s_by_process.clear();
    s_by_socket.clear();
    s_recent.clear();
}
}  // namespace detail

}  // namespace brek::caller_proof
