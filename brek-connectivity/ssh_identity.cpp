#include "ssh_identity.h"

#include "base/text.h"
#include "digest.h"
#include "base/json.h"
#include "base/paths.h"
#include "ipc/wire.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/stat.h>

namespace brek::ssh_identity {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

Result<std::string> normalize_one(const std::string& entry) {
    if (entry.size() > 16384 || entry.find_first_of("\r\n") != std::string::npos) return fail("invalid SSH public key");
    const auto words = text::words(entry);
    if (words.empty()) return fail("missing SSH key algorithm");
    if (words.size() < 2) return fail("missing SSH public key");
    const std::string_view algorithm = words[0];
    auto blob = digest::base64_decode_canonical(words[1]);
    if (!blob) return fail("invalid SSH key encoding");
    size_t offset = 0;
    const auto name = ssh_string(*blob, offset);
    if (!name) return fail("invalid SSH key");
    if (*name != algorithm) return fail("SSH key algorithm mismatch");

    auto structure = [] { return fail("invalid SSH public key structure"); };
    if (algorithm == "ssh-ed25519") {
        const auto key = BREK_TRY(ssh_string(*blob, offset));
        if (key.size() != 32) return structure();
    } else if (algorithm == "ssh-rsa") {
        const auto e = BREK_TRY(ssh_string(*blob, offset));
        const auto n = BREK_TRY(ssh_string(*blob, offset));
        if (e.empty() || e.size() > 8 || n.size() < 256 || n.size() > 1025) return structure();
    } else if (algorithm == "ecdsa-sha2-nistp256" || algorithm == "ecdsa-sha2-nistp384" ||
               algorithm == "ecdsa-sha2-nistp521") {
        const std::string_view curve = algorithm.substr(11);
        const size_t point_len = curve == "nistp256" ? 65 : curve == "nistp384" ? 97 : 133;
        const auto c = BREK_TRY(ssh_string(*blob, offset));
        const auto q = BREK_TRY(ssh_string(*blob, offset));
        if (c != curve || q.size() != point_len || q[0] != 4) return structure();
    } else {
        return fail("unsupported SSH identity algorithm (certificates/CA enrollment require explicit support)");
    }
    if (offset != blob->size()) return structure();
    return std::string(algorithm) + " " + digest::base64_encode(*blob);
}

}  // namespace

Result<std::string_view> ssh_string(std::string_view blob, size_t& offset) {
    if (offset > blob.size() || blob.size() - offset < 4) return fail("invalid SSH key");
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data() + offset);
    const uint64_t len = (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
    if (blob.size() - offset - 4 < len) return fail("invalid SSH key");
    const std::string_view out = blob.substr(offset + 4, len);
    offset += 4 + len;
    return out;
}

Result<std::vector<std::string>> normalize(const std::vector<std::string>& keys) {
    if (keys.empty() || keys.size() > 16) return fail("SSH identity requires 1..16 verified public keys");
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(BREK_TRY(normalize_one(k)));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::vector<std::string>> parse_known_hosts_matches(std::string_view text) {
    std::vector<std::string> collected;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        line = trim(line);
        if (!line.empty() && line[0] != '#') {
            const auto words = text::words(line);
            if (words[0][0] == '@') return fail("marked/revoked/CA known_hosts entries cannot be silently imported");
            if (words.size() < 3) return fail("malformed known_hosts entry");
            if (words[0].find_first_of("*?!") != std::string_view::npos)
                return fail("wildcard known_hosts trust is not an exact identity anchor");
            collected.push_back(std::string(words[1]) + " " + std::string(words[2]));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return normalize(collected);
}

std::string HostIdentity::alias() const {
    auto sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (const auto& k : sorted) joined += k + "\n";
    return "brek-node-" + digest::sha256_hex(joined).substr(0, 32);
}

std::vector<std::string> HostIdentity::fingerprints() const {
    std::vector<std::string> out;
    for (const auto& k : keys) {
        const auto words = text::words(k);
        if (words.size() < 2) continue;
        auto blob = digest::base64_decode_canonical(words[1]);
        if (!blob) continue;
        const auto d = digest::sha256(*blob);
        out.push_back("SHA256:" +
                      digest::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()), false));
    }
    return out;
}

std::string HostIdentity::to_compact_json() const {
    std::string out = "{\"machine_id\":";
    brek::json::append_string(out, machine_id);
    out += ",\"keys\":[";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out.push_back(',');
        brek::json::append_string(out, keys[i]);
    }
    out += "],\"source\":";
    brek::json::append_string(out, source);
    out += ",\"enrolled_ms\":" + std::to_string(enrolled_ms) + "}";
    return out;
}

Result<IdentityStore> IdentityStore::open(const fs::path& dir) {
    BREK_TRY_VOID(paths::private_directory(dir));
    return IdentityStore(dir);
}

fs::path IdentityStore::record_path(std::string_view machine_id) const {
    return m_dir / (digest::sha256_hex(machine_id) + ".json");
}

Result<HostIdentity> IdentityStore::get(std::string_view machine_id) const {
    const fs::path path = record_path(machine_id);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxRecordBytes)
        return fail("SSH identity record exceeds size limit");
    auto text = paths::read_file(path, kMaxRecordBytes + 1);
    if (!text) {
        if (text.error() == ENOENT)
            return fail("SSH identity not enrolled; import an exact trusted anchor or pair explicitly");
        return fail(system_text(text.error()));
    }
    if (text->size() > kMaxRecordBytes) return fail("SSH identity record exceeds size limit");
    const json value = BREK_TRY(brek::json::parse(*text));
    HostIdentity id;
    try {
        id.machine_id = value.at("machine_id").get<std::string>();
        id.keys = value.at("keys").get<std::vector<std::string>>();
        id.source = value.at("source").get<std::string>();
        id.enrolled_ms = value.at("enrolled_ms").get<uint64_t>();
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    if (id.machine_id != machine_id) return fail("SSH identity record mismatch");
    id.keys = BREK_TRY(normalize(id.keys));
    return id;
}

Result<HostIdentity> IdentityStore::enroll(std::string_view machine_id, const std::vector<std::string>& keys,
                                           std::string_view source) const {
    auto normalized = BREK_TRY(normalize(keys));
    const fs::path path = record_path(machine_id);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        HostIdentity id{std::string(machine_id), std::move(normalized), std::string(source), now_ms()};
        BREK_TRY_VOID(paths::write_atomic(path, id.to_compact_json()));
        return id;
    }
    auto existing = BREK_TRY(get(machine_id));
    if (existing.keys == normalized) return existing;
    return fail("SSH identity is already pinned; refusing silent replacement");
}

Result<std::pair<HostIdentity, fs::path>> IdentityStore::known_hosts(std::string_view machine_id) const {
    auto id = BREK_TRY(get(machine_id));
    const std::string alias = id.alias();
    const fs::path path = m_dir / (alias + ".known_hosts");
    std::string content;
    for (const auto& k : id.keys) content += alias + " " + k + "\n";
    auto current = paths::read_file(path);
    if (!current || *current != content) BREK_TRY_VOID(paths::write_atomic(path, content));
    return std::pair{std::move(id), path};
}

}  // namespace brek::ssh_identity
