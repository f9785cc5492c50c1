#include "tmux/paste.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "node_client/node_client.h"
#include "tmux/control.h"
#include "tmux/panes.h"
#include "tmux/runner.h"
#include "tmux/ssh.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace brek::tmux {
namespace {

constexpr const char* kComm = "brek::comm";

std::atomic<uint64_t> s_delivery_counter{0};
std::atomic<uint64_t> s_message_counter{0};

process::Deadline ten_seconds() { return process::Deadline::after(kTmuxDeadline); }

Result<void> run_void(const std::vector<std::string>& args, const Machine& machine) {
    BREK_TRY(run_on_before(args, machine, ten_seconds()));
    return {};
}

void delete_buffer(const std::string& buffer, const Machine& machine) {
    (void)run_on_before({"delete-buffer", "-b", buffer}, machine, ten_seconds());
}

std::string transport_label(const Machine& machine) {
    if (machine.is_local()) return "local";
    return machine.remote()->machine_id.value_or("?");
}

}  // namespace

std::string next_delivery_buffer() {
    return "brek-delivery-" + std::to_string(::getpid()) + "-" + std::to_string(s_delivery_counter.fetch_add(1));
}

std::string next_message_buffer() {
    return "brek-msg-" + std::to_string(::getpid()) + "-" + std::to_string(s_message_counter.fetch_add(1));
}

Result<void> send_keys(std::string_view target, std::string_view keys, bool literal, const Machine& machine) {
    auto t = BREK_TRY(checked_target(target));
    if (literal && keys.size() > kDirectKeysMax) return send_via_buffer(target, keys, machine);
    std::vector<std::string> args{"send-keys", "-t", t};
    if (literal) args.push_back("-l");
    args.emplace_back(keys);
    return run_void(args, machine);
}

Result<void> interrupt(std::string_view target, const Machine& machine) {
    return send_keys(target, "Escape", false, machine);
}

Result<void> send_via_buffer(std::string_view target, std::string_view text, const Machine& machine) {
    auto t = BREK_TRY(checked_target(target));
    auto buffer = BREK_TRY(prepare_message(text, machine));
    auto pasted = run_void({"paste-buffer", "-p", "-b", buffer, "-t", t, "-d"}, machine);
    // The buffer is ours alone: a failed paste must not leave the text behind in the server.
    if (!pasted) delete_buffer(buffer, machine);
    return pasted;
}

Result<std::string> prepare_message(std::string_view text, const Machine& machine) {
    std::string buffer = next_delivery_buffer();
    BREK_TRY_VOID(load_buffer_from_stdin(buffer, text, machine));
    return buffer;
}

Result<void> load_buffer_from_stdin(const std::string& buffer, std::string_view bytes, const Machine& machine) {
    const std::vector<std::string> args{"load-buffer", "-b", buffer, "-"};
    const auto deadline = ten_seconds();
    if (auto routed = node_client::execute_with_readiness(machine.remote_opt(), routed_argv(args, machine), bytes,
                                                          deadline, true, false)) {
        if (!*routed) return std::unexpected(routed->error());
        BREK_TRY(checked_output(**routed, "tmux load-buffer"));
        return {};
    }
    if (const RemoteMachine* m = machine.remote()) {
        const auto address = resolve_best_host_before(*m, deadline);
        const std::string command =
            "export PATH=$HOME/.brek/tmux:/opt/homebrew/bin:/usr/local/bin:$PATH; tmux -u -L brek load-buffer -b " +
            shell_escape(buffer) + " -";
        auto out = BREK_TRY(capture(ssh_to(*m, address, command), bytes, deadline));
        if (out.success()) return {};
        if (out.exit_code() == 255) invalidate_best_host(*m);
        const auto code = out.exit_code();
        return fail("remote tmux load-buffer failed (exit " +
                    (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")) + ")");
    }
    auto out = BREK_TRY(capture(cmd().add_args(args), bytes, deadline));
    if (out.success()) return {};
    return fail("tmux load-buffer exited " + exit_status_text(out) + ": " + text::utf8_lossy(out.stderr_bytes));
}

Result<void> submit_prepared_message(std::string_view target, const std::string& buffer, const Machine& machine) {
    auto t = BREK_TRY(checked_target(target));
    return run_void({"paste-buffer", "-p", "-b", buffer, "-t", t, "-d", ";", "send-keys", "-t", t, "Enter"}, machine);
}

Result<void> send_message_attempt(std::string_view target, std::string_view bytes, const std::string& buffer,
                                  const Machine& machine) {
    BREK_TRY_VOID(load_buffer_from_stdin(buffer, bytes, machine));
    return submit_prepared_message(target, buffer, machine);
}

std::vector<std::string> typed_chunks(std::string_view text_in, size_t n) {
    std::u32string text = text::to_utf32(text_in);
    std::u32string clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') continue;  // CRLF becomes LF
        if (c == U'\t') c = U' ';
        else if (c != U'\n' && (c < 32 || (c >= 127 && c <= 159))) continue;
        clean.push_back(c);
    }
    if (!clean.empty() && (clean[0] == U'!' || clean[0] == U'#' || clean[0] == U'/' || clean[0] == U'&'))
        clean.insert(clean.begin(), U' ');
    std::vector<std::string> chunks;
    if (n == 0) n = 1;
    for (size_t b = 0; b < clean.size();) {
        size_t end;
        if (b + n >= clean.size()) {
            end = clean.size();
        } else {
            end = b + n;
            for (size_t k = b + n - 1; k > b + n / 2; --k) {
                if (clean[k] == U' ' || clean[k] == U'\n') {
                    end = k + 1;
                    break;
                }
            }
        }
        chunks.push_back(text::from_utf32(std::u32string_view(clean).substr(b, end - b)));
        b = end;
    }
    return chunks;
}

Result<std::vector<std::string>> prepare_typed_message(std::string_view text, const Machine& machine) {
    std::vector<std::string> buffers;
    for (const auto& chunk : typed_chunks(text, kTypedChunk)) {
        auto buffer = prepare_message(chunk, machine);
        if (!buffer) {
            discard_buffers(buffers, machine);
            return std::unexpected(buffer.error());
        }
        buffers.push_back(std::move(*buffer));
    }
    return buffers;
}

Result<void> submit_typed_message(std::string_view target, const std::vector<std::string>& buffers,
                                  const Machine& machine) {
    auto t = BREK_TRY(checked_target(target));
    for (size_t i = 0; i < buffers.size(); ++i) {
        auto pasted = run_void({"paste-buffer", "-r", "-b", buffers[i], "-t", t, "-d"}, machine);
        if (!pasted) {
            discard_buffers(std::vector<std::string>(buffers.begin() + static_cast<long>(i) + 1, buffers.end()),
                            machine);
            return pasted;
        }
        std::this_thread::sleep_for(kChunkPause);
    }
    std::this_thread::sleep_for(kEnterPause);
    return run_void({"send-keys", "-t", t, "Enter"}, machine);
}

void discard_buffers(const std::vector<std::string>& buffers, const Machine& machine) {
    for (const auto& b : buffers) delete_buffer(b, machine);
}

namespace {

// The message in a new private file of the run-time folder (0600), for
// load-buffer to read: the text never appears on a command line.
class MessageFile {
public:
    static Result<MessageFile> write(std::string_view bytes) {
        auto dir = BREK_TRY(paths::runtime_dir());
        static std::atomic<uint64_t> s_counter{0};
        MessageFile f;
        f.m_path = (dir / ("paste-" + std::to_string(::getpid()) + "-" + std::to_string(s_counter.fetch_add(1)))).string();
        const int fd = ::open(f.m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return fail("cannot create " + f.m_path + ": " + std::strerror(errno));
        f.m_made = true;
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const std::string why = std::strerror(errno);
                ::close(fd);
                return fail("cannot write " + f.m_path + ": " + why);
            }
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        return f;
    }
    MessageFile(MessageFile&& other) noexcept : m_path(std::move(other.m_path)), m_made(std::exchange(other.m_made, false)) {}
    MessageFile(const MessageFile&) = delete;
    ~MessageFile() {
        if (m_made) ::unlink(m_path.c_str());
    }
    const std::string& path() const { return m_path; }

private:
    MessageFile() = default;
    std::string m_path;
    bool m_made = false;
};

// Whether tmux commands of this computer go through the connectivity service
// (an invalid configuration too: the ordinary way reports it).
bool routed_through_service() {
    auto client = node_client::configured_client();
    return !client || client->has_value();
}

// The pane's program as tmux names it, through the control client.
Result<std::string> local_pane_command(const std::string& target, process::Deadline deadline) {
    auto out = BREK_TRY(control::run_batch({{"display-message", "-t", target, "-p", "#{pane_id} #{pane_current_command}"}},
                                           deadline));
    const std::string line = text::trim(out.front());
    const auto space = line.find(' ');
    if (space == std::string::npos || !valid_sigil_id(std::string_view(line).substr(0, space), '%'))
        return fail("no tmux pane " + debug_quoted(target));
    return line.substr(space + 1);
}

// Load, bracketed paste (deleting the buffer) and Enter as one batch of the
// control client; a failed step sends nothing after it.
Result<void> paste_local(const std::string& target, std::string_view bytes, const std::string& buffer,
                         process::Deadline deadline) {
    const auto file = BREK_TRY(MessageFile::write(bytes));
    BREK_TRY(control::run_batch({{"load-buffer", "-b", buffer, file.path()},
                                 {"paste-buffer", "-p", "-b", buffer, "-t", target, "-d"},
                                 {"send-keys", "-t", target, "Enter"}},
                                deadline));
    return {};
}

}  // namespace

Result<void> send_message_to_pane(std::string_view target, std::string_view message, const Machine& machine) {
    const std::string t = BREK_TRY(checked_target(target));
    const std::string buffer = next_message_buffer();
    const std::string label = transport_label(machine);
    // This computer's server answers through the control client: no tmux
    // process per step. Paths it cannot carry take the ordinary way.
    const auto files = machine.is_local() ? paths::runtime_dir() : Result<std::filesystem::path>(fail("remote"));
    const bool control_path = machine.is_local() && !routed_through_service() && files &&
                              control::can_carry({t, buffer, files->string()});
    auto command = control_path ? local_pane_command(t, ten_seconds()) : pane_command(target, machine);
    if (command && is_claude_pane(*command)) {
        auto typed = [&]() -> Result<void> {
            auto buffers = BREK_TRY(prepare_typed_message(message, machine));
            return submit_typed_message(target, buffers, machine);
        }();
        if (!typed)
            log::warn(kComm, "comm.tmux.type unconfirmed session='{}' transport={}: {}", target, label,
                      typed.error().message);
        return typed;
    }
    auto sent = control_path ? paste_local(t, message, buffer, ten_seconds())
                             : send_message_attempt(target, message, buffer, machine);
    if (sent) {
        log::debug(kComm, "comm.tmux.paste OK session='{}' transport={} bytes={} (first try)", target, label,
                   message.size());
    } else {
        // The buffer name never leaves this call, so nobody else could clear it.
        delete_buffer(buffer, machine);
        log::warn(kComm, "comm.tmux.paste unconfirmed session='{}' transport={}: {}", target, label,
                  sent.error().message);
    }
    return sent;
}

}  // namespace brek::tmux
