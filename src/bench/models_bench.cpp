// The model service client's cost beside the bare socket exchange it makes,
// and the punctuation model's input for a long transcript.
//
// 1. Embedding: 64 rows of 128 tokens per request, answered with 64 vectors of
//    768 floats by one fixed-reply server on models.sock. The client's call
//    (JSON, Base64 both ways, floats) against writing the same request bytes
//    and reading the same reply bytes over a fresh connection, in this run.
//    Goal: the client's own work under 10% of the exchange.
// 2. Punctuation inputs for a 10,000-word transcript. Goal: under 50 ms.

#include "digest.h"
#include "embed/embed.h"
#include "model_service/model_service.h"
#include "punct/punct.h"
#include "tests/support/tiny_tokenizer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace ms = brek::model_service;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Reads one line, answers the fixed reply, closes; until stopped.
class FixedReplyServer {
public:
    FixedReplyServer(const fs::path& path, std::string reply) : m_reply(std::move(reply)) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        fs::remove(path);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0)
            throw std::runtime_error("cannot listen at " + path.string());
        m_thread = std::thread([this] {
            std::vector<char> buf(1 << 16);
            for (;;) {
                const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                for (;;) {
                    const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
                    if (n <= 0 || std::memchr(buf.data(), '\n', size_t(n))) break;
                }
                for (size_t done = 0; done < m_reply.size();) {
                    const ssize_t n = ::send(c, m_reply.data() + done, m_reply.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += size_t(n);
                }
                ::close(c);
            }
        });
    }
    ~FixedReplyServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }

private:
    int m_fd = -1;
    std::string m_reply;
    std::thread m_thread;
};

// The bare exchange: connect, write the request, read to the line end, close.
void bare_exchange(const fs::path& path, const std::string& request, std::vector<char>& buf) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        for (size_t done = 0; done < request.size();) {
            const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += size_t(n);
        }
        for (;;) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0 || std::memchr(buf.data(), '\n', size_t(n))) break;
        }
    }
    ::close(fd);
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/brek-models-bench.XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path home(tmpl);
    ::setenv("HOME", tmpl, 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const fs::path dir = ms::state_dir();
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);

    constexpr size_t kRows = 64, kSeq = 128, kDim = 768;
    std::vector<std::vector<int32_t>> ids(kRows), masks(kRows);
    for (size_t r = 0; r < kRows; ++r)
        for (size_t t = 0; t < kSeq; ++t) {
            ids[r].push_back(int32_t(1000 + r * 7 + t * 13));
            masks[r].push_back(t < 100 ? 1 : 0);
        }
    std::string floats(kRows * kDim * 4, '\0');
    for (size_t i = 0; i < floats.size(); ++i) floats[i] = char((i * 31) & 0x3f);
    const std::string reply =
        nlohmann::json{{"ok", true}, {"vectors_b64", brek::digest::base64_encode(floats)}}.dump() + "\n";
    const std::string request = nlohmann::json{{"op", "embed"},
                                               {"n", kRows},
                                               {"seq", kSeq},
                                               {"ids_b64", ms::i32s_to_b64(ids)},
                                               {"mask_b64", ms::i32s_to_b64(masks)},
                                               {"priority", "interactive"}}
                                    .dump() +
                                "\n";
    fmt::print("embed batch: {} rows x {} tokens; request {} bytes, reply {} bytes\n", kRows, kSeq, request.size(),
               reply.size());

    const fs::path sock = ms::socket_path();
    double client_s = 0, bare_s = 0;
    constexpr int kRounds = 400;
    {
        FixedReplyServer server(sock, reply);
        std::vector<char> buf(1 << 16);
        for (int i = 0; i < 20; ++i) {  // warm both paths
            (void)ms::embed(ids, masks, kDim, false);
            bare_exchange(sock, request, buf);
        }
        // Interleaved, so both see the same machine load.
        for (int i = 0; i < kRounds; ++i) {
            auto t = Clock::now();
            auto v = ms::embed(ids, masks, kDim, false);
            client_s += seconds_since(t);
            if (!v || v->size() != kRows) {
                fmt::print(stderr, "embed failed: {}\n", v ? "wrong count" : v.error().display());
                return 1;
            }
            t = Clock::now();
            bare_exchange(sock, request, buf);
            bare_s += seconds_since(t);
        }
    }
    fmt::print("client embed:   {:8.0f} batches/s ({:.3f} ms each)\n", kRounds / client_s, client_s * 1000 / kRounds);
    fmt::print("bare exchange:  {:8.0f} exchanges/s ({:.3f} ms each)\n", kRounds / bare_s, bare_s * 1000 / kRounds);
    fmt::print("client's own work (framing, Base64, floats): {:.1f}% of the exchange (goal under 10%)\n",
               (client_s - bare_s) / bare_s * 100);

    // Punctuation inputs: the embedder's tokenizer, a 10,000-word transcript
    // of words of one to three tokens.
    const auto model_dir = brek::embed::model_dir();
    if (!model_dir) return 1;
    brek::testing::write_tiny_tokenizer(*model_dir);
    (void)brek::embed::init(*model_dir);  // loads the tokenizer; no in-process model here
    if (!brek::embed::tokenizer()) {
        fmt::print(stderr, "tokenizer did not load\n");
        return 1;
    }
    std::string transcript;
    const char* vocab[] = {"ab", "cde", "fghij", "k", "lm", "warming", "no", "pqrs"};
    for (size_t i = 0; i < 10000; ++i) {
        if (i) transcript += ' ';
        transcript += vocab[(i * 7 + i / 3) % 8];
    }
    std::vector<double> times;
    size_t bytes = 0;
    for (int i = 0; i < 20; ++i) {
        const auto t = Clock::now();
        auto json = brek::punct::inputs_json(transcript);
        times.push_back(seconds_since(t) * 1000);
        bytes = json ? json->size() : 0;
    }
    std::sort(times.begin(), times.end());
    fmt::print(
        "punctuation inputs, 10,000 words: median {:.2f} ms, best {:.2f} ms ({} bytes of JSON; goal under 50 ms)\n",
        times[times.size() / 2], times.front(), bytes);

    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
