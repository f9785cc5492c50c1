#pragma once
// A stand-in for the on-device model service: listens on models.sock in the
// current HOME's ".brek/model-service" (a 0700 folder), speaks its protocol
// (one JSON line in, one JSON line out, one exchange per connection) and
// answers "status", "embed", "embed_image" and "classify". Embedding vectors are deterministic per token
// row, or the vector a test set for that row; switches make it refuse, drop
// members or miscount, so clients can be tested against each fault.

#include "digest.h"
#include "vector_bytes/vector_bytes.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brek::testing {

class ModelServiceStandIn {
public:
    using json = nlohmann::json;

    ModelServiceStandIn() {
        const char* home = std::getenv("HOME");
        if (!home) throw std::runtime_error("stand-in model service needs HOME");
        m_dir = std::filesystem::path(home) / ".brek" / "model-service";
        std::filesystem::create_directories(m_dir);
        ::chmod(m_dir.c_str(), 0700);
        m_path = m_dir / "models.sock";
        start();
    }
    ~ModelServiceStandIn() { stop(); }
    ModelServiceStandIn(const ModelServiceStandIn&) = delete;
    ModelServiceStandIn& operator=(const ModelServiceStandIn&) = delete;

    // Stops answering: the socket goes, so clients see the service down.
    void stop() {
        if (m_listen < 0) return;
        {
            std::lock_guard lock(m_mutex);
            m_stall = false;
        }
        m_stall_cv.notify_all();
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_listen = -1;
        if (m_thread.joinable()) m_thread.join();
        std::filesystem::remove(m_path);
    }
    void start() {
        if (m_listen >= 0) return;
        std::filesystem::remove(m_path);
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 64) != 0)
            throw std::runtime_error("stand-in model service cannot listen at " + m_path.string());
        ::chmod(m_path.c_str(), 0600);
        m_thread = std::thread([this] { serve(); });
    }

    const std::filesystem::path& socket_path() const { return m_path; }

    void set_status(std::string version, bool text_ready, uint64_t stt_open = 0, uint64_t utterances = 0) {
        std::lock_guard lock(m_mutex);
        m_status = json{{"ok", true},
                        {"version", std::move(version)},
                        {"models",
                         {{"tembra_text", {{"ready", text_ready}}},
                          {"tembra", {{"stt_open", stt_open}, {"utterances", utterances}}}}}};
    }
    // Every later status request gets exactly this reply line.
    void set_status_reply(const std::string& line) {
        std::lock_guard lock(m_mutex);
        m_status = json::parse(line);
    }
    // The raw 768 values answered for one token row (as sent, padding included).
    void set_vector(const std::vector<int32_t>& ids, std::vector<float> raw) {
        std::lock_guard lock(m_mutex);
        m_vectors[ids] = std::move(raw);
    }
    // Every later embed request gets exactly this reply line.
    void set_embed_reply(std::optional<std::string> line) {
        std::lock_guard lock(m_mutex);
        m_embed_reply = std::move(line);
    }
    // Every later embed_image request gets exactly this reply line.
    void set_image_reply(std::optional<std::string> line) {
        std::lock_guard lock(m_mutex);
        m_image_reply = std::move(line);
    }
    // The raw 768 values answered for one picture path.
    void set_image_vector(const std::string& path, std::vector<float> raw) {
        std::lock_guard lock(m_mutex);
        m_images[path] = std::move(raw);
    }
    // The deterministic raw vector of a picture file: drawn from its bytes.
    static std::vector<float> raw_for_file(const std::string& path) {
        std::vector<int32_t> seed;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            for (int c; (c = std::fgetc(f)) != EOF;) seed.push_back(c);
            std::fclose(f);
        }
        return raw_for(seed);
    }
    // Every later classify request gets exactly this reply line; without one
    // it answers one logit per marker: the marker's index, counted from 0.
    void set_classify_reply(std::optional<std::string> line) {
        std::lock_guard lock(m_mutex);
        m_classify_reply = std::move(line);
    }
    // While on, a request is read and then held unanswered (until off or stop).
    void set_stall(bool on) {
        {
            std::lock_guard lock(m_mutex);
            m_stall = on;
        }
        m_stall_cv.notify_all();
    }
    // After this many more embed answers, every connection is closed unanswered,
    // as a service that went away mid-call.
    void drop_after_embeds(int answers) {
        std::lock_guard lock(m_mutex);
        m_embeds_left = answers;
    }
    // Answer this many vectors more (or fewer) than rows asked for.
    void set_count_delta(int delta) {
        std::lock_guard lock(m_mutex);
        m_count_delta = delta;
    }
    std::vector<json> requests(const std::string& op) const {
        std::lock_guard lock(m_mutex);
        std::vector<json> out;
        for (const auto& r : m_requests)
            if (r.value("op", "") == op) out.push_back(r);
        return out;
    }
    size_t rows_embedded() const {
        size_t n = 0;
        for (const auto& r : requests("embed")) n += r.value("n", size_t(0));
        return n;
    }

    // The deterministic raw vector of a token row: values in [-1, 1) drawn
    // from the row's bytes, so equal rows give equal vectors.
    static std::vector<float> raw_for(const std::vector<int32_t>& ids) {
        uint64_t seed = 1469598103934665603ull;
        for (int32_t v : ids) seed = (seed ^ static_cast<uint32_t>(v)) * 1099511628211ull;
        std::vector<float> out(768);
        for (auto& x : out) {
            seed += 0x9E3779B97F4A7C15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            x = static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0);
        }
        return out;
    }

private:
    static std::vector<int32_t> decode_i32(const std::string& b64) {
        auto bytes = digest::base64_decode_canonical(b64);
        std::vector<int32_t> out;
        if (!bytes) return out;
        for (size_t i = 0; i + 4 <= bytes->size(); i += 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + i);
            out.push_back(static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                               uint32_t(p[3]) << 24));
        }
        return out;
    }

    std::string answer(const std::string& line) {
        json req = json::parse(line, nullptr, false);
        if (req.is_discarded() || !req.is_object() || !req.contains("op") || !req["op"].is_string())
            return json{{"ok", false}, {"error", "bad_request"}, {"detail", "not a JSON object with op"}}.dump();
        std::unique_lock lock(m_mutex);
        m_requests.push_back(req);
        m_stall_cv.wait(lock, [this] { return !m_stall; });
        const std::string op = req["op"];
        if (op == "status") return m_status.dump();
        if (op == "classify") {
            if (m_classify_reply) return *m_classify_reply;
            json logits = json::array();
            for (size_t i = 0; i < req.value("markers", json::array()).size(); ++i) logits.push_back(double(i));
            return json{{"ok", true}, {"logits", logits}}.dump();
        }
        if (op == "embed_image") return answer_image(req.value("path", ""));
        if (op != "embed") return json{{"ok", false}, {"error", "bad_request"}, {"detail", "unknown op " + op}}.dump();
        if (m_embeds_left == 0) return {};
        if (m_embeds_left > 0) --m_embeds_left;
        if (m_embed_reply) return *m_embed_reply;
        const size_t n = req.value("n", size_t(0)), seq = req.value("seq", size_t(0));
        const auto ids = decode_i32(req.value("ids_b64", ""));
        if (ids.size() != n * seq) return json{{"ok", false}, {"error", "bad_request"}, {"detail", "ids size"}}.dump();
        std::string bytes;
        const long count = static_cast<long>(n) + m_count_delta;
        for (long i = 0; i < count; ++i) {
            const size_t row = static_cast<size_t>(i) < n ? static_cast<size_t>(i) : n - 1;
            std::vector<int32_t> r(ids.begin() + long(row * seq), ids.begin() + long((row + 1) * seq));
            auto it = m_vectors.find(r);
            const auto raw = it != m_vectors.end() ? it->second : raw_for(r);
            bytes += vector_bytes::from_floats(raw);
        }
        return json{{"ok", true}, {"vectors_b64", digest::base64_encode(bytes)}}.dump();
    }

    std::string answer_image(const std::string& path) {
        if (m_image_reply) return *m_image_reply;
        if (!std::filesystem::is_regular_file(path))
            return json{{"ok", false}, {"error", "bad_request"}, {"detail", "cannot read " + path}}.dump();
        auto it = m_images.find(path);
        const auto raw = it != m_images.end() ? it->second : raw_for_file(path);
        return json{{"ok", true}, {"vector_b64", digest::base64_encode(vector_bytes::from_floats(raw))}}.dump();
    }

    void serve() {
        for (;;) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::string in;
            char buf[65536];
            while (in.find('\n') == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
            if (auto nl = in.find('\n'); nl != std::string::npos) {
                std::string out = answer(in.substr(0, nl));
                if (!out.empty()) out += "\n";
                for (size_t done = 0; done < out.size();) {
                    const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
            }
            ::close(fd);
        }
    }

    std::filesystem::path m_dir, m_path;
    int m_listen = -1;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    json m_status = json{{"ok", true}, {"version", "standin-1"}, {"models", {{"tembra_text", {{"ready", true}}}}}};
    std::map<std::vector<int32_t>, std::vector<float>> m_vectors;
    std::optional<std::string> m_embed_reply;
    std::optional<std::string> m_image_reply;
    std::optional<std::string> m_classify_reply;
    bool m_stall = false;
    std::condition_variable m_stall_cv;
    int m_embeds_left = -1;
    std::map<std::string, std::vector<float>> m_images;
    int m_count_delta = 0;
    std::vector<json> m_requests;
};

}  // namespace brek::testing
