#include "local_chat/local_chat.h"

#include "base/text.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace brek::local_chat {
namespace {

namespace fs = std::filesystem;

std::mutex s_mutex;
ChatFn s_chat = nullptr;
FreeFn s_free = nullptr;

std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/') return std::nullopt;
    return fs::path(v);
}

bool holds_config(const fs::path& folder) {
    struct stat st {};
    return ::stat((folder / "config.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void set_chat_fns(ChatFn chat, FreeFn release) {
    std::lock_guard lock(s_mutex);
    s_chat = chat && release ? chat : nullptr;
    s_free = chat && release ? release : nullptr;
}

Places Places::current() {
    Places p;
    std::error_code ec;
    if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) p.executable = exe;
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') p.home = fs::path(home);
    p.data_home = absolute_env("XDG_DATA_HOME");
    return p;
}

std::vector<fs::path> model_candidates(std::string_view name, const Places& places) {
    std::vector<fs::path> out;
    // An installed program lives in <prefix>/bin and its resources in
    // <prefix>/share/BrekTerminal: the place a bundle keeps its Resources.
    if (places.executable) {
        const fs::path folder = places.executable->parent_path();
        if (folder.has_relative_path() && folder.parent_path() != folder)
            out.push_back(folder.parent_path() / "share" / "BrekTerminal" / name);
    }
    if (places.home) {
        const fs::path data = places.data_home ? *places.data_home : *places.home / ".local" / "share";
        out.push_back(data / "BrekTerminal" / "models" / name);
        out.push_back(*places.home / "models" / name);
    }
    out.push_back(fs::path("models") / name);
    return out;
}

std::string resolve_mlx_model(std::string_view name, const Places& places) {
    const auto candidates = model_candidates(name, places);
    for (const auto& c : candidates)
        if (holds_config(c)) return text::utf8_lossy(c.string());
    return text::utf8_lossy(candidates.front().string());
}

Result<std::string> mlx_chat(const std::vector<Message>& messages, int32_t max_tokens) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : messages) list.push_back({{"content", m.content}, {"role", m.role}});
    const std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (const auto at = text.find('\0'); at != std::string::npos)
        return fail("nul byte found in provided data at position: " + std::to_string(at));
    ChatFn chat;
    FreeFn release;
    {
        std::lock_guard lock(s_mutex);
        chat = s_chat;
        release = s_free;
    }
    if (!chat) return fail("local_research: no local model is available (the application registered no chat function)");
    char* answer = chat(text.c_str(), max_tokens);
    if (!answer) return fail("local_research: chat generation returned null");
    std::string out = text::utf8_lossy(answer);
    release(answer);
    return out;
}

}  // namespace brek::local_chat
