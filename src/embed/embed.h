#pragma once
// The one text-embedding engine of the core. Texts are tokenised here and run
// by the on-device model, either through the model service or in process
// through functions the application registers; the model's 768 raw values
// become a stored vector: the first 256 values scaled to unit length.

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brek::embed {

class Tokenizer;

inline constexpr const char* kModelId = "tembra_fp16_256";
inline constexpr size_t kRawDim = 768;
inline constexpr size_t kDim = 256;
inline constexpr size_t kMaxSeq = 512;

struct Encoded {
    std::vector<int32_t> ids;
    std::vector<int32_t> mask;
};

struct Ranked {
    std::vector<float> scores;
    std::vector<std::string> vec_ids;
    std::string query_vec_id;
};

// The application's in-process embedder. Each returns what the matching
// brek_coreml_embed_* function returns; an unset hook behaves as a model that
// is not there (init fails, never ready).
struct InprocHooks {
    int32_t (*init)(const char* model_dir) = nullptr;
    int32_t (*dim)() = nullptr;
    int32_t (*seq_len)() = nullptr;
    int32_t (*is_ready)() = nullptr;
    int32_t (*run)(const int32_t* ids, size_t ids_len, const int32_t* mask, size_t mask_len, float* out,
                   size_t out_cap) = nullptr;
};
void set_inproc_hooks(const InprocHooks& hooks);

Result<void> init_default();
Result<void> init(const std::filesystem::path& model_dir);
bool is_ready();

Result<std::vector<float>> embed_text(const std::string& text);
Result<std::vector<float>> embed_query(const std::string& query);
std::string document_text(const std::string& title, const std::string& text);
Result<std::vector<float>> embed_document(const std::string& title, const std::string& text);
Result<std::vector<std::vector<float>>> embed_batch_at(const std::vector<std::string>& texts, bool bulk);
Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts);
Result<Ranked> rank(const std::string& query, const std::vector<std::string>& texts);
void warm();

Result<Encoded> tokenize(const std::string& text);
Result<size_t> token_bucket(const std::string& text);

// The bulk-work gate: background jobs that embed many texts hold it so they
// run one at a time. Not re-entrant.
std::unique_lock<std::mutex> acquire_gate();

std::optional<std::filesystem::path> model_dir();
std::optional<std::filesystem::path> store_dir();
const Tokenizer* tokenizer();

// The stored form of a raw model output (exposed for the engine's callers
// that receive raw vectors themselves).
Result<std::vector<float>> cut(const std::vector<float>& raw);

namespace detail {
enum class Backend : uint8_t { None = 0, Service = 1, InProcess = 2 };
Backend backend();
bool wait_thread_running();
// Test seams: the wall clock in Unix seconds, and the waits of the start-up
// (service poll total and step, the model wait's sleep, the outage grace).
struct Timing {
    std::chrono::milliseconds service_wait{60'000};
    std::chrono::milliseconds service_poll{500};
    std::chrono::milliseconds model_wait{60'000};
    uint64_t outage_grace_s = 60;
};
void set_timing(const Timing& timing);
void set_clock(std::function<uint64_t()> unix_seconds);
// Back to the state of a fresh process (tests only; no thread may be embedding).
void reset();
}  // namespace detail

}  // namespace brek::embed
