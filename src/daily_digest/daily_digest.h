#pragma once
// The on-device digest model's doorway and the text cleaning its prompts
// share. The model itself is the application's: it fills the slot; without
// it the engine is simply not ready.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brek::daily_digest {

// The application's model: ready (loading it now when it can), and one
// generation with a token limit (nothing when it failed).
struct Engine {
    std::function<bool()> ensure;
    std::function<std::optional<std::string>(const std::string& prompt, int max_tokens)> generate;
};
void set_engine(Engine engine);

// True when the digest model is loaded or could be loaded now.
bool ensure_engine();
// The model's answer, or nothing (also for a prompt holding a NUL).
std::optional<std::string> mlx_generate(const std::string& prompt, int max_tokens);

// Escape sequences removed, white space runs made one blank and trimmed, the
// last `max_chars` characters kept.
std::string clean_tail(std::string_view text, size_t max_chars);

}  // namespace brek::daily_digest
