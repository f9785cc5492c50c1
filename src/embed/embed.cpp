#include "embed/embed.h"

#include "base/env.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/thread.h"
#include "embed/tokenizer.h"
#include "model_service/model_service.h"
#include "web_vectors/web_vectors.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace brek::embed {
namespace {

constexpr const char* kTarget = "brek_core::embed";
constexpr const char* kNotInit = "embed engine not initialised \u2014 call embed::init() first";
constexpr size_t kRankCacheMax = 20'000;

using Clock = std::chrono::steady_clock;

std::atomic<Tokenizer*> g_tokenizer{nullptr};
std::mutex g_model_dir_mutex;  // guards the set-once cell below
std::optional<std::string> g_model_dir;
std::atomic<uint8_t> g_backend{0};
std::atomic<uint64_t> g_service_down{0};
std::mutex g_service_ready_mutex;
std::optional<std::pair<Clock::time_point, bool>> g_service_ready;
std::mutex g_rank_mutex;
std::unordered_map<std::string, std::vector<float>> g_rank_cache;
std::mutex g_gate;
std::atomic<bool> g_waiting{false};
std::mutex g_warm_mutex;
std::optional<Clock::time_point> g_warm_last;
std::mutex g_hooks_mutex;
InprocHooks g_hooks;
std::mutex g_seam_mutex;
detail::Timing g_timing;
std::function<uint64_t()> g_clock;

detail::Timing timing() {
    std::lock_guard lock(g_seam_mutex);
    return g_timing;
}

uint64_t unix_seconds() {
    {
        std::lock_guard lock(g_seam_mutex);
        if (g_clock) return g_clock();
    }
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s > 0 ? static_cast<uint64_t>(s) : 0;
}

InprocHooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

bool inproc_ready() {
    const auto h = hooks();
    return h.is_ready && h.is_ready() != 0;
}

detail::Backend backend_now() {
    return static_cast<detail::Backend>(g_backend.load(std::memory_order_acquire));
}
void set_backend(detail::Backend b) {
    g_backend.store(static_cast<uint8_t>(b), std::memory_order_release);
}

std::optional<std::filesystem::path> find_model_dir() {
    if (auto dir = env::value("BREK_TEMBRA_DIR")) return std::filesystem::path(*dir);
    return store_dir();
}

std::optional<std::string> recorded_model_dir() {
    std::lock_guard lock(g_model_dir_mutex);
    return g_model_dir;
}

Result<void> load_tokenizer(const std::filesystem::path& folder) {
    if (g_tokenizer.load(std::memory_order_acquire)) return {};
    const auto file = folder / "tokenizer.json";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return fail("embed: tokenizer.json not found at " + file.string());
    auto tok = Tokenizer::from_file(file);
    if (!tok) return fail("embed: tokenizer load failed: " + tok.error().message);
    (*tok)->set_padding(false);
    if (auto r = (*tok)->set_truncation(kMaxSeq, 0); !r)
        return fail("embed: tokenizer truncation: " + r.error().message);
    Tokenizer* expected = nullptr;
    Tokenizer* raw = tok->release();
    if (!g_tokenizer.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) delete raw;
    return {};
}

Result<void> init_inproc(const std::filesystem::path& folder) {
    if (inproc_ready()) {
        set_backend(detail::Backend::InProcess);
        return {};
    }
    const std::string path = folder.string();
    if (path.find('\0') != std::string::npos) return fail("embed: bad model_dir: " + path);
    const auto h = hooks();
    const int32_t rc = h.init ? h.init(path.c_str()) : -1;
    if (rc != 0) return fail("embed: brek_coreml_embed_init failed rc=" + std::to_string(rc));
    const int32_t dim = h.dim ? h.dim() : 0;
    const int32_t seq = h.seq_len ? h.seq_len() : 0;
    if (dim != int32_t(kRawDim) || seq != int32_t(kMaxSeq))
        return fail("embed: model shape mismatch (dim=" + std::to_string(dim) + " seq=" + std::to_string(seq) +
                    ", want 768/512)");
    set_backend(detail::Backend::InProcess);
    log::info(kTarget, "embed: CoreML/ANE engine ready in-process (dim=768 stored=256 seq=512)");
    return {};
}

Result<void> fall_back_inproc() {
    const auto dir = recorded_model_dir();
    if (!dir) return fail("embed: no model dir for fall-back");
    log::warn(kTarget, "embed: model service down for over {}s; loading in-process", timing().outage_grace_s);
    model_service::install_log("embed: service down over the grace period; loaded in-process");
    return init_inproc(*dir);
}

// The first "down" failure of an outage only records its time; a later one,
// a grace period on, moves to the in-process embedder (mode auto only).
// Gives the switch's result when it switched, nothing otherwise.
std::optional<Result<void>> outage_rule() {
    const uint64_t now = unix_seconds();
    uint64_t previous = 0;
    g_service_down.compare_exchange_strong(previous, now);
    if (model_service::mode() != model_service::ServiceMode::Auto || previous == 0) return std::nullopt;
    const uint64_t elapsed = now >= previous ? now - previous : 0;
    if (elapsed < timing().outage_grace_s) return std::nullopt;
    return fall_back_inproc();
}

Result<std::vector<float>> run_inproc(const std::vector<int32_t>& ids, const std::vector<int32_t>& mask) {
    std::vector<float> raw(kRawDim, 0.0f);
    const auto h = hooks();
    const int32_t rc = h.run ? h.run(ids.data(), ids.size(), mask.data(), mask.size(), raw.data(), raw.size()) : -1;
    if (rc != 0) return fail("embed: brek_coreml_embed_run failed rc=" + std::to_string(rc));
    return cut(raw);
}

Result<std::vector<std::vector<float>>> embed_via_service(const std::vector<std::vector<int32_t>>& ids,
                                                          const std::vector<std::vector<int32_t>>& masks, bool bulk) {
    auto raw = model_service::embed(ids, masks, kRawDim, bulk);
    if (raw) {
        g_service_down.store(0);
        std::vector<std::vector<float>> out;
        out.reserve(raw->size());
        for (const auto& r : *raw) out.push_back(BREK_TRY(cut(r)));
        return out;
    }
    if (raw.error().is_down()) {
        if (auto switched = outage_rule()) {
            BREK_TRY_VOID(*switched);
            std::vector<std::vector<float>> out;
            for (size_t i = 0; i < ids.size() && i < masks.size(); ++i)
                out.push_back(BREK_TRY(run_inproc(ids[i], masks[i])));
            return out;
        }
    } else {
        g_service_down.store(0);
    }
    return fail("embed: " + raw.error().display());
}

void start_wait_thread() {
    bool expected = false;
    if (!g_waiting.compare_exchange_strong(expected, true)) return;
    auto started = thread::spawn_detached("embed-wait-tembra", [] {
        for (;;) {
            std::this_thread::sleep_for(timing().model_wait);
            const auto dir = find_model_dir();
            if (!dir) continue;
            std::error_code ec;
            if (std::filesystem::exists(*dir / "tokenizer.json", ec)) break;
        }
        if (auto r = init_default())
            log::info(kTarget, "embed: Tembra arrived in the store; engine started");
        else
            log::warn(kTarget, "embed: Tembra arrived but init failed: {}", r.error().message);
        g_waiting.store(false);
    });
    if (!started) {
        g_waiting.store(false);
        log::warn(kTarget, "embed: cannot start the model wait: {}", started.error().message);
    }
}

void maybe_install_service() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return;
    const std::filesystem::path exe(std::string(buf, static_cast<size_t>(n)));
    if (!exe.has_parent_path()) return;
    // The shipped service sits beside the application's executable.
    const auto resources = exe.parent_path();
    if (auto r = model_service::ensure_installed(resources)) {
        log::info(kTarget, "embed: model service: {}", *r);
        model_service::install_log("model service: " + *r);
    } else {
        log::warn(kTarget, "embed: model service not installed: {}", r.error().message);
        model_service::install_log("model service NOT installed: " + r.error().message);
    }
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t n = std::min(a.size(), b.size());
    float s = 0;
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

}  // namespace

void set_inproc_hooks(const InprocHooks& h) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = h;
}

std::optional<std::filesystem::path> store_dir() {
    if (!env::value("HOME") && !env::value("XDG_DATA_HOME")) return std::nullopt;
    auto dir = paths::app_support_dir();
    if (!dir) return std::nullopt;
    return *dir / "models" / "tembra";
}

std::optional<std::filesystem::path> model_dir() {
    return find_model_dir();
}

const Tokenizer* tokenizer() {
    return g_tokenizer.load(std::memory_order_acquire);
}

Result<std::vector<float>> cut(const std::vector<float>& raw) {
    if (raw.size() != kRawDim) return fail("embed: got " + std::to_string(raw.size()) + " dims, want 768");
    float sum = 0;
    for (size_t i = 0; i < kDim; ++i) sum += raw[i] * raw[i];
    const float norm = std::sqrt(sum);
    if (!(norm >= 1e-6f) || !std::isfinite(norm)) return fail("embed: zero vector");
    std::vector<float> out(kDim);
    for (size_t i = 0; i < kDim; ++i) out[i] = raw[i] / norm;
    return out;
}

Result<Encoded> tokenize(const std::string& text) {
    const Tokenizer* tok = tokenizer();
    if (!tok) return fail(kNotInit);
    auto enc = tok->encode(text, Tokenizer::Special::Add);
    if (!enc) return fail("embed: tokenize failed: " + enc.error().message);
    const size_t n = enc->ids.size();
    const size_t keep = std::min(n, kMaxSeq);
    const size_t bucket = n <= 64 ? 64 : n <= 128 ? 128 : n <= 256 ? 256 : 512;
    Encoded out;
    out.ids.assign(enc->ids.begin(), enc->ids.begin() + long(keep));
    out.mask.assign(enc->attention_mask.begin(),
                    enc->attention_mask.begin() + long(std::min(keep, enc->attention_mask.size())));
    out.ids.resize(bucket, 0);
    out.mask.resize(bucket, 0);
    return out;
}

Result<size_t> token_bucket(const std::string& text) {
    return BREK_TRY(tokenize(text)).ids.size();
}

Result<void> init(const std::filesystem::path& folder) {
    {
        std::lock_guard lock(g_model_dir_mutex);
        if (!g_model_dir) g_model_dir = folder.string();
    }
    BREK_TRY_VOID(load_tokenizer(folder));
    return init_inproc(folder);
}

Result<void> init_default() {
    const auto dir = find_model_dir();
    if (!dir) return fail("embed: HOME not set");
    const auto mode = model_service::mode();
    if (mode != model_service::ServiceMode::Off) maybe_install_service();
    std::error_code ec;
    if (!std::filesystem::exists(*dir / "tokenizer.json", ec)) {
        start_wait_thread();
        return fail("embed: Tembra tokenizer.json not in " + dir->string() + " yet");
    }
    {
        std::lock_guard lock(g_model_dir_mutex);
        if (!g_model_dir) g_model_dir = dir->string();
    }
    if (mode == model_service::ServiceMode::Off) {
        if (is_ready()) return {};
        BREK_TRY_VOID(load_tokenizer(*dir));
        return init_inproc(*dir);
    }
    BREK_TRY_VOID(load_tokenizer(*dir));
    const auto t = timing();
    const auto start = Clock::now();
    std::string last_error = "model service down: not asked";
    for (;;) {
        auto s = model_service::status();
        if (s) {
            set_backend(detail::Backend::Service);
            log::info(kTarget, "embed: using model service version={} ready={}", s->version, s->text_ready);
            return {};
        }
        last_error = s.error().display();
        if (Clock::now() - start >= t.service_wait) break;
        std::this_thread::sleep_for(t.service_poll);
    }
    if (mode == model_service::ServiceMode::Only) return fail("embed: BREK_MODEL_SERVICE=only and " + last_error);
    log::warn(kTarget, "embed: {}; loading in-process", last_error);
    model_service::install_log("embed: " + last_error + "; loaded in-process");
    return init_inproc(*dir);
}

bool is_ready() {
    if (!tokenizer()) return false;
    switch (backend_now()) {
        case detail::Backend::None:
            return false;
        case detail::Backend::InProcess:
            return inproc_ready();
        case detail::Backend::Service:
            break;
    }
    std::unique_lock lock(g_service_ready_mutex);
    if (g_service_ready && Clock::now() - g_service_ready->first < std::chrono::seconds(2))
        return g_service_ready->second;
    lock.unlock();
    bool answer = false;
    auto s = model_service::status();
    if (s) {
        answer = s->text_ready;
    } else if (s.error().is_down()) {
        if (auto switched = outage_rule(); switched && *switched) {
            std::lock_guard relock(g_service_ready_mutex);
            g_service_ready.reset();
            return inproc_ready();
        }
    } else {
        g_service_down.store(0);
    }
    std::lock_guard relock(g_service_ready_mutex);
    g_service_ready = std::make_pair(Clock::now(), answer);
    return answer;
}

Result<std::vector<float>> embed_text(const std::string& text) {
    if (!tokenizer() || backend_now() == detail::Backend::None) return fail(kNotInit);
    const Encoded enc = BREK_TRY(tokenize(text));
    if (backend_now() == detail::Backend::InProcess) return run_inproc(enc.ids, enc.mask);
    auto vectors = BREK_TRY(embed_via_service({enc.ids}, {enc.mask}, false));
    if (vectors.empty()) return fail("embed: service returned no vector");
    return std::move(vectors.back());
}

Result<std::vector<float>> embed_query(const std::string& query) {
    return embed_text("task: search result | query: " + query);
}

std::string document_text(const std::string& title, const std::string& text) {
    std::string joined;
    for (size_t i = 0; i < title.size();) {
        while (i < title.size() && std::isspace(static_cast<unsigned char>(title[i]))) ++i;
        const size_t start = i;
        while (i < title.size() && !std::isspace(static_cast<unsigned char>(title[i]))) ++i;
        if (i > start) {
            if (!joined.empty()) joined.push_back(' ');
            joined.append(title, start, i - start);
        }
    }
    return "title: " + (joined.empty() ? std::string("none") : joined) + " | text: " + text;
}

Result<std::vector<float>> embed_document(const std::string& title, const std::string& text) {
    return embed_text(document_text(title, text));
}

Result<std::vector<std::vector<float>>> embed_batch_at(const std::vector<std::string>& texts, bool bulk) {
    if (backend_now() != detail::Backend::Service || !tokenizer()) {
        std::vector<std::vector<float>> out;
        out.reserve(texts.size());
        for (const auto& t : texts) out.push_back(BREK_TRY(embed_text(t)));
        return out;
    }
    std::vector<Encoded> encoded;
    encoded.reserve(texts.size());
    for (const auto& t : texts) encoded.push_back(BREK_TRY(tokenize(t)));
    std::map<size_t, std::vector<size_t>> groups;  // bucket → positions, ascending
    for (size_t i = 0; i < encoded.size(); ++i) groups[encoded[i].ids.size()].push_back(i);
    std::vector<std::vector<float>> out(texts.size());
    for (const auto& [bucket, positions] : groups) {
        std::vector<std::vector<int32_t>> ids, masks;
        for (size_t p : positions) {
            ids.push_back(encoded[p].ids);
            masks.push_back(encoded[p].mask);
        }
        auto vectors = BREK_TRY(embed_via_service(ids, masks, bulk));
        if (vectors.size() != positions.size())
            return fail("embed: service returned " + std::to_string(vectors.size()) + " vectors for " +
                        std::to_string(positions.size()) + " texts at seq " + std::to_string(bucket));
        for (size_t k = 0; k < positions.size(); ++k) out[positions[k]] = std::move(vectors[k]);
    }
    return out;
}

Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts) {
    return embed_batch_at(texts, true);
}

Result<Ranked> rank(const std::string& query, const std::vector<std::string>& texts) {
    const auto start = Clock::now();
    const std::vector<float> qvec = BREK_TRY(embed_text(query));
    std::vector<std::string> missing;
    {
        std::lock_guard lock(g_rank_mutex);
        std::unordered_set<std::string> seen;
        for (const auto& t : texts)
            if (!g_rank_cache.contains(t) && seen.insert(t).second) missing.push_back(t);
    }
    std::vector<std::pair<std::string, std::vector<float>>> fresh{{query, qvec}};
    size_t embedded_now = 0;
    if (!missing.empty()) {
        auto from_disk = web_vectors::load(missing);
        std::vector<std::string> to_embed;
        for (const auto& t : missing)
            if (!from_disk.contains(t)) to_embed.push_back(t);
        const auto vectors = BREK_TRY(embed_batch_at(to_embed, false));
        embedded_now = to_embed.size();
        std::lock_guard lock(g_rank_mutex);
        if (g_rank_cache.size() + missing.size() > kRankCacheMax) g_rank_cache.clear();
        for (auto& [t, v] : from_disk) g_rank_cache[t] = std::move(v);
        for (size_t i = 0; i < to_embed.size() && i < vectors.size(); ++i) {
            g_rank_cache[to_embed[i]] = vectors[i];
            fresh.emplace_back(to_embed[i], vectors[i]);
        }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (ms > 2000) log::info(kTarget, "embed_rank: {} texts, {} embedded, took {} ms", texts.size(), embedded_now, ms);
    web_vectors::store(fresh);
    Ranked r;
    r.query_vec_id = web_vectors::vec_id(query);
    std::lock_guard lock(g_rank_mutex);
    for (const auto& t : texts) {
        auto it = g_rank_cache.find(t);
        r.scores.push_back(it == g_rank_cache.end() ? 0.0f : dot(it->second, qvec));
        r.vec_ids.push_back(web_vectors::vec_id(t));
    }
    return r;
}

void warm() {
    {
        std::lock_guard lock(g_warm_mutex);
        const auto now = Clock::now();
        if (g_warm_last && std::chrono::duration_cast<std::chrono::seconds>(now - *g_warm_last).count() <= 19) return;
        g_warm_last = now;
    }
    auto started = thread::spawn_detached("embed-warm", [] {
        if (!is_ready()) return;
        const auto start = Clock::now();
        const bool ok = embed_text("warm").has_value();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        log::info(kTarget, "embed: warm-up ok={} in {} ms", ok, ms);
    });
    if (!started) log::warn(kTarget, "embed: cannot start the warm-up: {}", started.error().message);
}

std::unique_lock<std::mutex> acquire_gate() {
    return std::unique_lock(g_gate);
}

namespace detail {

Backend backend() {
    return backend_now();
}
bool wait_thread_running() {
    return g_waiting.load();
}

void set_timing(const Timing& t) {
    std::lock_guard lock(g_seam_mutex);
    g_timing = t;
}

void set_clock(std::function<uint64_t()> f) {
    std::lock_guard lock(g_seam_mutex);
    g_clock = std::move(f);
}

void reset() {
    delete g_tokenizer.exchange(nullptr);
    {
        std::lock_guard lock(g_model_dir_mutex);
        g_model_dir.reset();
    }
    g_backend.store(0);
    g_service_down.store(0);
    {
        std::lock_guard lock(g_service_ready_mutex);
        g_service_ready.reset();
    }
    {
        std::lock_guard lock(g_rank_mutex);
        g_rank_cache.clear();
    }
    {
        std::lock_guard lock(g_warm_mutex);
        g_warm_last.reset();
    }
    set_inproc_hooks({});
    set_timing({});
    set_clock({});
}

}  // namespace detail

}  // namespace brek::embed
