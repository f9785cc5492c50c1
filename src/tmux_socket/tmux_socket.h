#pragma once
// The application's one tmux server on this computer lives on a private
// socket (~/.brek/tmux/brek, folder 0700); tmux's default place for the label
// "brek" is kept as a link to it so "tmux -L brek" reaches the same server.
// `ensure` checks that arrangement cheaply before every local tmux command and
// repairs it when it is broken.

#include <string>
#include <variant>
#include <vector>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace brek::tmux_socket {

inline constexpr const char* kLabel = "brek";

struct Outcome {
    enum class Kind { Ok = 0, LinkedLegacy = 1, LinkedCanonical = 2, Revived = 3, NoServer = 4, Split = 5 };
    Kind kind = Kind::Ok;
    pid_t pid = 0;                   // Revived: the server that was asked to re-create its socket
    std::shared_ptr<Outcome> then;   // Revived: the outcome of the check that followed
    std::string stray;               // Split: where the second server's socket went

    static Outcome ok() { return Outcome{}; }
    static Outcome of(Kind k) { return Outcome{k}; }
    int code() const { return static_cast<int>(kind); }
    // The variant name, with the fields of Revived and Split: "Revived { pid: 7, then: LinkedCanonical }".
    std::string debug() const;
};

std::string socket_dir();  // $HOME/.brek/tmux ("/tmp/.brek/tmux" without HOME)
std::string canonical();   // socket_dir()/brek
// Where "tmux -L brek" looks: $TMUX_TMPDIR (else /tmp) + "/tmux-<uid>/brek".
std::string legacy();

Outcome ensure();
int ensure_code();
// The repair for explicit paths: no fast path, no rate limit.
Outcome ensure_at(const std::string& canonical_path, const std::string& legacy_path,
                  const std::vector<std::string>& server_names, bool allow_revive = true);

// Creates the folder (and parents) 0700 when it is missing, then forces it to 0700.
std::string make_private_dir(const std::string& dir);  // empty text on success, else the error

bool answers(const std::string& path);
bool is_symlink(const std::string& path);
bool exists_at_all(const std::string& path);
bool points_to(const std::string& link, const std::string& target);

namespace detail {
// Forgets the rate-limit instant (tests).
void reset_rate_limit();
// The first detached tmux server among `ps -axo pid=,ppid=,command=` lines whose command names one of the servers.
std::optional<pid_t> find_detached_server(const std::string& ps_output, const std::vector<std::string>& server_names);
}  // namespace detail

}  // namespace brek::tmux_socket
