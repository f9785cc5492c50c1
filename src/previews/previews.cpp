#include "previews/previews.h"

#include "base/json.h"
#include "base/text.h"
#include "world/world.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace brek::previews {
namespace {

std::mutex s_mutex;
std::vector<Preview> s_open;

std::optional<int64_t> integer(const nlohmann::json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return v.get<int64_t>();
    return std::nullopt;
}

std::string string_or(const nlohmann::json& obj, std::string_view key, std::string fallback) {
    const auto* m = json::member(obj, key);
    return m && m->is_string() ? m->get<std::string>() : std::move(fallback);
}

int64_t integer_or_zero(const nlohmann::json& obj, std::string_view key) {
    const auto* m = json::member(obj, key);
    if (!m) return 0;
    // Whole numbers above 2^63-1 arrive as unsigned and count as missing.
    if (m->is_number_unsigned()) return m->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) ? m->get<int64_t>() : 0;
    return integer(*m).value_or(0);
}

uint64_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

FetchError read_failed(const std::string& path, int err) { return {"read_failed", fmt::format("{}: {}", path, std::strerror(err))}; }

}  // namespace

bool Preview::is_url() const { return target.starts_with("http://") || target.starts_with("https://"); }

nlohmann::json Preview::to_json() const {
    const bool url = is_url();
    nlohmann::json j = nlohmann::json::object();
    j["preview_id"] = preview_id;
    j["session_id"] = session_id;
    j["owner"] = owner;
    j["project"] = project;
    j["path"] = url ? nlohmann::json(nullptr) : nlohmann::json(target);
    j["url"] = url ? nlohmann::json(target) : nlohmann::json(nullptr);
    j["name"] = short_name(target);
    j["kind"] = kind_of(target);
    j["bytes"] = url ? 0 : size_of(local_path);
    j["opened_at_ms"] = opened_at_ms;
    return j;
}

std::string preview_id(std::string_view owner_tmux, std::string_view target, int64_t opened_at_ms) {
    uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&h](unsigned char b) {
        h ^= b;
        h *= 0x100000001b3ULL;
    };
    for (unsigned char c : owner_tmux) mix(c);
    mix(0);
    for (unsigned char c : target) mix(c);
    mix(0);
    const auto at = static_cast<uint64_t>(opened_at_ms);
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(at >> (8 * i)));
    return fmt::format("pv-{:016x}", h);
}

std::string short_name(std::string_view target) {
    for (std::string_view scheme : {"https://", "http://"}) {
        if (!target.starts_with(scheme)) continue;
        std::string_view rest = target.substr(scheme.size());
        rest = rest.substr(0, rest.find_first_of("/?#"));
        return rest.empty() ? std::string(target) : std::string(rest);
    }
    std::string_view path = target;
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == ".." || last == "/") return std::string(target);
    return std::string(last);
}

std::string kind_of(std::string_view target) {
    if (target.starts_with("http://") || target.starts_with("https://")) return "url";
    std::string_view name = target.substr(target.rfind('/') == std::string_view::npos ? 0 : target.rfind('/') + 1);
    const auto dot = name.rfind('.');
    const std::string e = (dot == std::string_view::npos || dot == 0) ? "" : text::ascii_lower(name.substr(dot + 1));
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"", "text"}, {"log", "text"}, {"txt", "text"}, {"md", "md"}, {"markdown", "md"}, {"htm", "html"},
        {"html", "html"}, {"pdf", "pdf"}, {"png", "image"}, {"jpg", "image"}, {"jpeg", "image"}, {"gif", "image"},
        {"bmp", "image"}, {"svg", "image"}, {"heic", "image"}, {"webp", "image"}, {"tiff", "image"},
        {"mp3", "audio"}, {"m4a", "audio"}, {"wav", "audio"}, {"aac", "audio"}, {"ogg", "audio"}, {"flac", "audio"},
        {"mp4", "video"}, {"mov", "video"}, {"m4v", "video"}, {"webm", "video"}, {"json", "json"}, {"jsonl", "json"},
        {"csv", "csv"}, {"tsv", "csv"}, {"c", "code"}, {"h", "code"}, {"m", "code"}, {"rs", "code"}, {"py", "code"},
        {"js", "code"}, {"ts", "code"}, {"go", "code"}, {"kt", "code"}, {"rb", "code"}, {"sh", "code"},
        {"tsx", "code"}, {"jsx", "code"}, {"cpp", "code"}, {"hpp", "code"}, {"zsh", "code"}, {"yml", "code"},
        {"css", "code"}, {"sql", "code"}, {"java", "code"}, {"toml", "code"}, {"yaml", "code"}, {"swift", "code"},
        {"metal", "code"},
    };
    for (const auto& [x, kind] : table)
        if (x == e) return std::string(kind);
    return "other";
}

std::vector<Preview> parse_list(const nlohmann::json& value) {
    std::vector<Preview> out;
    if (!value.is_array()) return out;
    for (const auto& el : value) {
        if (!el.is_object()) continue;
        const std::string target = string_or(el, "target", "");
        if (target.empty()) continue;
        const std::string owner_tmux = string_or(el, "owner_tmux", "");
        Preview p;
        p.target = target;
        p.opened_at_ms = integer_or_zero(el, "opened_at_ms");
        p.local_path = string_or(el, "local_path", "");
        if (p.local_path.empty()) p.local_path = target;
        p.session_id = integer_or_zero(el, "session_id");
        p.owner = string_or(el, "owner", owner_tmux);
        p.project = string_or(el, "project", "");
        p.preview_id = preview_id(owner_tmux, target, p.opened_at_ms);
        out.push_back(std::move(p));
    }
    return out;
}

std::pair<size_t, size_t> set_open(std::vector<Preview> list) {
    std::vector<std::string> closed;
    std::vector<Preview> opened;
    {
        std::lock_guard lock(s_mutex);
        auto has = [](const std::vector<Preview>& in, const std::string& id) {
            for (const auto& p : in)
                if (p.preview_id == id) return true;
            return false;
        };
        for (const auto& p : s_open)
            if (!has(list, p.preview_id)) closed.push_back(p.preview_id);
        for (const auto& p : list)
            if (!has(s_open, p.preview_id)) opened.push_back(p);
        s_open = std::move(list);
    }
    for (const auto& id : closed) world::emit("preview_closed", {{"preview_id", id}});
    for (const auto& p : opened) world::emit("preview_opened", {{"preview", p.to_json()}});
    return {opened.size(), closed.size()};
}

void set_from_text(std::string_view json_text) {
    const auto parsed = json::parse(text::utf8_lossy(json_text));
    if (!parsed) return;
    set_open(parse_list(*parsed));
}

nlohmann::json open_previews() {
    std::vector<Preview> copy;
    {
        std::lock_guard lock(s_mutex);
        copy = s_open;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : copy) out.push_back(p.to_json());
    return out;
}

std::expected<Fetched, FetchError> fetch(std::string_view id, uint64_t offset, uint64_t max_len) {
    std::optional<Preview> found;
    {
        std::lock_guard lock(s_mutex);
        for (const auto& p : s_open)
            if (p.preview_id == id) {
                found = p;
                break;
            }
    }
    if (!found) return std::unexpected(FetchError{"not_found", fmt::format("no open preview {}", id)});
    if (found->is_url()) return Fetched{found->target};
    auto chunk = fetch_file(found->local_path, offset, max_len);
    if (!chunk) return std::unexpected(chunk.error());
    return Fetched{std::move(*chunk)};
}

std::expected<FetchedChunk, FetchError> fetch_file(const std::string& path, uint64_t offset, uint64_t max_len) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(read_failed(path, errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(read_failed(path, errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > kMaxFileBytes)
        return std::unexpected(FetchError{"too_large", fmt::format("{} bytes is over the {}-byte preview cap", size, kMaxFileBytes)});
    const uint64_t start = std::min(offset, size);
    uint64_t length = max_len == 0 ? kDefaultChunk : std::min(max_len, kMaxChunk);
    length = std::min(length, size - start);
    FetchedChunk chunk{std::string(), start, size, start + length >= size};
    if (length == 0) return chunk;
    chunk.data.resize(static_cast<size_t>(length));
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, chunk.data.data() + got, length - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(read_failed(path, errno));
        if (n == 0) return std::unexpected(FetchError{"read_failed", fmt::format("{}: the file shrank while it was read", path)});
        got += static_cast<size_t>(n);
    }
    return chunk;
}

namespace detail {
void reset() {
    std::lock_guard lock(s_mutex);
    s_open.clear();
}
}  // namespace detail

}  // namespace brek::previews
