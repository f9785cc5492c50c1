#include "ConfigLayers.h"

#include "Config.h"
#include "base/paths.h"

#include <QCryptographicHash>

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace ConfigLayers {
namespace {

// The file a write must replace: a link is resolved, so the link itself survives.
fs::path writeTarget(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    return target.is_absolute() ? target : path.parent_path() / target;
}

brek::Result<void> writeFile(const fs::path& path, std::string_view bytes) {
    return brek::paths::write_atomic(writeTarget(path), bytes, 0600);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

bool skipped(const std::string& key) { return isEssential(key) || isSecret(key); }

}  // namespace

bool isEssential(std::string_view key) {
    return key == "mcpHttpPort" || key == "meshPort" || key == "operatorEnabled";
}

bool isSecret(std::string_view key) {
    const auto& keys = configSecretKeys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

brek::Result<std::string> readBytes(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return brek::fail(path.string() + " does not exist");
    const auto size = fs::file_size(path, ec);
    if (ec) return brek::fail(path.string() + " cannot be read: " + ec.message());
    if (size > kMaxFileBytes)
        return brek::fail(path.string() + " is " + std::to_string(size) + " bytes, more than a configuration can be");
    std::ifstream in(path, std::ios::binary);
    if (!in) return brek::fail(path.string() + " cannot be opened");
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) return brek::fail(path.string() + " cannot be read");
    return bytes;
}

brek::Result<Dict> readObject(const fs::path& path) {
    auto bytes = BREK_TRY(readBytes(path));
    Dict doc = Dict::parse(bytes, nullptr, false);
    if (doc.is_discarded()) return brek::fail(path.string() + " is not valid JSON");
    if (!doc.is_object()) return brek::fail(path.string() + " is not a JSON object");
    return doc;
}

Dict userDiff(const Dict& merged, const Dict& defaults, const Dict& keep) {
    Dict out = Dict::object();
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        if (skipped(it.key())) continue;
        if (keep.contains(it.key())) {
            out[it.key()] = *it;
            continue;
        }
        auto d = defaults.find(it.key());
        if (defaults.empty() || d == defaults.end() || *d != *it) out[it.key()] = *it;
    }
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        if (!merged.contains(it.key()) && !skipped(it.key())) out[it.key()] = nullptr;
    return out;
}

Dict effective(const Dict& defaults, const Dict& user, const Dict* secretsFrom) {
    Dict out = defaults.is_object() ? defaults : Dict::object();
    for (auto it = user.begin(); it != user.end(); ++it) {
        if (skipped(it.key())) continue;
        if (it->is_null())
            out.erase(it.key());
        else
            out[it.key()] = *it;
    }
    if (secretsFrom) {
        for (const auto& key : configSecretKeys()) {
            auto s = secretsFrom->find(key);
            if (s != secretsFrom->end() && !s->is_null()) out[key] = *s;
        }
    }
    return out;
}

void enforceEssential(Dict& dict, const Dict& defaults) {
    for (const char* key : {"mcpHttpPort", "meshPort", "operatorEnabled"}) {
        auto d = defaults.find(key);
        if (d != defaults.end())
            dict[key] = *d;
        else
            dict.erase(key);
    }
}

Dict diskView(const std::optional<Dict>& merged, const std::optional<Dict>& user, const Dict& lastUser,
              const Dict& defaults) {
    Dict out = merged ? *merged : effective(defaults, user ? *user : Dict::object(), nullptr);
    if (!user) return out;
    for (auto it = user->begin(); it != user->end(); ++it) {
        if (skipped(it.key())) continue;
        auto last = lastUser.find(it.key());
        if (last != lastUser.end() && *last == *it) continue;
        if (it->is_null())
            out.erase(it.key());
        else
            out[it.key()] = *it;
    }
    for (auto it = lastUser.begin(); it != lastUser.end(); ++it) {
        if (user->contains(it.key()) || skipped(it.key())) continue;
        auto d = defaults.find(it.key());
        if (d != defaults.end() && !d->is_null())
            out[it.key()] = *d;
        else
            out.erase(it.key());
    }
    return out;
}

std::vector<std::string> diffKeys(const Dict& a, const Dict& b) {
    std::set<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) {
        auto o = b.find(it.key());
        if (o == b.end() || *o != *it) keys.insert(it.key());
    }
    for (auto it = b.begin(); it != b.end(); ++it)
        if (!a.contains(it.key())) keys.insert(it.key());
    return {keys.begin(), keys.end()};
}

std::string sha256(std::string_view bytes) {
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

fs::path stampPath(const fs::path& merged) { return fs::path(merged.string() + ".written"); }

brek::Result<void> writeUser(const Dict& layer, const fs::path& url) {
    BREK_TRY_VOID(brek::paths::ensure_private_dir(url.parent_path(), 0700));
    return writeFile(url, ConfigCodec::serialize(layer));
}

brek::Result<void> writeMerged(const Dict& dict, const Paths& paths) {
    const std::string bytes = ConfigCodec::serialize(dict);
    BREK_TRY_VOID(writeFile(paths.merged, bytes));
    return writeFile(stampPath(paths.merged), sha256(bytes));
}

brek::Result<Report> migrate(const Paths& paths, const Dict& defaults) {
    Report report;
    std::error_code ec;
    if (fs::exists(paths.user, ec)) {
        report.outcome = Report::Outcome::alreadySplit;
        return report;
    }
    auto old = readObject(paths.merged);
    if (!old) {
        report.outcome = Report::Outcome::unreadable;
        return report;
    }
    const fs::path backup = paths.merged.string() + ".before-split";
    if (!fs::exists(backup, ec)) {
        auto bytes = BREK_TRY(readBytes(paths.merged));
        BREK_TRY_VOID(brek::paths::write_atomic(backup, bytes, 0600));
    }
    const Dict layer = userDiff(*old, defaults, Dict::object());
    BREK_TRY_VOID(writeUser(layer, paths.user));

    for (auto it = layer.begin(); it != layer.end(); ++it) report.movedToUser.push_back(it.key());
    for (auto it = old->begin(); it != old->end(); ++it) {
        const auto& key = it.key();
        if (isSecret(key)) {
            report.secretsKept.push_back(key);
        } else if (isEssential(key)) {
            auto d = defaults.find(key);
            if (d == defaults.end() || *d != *it) report.essentialIgnored.push_back(key);
        } else if (!layer.contains(key)) {
            report.equalToDefault.push_back(key);
        }
    }
    for (auto& key : diffKeys(effective(defaults, layer, &*old), *old))
        if (std::find(report.essentialIgnored.begin(), report.essentialIgnored.end(), key) ==
            report.essentialIgnored.end())
            report.differing.push_back(key);
    report.movedToUser = sorted(report.movedToUser);
    report.equalToDefault = sorted(report.equalToDefault);
    report.secretsKept = sorted(report.secretsKept);
    report.essentialIgnored = sorted(report.essentialIgnored);
    report.outcome = Report::Outcome::migrated;
    return report;
}

}  // namespace ConfigLayers

namespace ConfigMerge {

using ConfigLayers::Dict;

Dict merged(const Dict& memory, const Dict& atLastSave, const std::optional<Dict>& disk) {
    if (!disk) return memory;
    Dict out = *disk;
    for (auto it = memory.begin(); it != memory.end(); ++it) {
        auto before = atLastSave.find(it.key());
        const bool unchanged = before != atLastSave.end() && *before == *it;
        if (unchanged && disk->contains(it.key())) continue;
        out[it.key()] = *it;
    }
    for (auto it = atLastSave.begin(); it != atLastSave.end(); ++it)
        if (!memory.contains(it.key())) out.erase(it.key());
    return out;
}

std::vector<std::string> keptFromDisk(const Dict& memory, const Dict& merged) {
    std::vector<std::string> keys;
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        auto m = memory.find(it.key());
        if (m != memory.end() && *m != *it) keys.push_back(it.key());
    }
    return keys;  // object members iterate in key order
}

}  // namespace ConfigMerge
