#include "model_service/model_service.h"

#include "base/env.h"
#include "base/fd.h"
#include "base/paths.h"
#include "base/text.h"
#include "digest.h"
#include "ipc/client.h"
#include "vector_bytes/vector_bytes.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

namespace brek::model_service {
namespace {

using json = nlohmann::json;

constexpr size_t kBatchRows = 64;
// A reply longer than this is no reply of ours: 64 rows of 768 floats are
// well under 1 MiB of Base64, so the cap only stops a runaway peer.
constexpr size_t kReplyCap = 64u << 20;

// The socket is trusted only inside a folder that this user owns and nobody
// else can enter; anywhere else another user could stand in for the service.
std::optional<std::string> unsafe_folder(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return "state folder is not a folder";
    if (st.st_uid != ::geteuid()) return "state folder belongs to another user";
    if ((st.st_mode & 077) != 0) return "state folder is open to other users";
    return std::nullopt;
}

Expected<UniqueFd> connect_socket(int timeout_s) {
    const auto path = socket_path();
    if (auto why = unsafe_folder(path.parent_path())) return std::unexpected(Error::down(*why));
    // A socket file someone else created could be answered by their process
    // before the peer check below runs; refuse it without connecting.
    struct stat sock {};
    if (::lstat(path.c_str(), &sock) == 0 && (!S_ISSOCK(sock.st_mode) || sock.st_uid != ::geteuid()))
        return std::unexpected(Error::down("socket is not this user's"));
    const std::string text = path.string();
    if (text.size() > ipc::kConnectPathLimit) return std::unexpected(Error::down("socket path too long"));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.open()) return std::unexpected(Error::down(std::strerror(errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, text.data(), text.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    int rc;
    do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(Error::down(std::strerror(errno)));
    if (!ipc::peer_is_owner(fd.get())) return std::unexpected(Error::down("peer is not this user"));
    timeval tv{};
    tv.tv_sec = timeout_s;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

std::string errno_text(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return "timed out";
    return std::strerror(err);
}

}  // namespace

std::string Error::display() const {
    switch (kind) {
        case Kind::Down:
            return "model service down: " + text;
        case Kind::Refused:
            return "model service: " + code + ": " + detail;
        case Kind::Protocol:
            break;
    }
    return "model service protocol: " + text;
}

std::filesystem::path state_dir() {
    return paths::home() / ".brek" / "model-service";
}
std::filesystem::path socket_path() {
    return state_dir() / "models.sock";
}

ServiceMode mode() {
    const auto v = env::value("BREK_MODEL_SERVICE");
    if (!v) return ServiceMode::Auto;
    const std::string m = text::ascii_lower(text::trim(*v));
    if (m == "0" || m == "off" || m == "false") return ServiceMode::Off;
    if (m == "only") return ServiceMode::Only;
    return ServiceMode::Auto;
}

namespace {

// One exchange: the request line out, the reply line back into `in` (without
// its line end; `in` is cleared first, its capacity kept).
Expected<void> exchange(std::string out, int timeout_s, std::string& in) {
    in.clear();
    auto fd = connect_socket(timeout_s);
    if (!fd) return std::unexpected(fd.error());
    out.push_back('\n');
    for (size_t done = 0; done < out.size();) {
        const ssize_t n = ::send(fd->get(), out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 1) return std::unexpected(Error::protocol("write: " + errno_text(errno)));
        done += static_cast<size_t>(n);
    }
    // Read straight into the reply's own buffer; only the bytes just read
    // are searched for the line end, so a long reply costs one pass.
    constexpr size_t kStep = 64 * 1024;
    for (;;) {
        const size_t had = in.size();
        in.resize(had + kStep);
        const ssize_t n = ::recv(fd->get(), in.data() + had, kStep, 0);
        if (n <= 0) in.resize(had);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Error::protocol("read: " + errno_text(errno)));
        if (n == 0) break;
        const auto nl = std::string_view(in.data() + had, static_cast<size_t>(n)).find('\n');
        in.resize(nl == std::string_view::npos ? had + static_cast<size_t>(n) : had + nl);
        if (in.size() > kReplyCap) return std::unexpected(Error::protocol("read: reply longer than 64 MiB"));
        if (nl != std::string_view::npos) break;
    }
    return {};
}

Expected<json> checked(std::string_view line) {
    json reply = json::parse(text::trim(line), nullptr, false);
    if (reply.is_discarded())
        return std::unexpected(Error::protocol(line.empty() ? "empty reply" : "reply is not JSON"));
    const auto ok = reply.find("ok");
    if (reply.is_object() && ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
    std::string code = "unknown", detail;
    if (reply.is_object()) {
        if (auto e = reply.find("error"); e != reply.end() && e->is_string()) code = e->get<std::string>();
        if (auto d = reply.find("detail"); d != reply.end() && d->is_string()) detail = d->get<std::string>();
    }
    return std::unexpected(Error::refused(code, detail));
}

// A reply whose one large member is a Base64 string: that value is cut out
// by a scan (Base64 holds no quote or backslash) and the small rest parsed
// as JSON, so the vectors are not lexed character by character. Anything
// unusual falls back to parsing the whole line.
struct SplitReply {
    json rest;
    std::optional<std::string_view> value;
};
Expected<SplitReply> checked_with_b64(const std::string& line, std::string_view key) {
    const std::string marker = "\"" + std::string(key) + "\":\"";
    const auto at = line.find(marker);
    if (at != std::string::npos) {
        const size_t from = at + marker.size();
        const auto to = line.find('"', from);
        if (to != std::string::npos && line.find('\\', from) > to) {
            std::string small = line.substr(0, from);
            small.append(line, to, std::string::npos);
            auto rest = checked(small);
            if (!rest) return std::unexpected(rest.error());
            const auto v = rest->find(key);
            if (v != rest->end() && v->is_string() && v->get_ref<const std::string&>().empty())
                return SplitReply{std::move(*rest), std::string_view(line).substr(from, to - from)};
        }
    }
    auto whole = checked(line);
    if (!whole) return std::unexpected(whole.error());
    SplitReply out{std::move(*whole), std::nullopt};
    if (const auto v = out.rest.find(key); v != out.rest.end() && v->is_string())
        out.value = v->get_ref<const std::string&>();
    return out;
}

}  // namespace

Expected<json> request(const json& req, int timeout_s) {
    std::string out;
    try {
        out = req.dump();
    } catch (const std::exception& e) {
        return std::unexpected(Error::protocol(e.what()));
    }
    std::string line;
    if (auto r = exchange(std::move(out), timeout_s, line); !r) return std::unexpected(r.error());
    return checked(line);
}

Expected<ServiceStatus> status() {
    auto reply = request(json{{"op", "status"}}, 2);
    if (!reply) return std::unexpected(reply.error());
    ServiceStatus s;
    if (auto v = reply->find("version"); v != reply->end() && v->is_string()) s.version = v->get<std::string>();
    const json* models = reply->contains("models") && (*reply)["models"].is_object() ? &(*reply)["models"] : nullptr;
    if (models) {
        if (auto t = models->find("tembra_text"); t != models->end() && t->is_object()) {
            if (auto r = t->find("ready"); r != t->end() && r->is_boolean()) s.text_ready = r->get<bool>();
        }
        if (auto t = models->find("tembra"); t != models->end() && t->is_object()) {
            if (auto c = t->find("stt_open"); c != t->end() && c->is_number_unsigned()) s.stt_open = c->get<uint64_t>();
            if (auto c = t->find("utterances"); c != t->end() && c->is_number_unsigned())
                s.utterances = c->get<uint64_t>();
        }
    }
    return s;
}

std::string i32s_to_b64(const std::vector<std::vector<int32_t>>& rows) {
    return i32s_to_b64(std::span(rows));
}

std::string i32s_to_b64(std::span<const std::vector<int32_t>> rows) {
    size_t total = 0;
    for (const auto& row : rows) total += row.size();
    std::string bytes(total * 4, '\0');
    char* at = bytes.data();
    for (const auto& row : rows) {
        for (int32_t v : row) {
            const auto u = static_cast<uint32_t>(v);
            for (int i = 0; i < 4; ++i) *at++ = static_cast<char>((u >> (8 * i)) & 0xFF);
        }
    }
    return digest::base64_encode(bytes);
}

Expected<std::vector<std::vector<float>>> b64_to_vectors(std::string_view text, size_t n, size_t d) {
    auto bytes = digest::base64_decode_canonical(text);
    if (!bytes) return std::unexpected(Error::protocol("vectors: invalid Base64"));
    if (bytes->size() != n * d * 4)
        return std::unexpected(Error::protocol("vectors: " + std::to_string(bytes->size()) + " bytes, want " +
                                               std::to_string(n) + "\u00d7" + std::to_string(d) + "\u00d74"));
    std::vector<std::vector<float>> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back(vector_bytes::to_floats(std::string_view(*bytes).substr(i * d * 4, d * 4)));
    return out;
}

Expected<std::vector<float>> embed_image(const std::filesystem::path& picture) {
    constexpr size_t kImageDim = 768;
    auto reply =
        request(json{{"op", "embed_image"}, {"path", text::utf8_lossy(picture.native())}, {"priority", "bulk"}}, 180);
    if (!reply) return std::unexpected(reply.error());
    const auto v = reply->find("vector_b64");
    if (v == reply->end() || !v->is_string()) return std::unexpected(Error::protocol("no vector_b64"));
    auto vectors = b64_to_vectors(v->get<std::string>(), 1, kImageDim);
    if (!vectors) return std::unexpected(vectors.error());
    return std::move(vectors->front());
}

Expected<std::vector<float>> classify(const std::vector<int32_t>& ids, const std::vector<uint32_t>& markers) {
    auto reply = request(json{{"op", "classify"}, {"ids", ids}, {"markers", markers}}, 3);
    if (!reply) return std::unexpected(reply.error());
    const auto l = reply->find("logits");
    if (l == reply->end() || !l->is_array()) return std::unexpected(Error::protocol("no logits"));
    std::vector<float> out;
    for (const auto& v : *l)
        if (v.is_number()) out.push_back(static_cast<float>(v.get<double>()));
    return out;
}

Expected<std::vector<std::vector<float>>> embed(const std::vector<std::vector<int32_t>>& ids,
                                                const std::vector<std::vector<int32_t>>& masks, size_t dim, bool bulk) {
    const char* priority = bulk ? "bulk" : "interactive";
    const int limit = bulk ? 60 : 30;
    const size_t rows = std::min(ids.size(), masks.size());
    std::vector<std::vector<float>> result;
    result.reserve(rows);
    // Replies run to a few hundred kilobytes; one buffer per thread keeps
    // them from costing a fresh allocation each.
    thread_local std::string line;
    for (size_t start = 0; start < rows; start += kBatchRows) {
        const size_t end = std::min(rows, start + kBatchRows);
        const auto id_batch = std::span(ids).subspan(start, end - start);
        const auto mask_batch = std::span(masks).subspan(start, end - start);
        const size_t n = id_batch.size();
        // Keys in the order the serialiser would write them; Base64 and the
        // priority word need no escaping, so the line is built as it stands.
        std::string req = "{\"ids_b64\":\"" + i32s_to_b64(id_batch) + "\",\"mask_b64\":\"" + i32s_to_b64(mask_batch) +
                          "\",\"n\":" + std::to_string(n) + ",\"op\":\"embed\",\"priority\":\"" + priority +
                          "\",\"seq\":" + std::to_string(id_batch.front().size()) + "}";
        if (auto r = exchange(std::move(req), limit, line); !r) return std::unexpected(r.error());
        auto reply = checked_with_b64(line, "vectors_b64");
        if (!reply) return std::unexpected(reply.error());
        if (!reply->value) return std::unexpected(Error::protocol("no vectors_b64"));
        auto vectors = b64_to_vectors(*reply->value, n, dim);
        if (!vectors) return std::unexpected(vectors.error());
        for (auto& vec : *vectors) result.push_back(std::move(vec));
    }
    return result;
}

void install_log(std::string_view line) {
    // The state folder is made private first: the socket inside it is trusted
    // only there, and this may be the first to create it.
    const auto dir = state_dir() / "logs";
    if (!paths::ensure_private_dir(state_dir()) || !paths::ensure_private_dir(dir)) return;
    const int fd = ::open((dir / "install.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    UniqueFd owner(fd);
    const std::string rec =
        std::to_string(::time(nullptr)) + " pid=" + std::to_string(::getpid()) + " " + std::string(line) + "\n";
    (void)!::write(fd, rec.data(), rec.size());
}

}  // namespace brek::model_service
