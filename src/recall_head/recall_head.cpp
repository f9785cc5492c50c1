// The scoring head: its JSON form and shape checks, the score, the threshold
// file and the message kinds.

#include "recall_head/recall_head.h"

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

namespace brek::recall_head {

namespace {

#include "recall_head/builtin_head.inc"

constexpr const char* kLog = "brek_core::recall_head";
constexpr float kDefaultP = 0.59f;
constexpr size_t kThresholdFileLimit = 4096;

using Json = nlohmann::json;

Result<const Json*> field(const Json& doc, const char* key) {
    const auto* v = json::member(doc, key);
    if (!v) return fail(fmt::format("missing field `{}`", key));
    return v;
}

Result<std::vector<float>> floats(const Json& doc, const char* key) {
    const Json* v = BREK_TRY(field(doc, key));
    if (!v->is_array()) return fail(fmt::format("invalid type: `{}` must be a list of numbers", key));
    std::vector<float> out;
    out.reserve(v->size());
    for (const auto& x : *v) {
        if (!x.is_number()) return fail(fmt::format("invalid type: `{}` must be a list of numbers", key));
        out.push_back(float(x.get<double>()));
    }
    return out;
}

Result<std::vector<std::string>> texts(const Json& doc, const char* key) {
    const Json* v = BREK_TRY(field(doc, key));
    if (!v->is_array()) return fail(fmt::format("invalid type: `{}` must be a list of texts", key));
    std::vector<std::string> out;
    for (const auto& x : *v) {
        if (!x.is_string()) return fail(fmt::format("invalid type: `{}` must be a list of texts", key));
        out.push_back(x.get<std::string>());
    }
    return out;
}

bool shapes_match(const Head& h) {
    if (h.w_prod.size() != h.dim || h.w_absdiff.size() != h.w_prod.size()) return false;
    if (h.scalar_names.size() != 8) return false;
    for (size_t i = 0; i < 8; ++i)
        if (h.scalar_names[i] != kScalarNames[i]) return false;
    if (h.w_scalar.size() != 8) return false;
    if (h.w_category.size() != h.categories.size() || h.w_kind.size() != h.kinds.size()) return false;
    return std::isfinite(h.bias);
}

}  // namespace

std::optional<double> read_number(std::string_view text) {
    const std::string t(text::trim_unicode(text));
    if (t.empty()) return std::nullopt;
    double v = 0;
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, v);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

std::string_view kind_name(int kind) {
    switch (kind) {
        case 0:
            return "user";
        case 1:
            return "voice";
        case 2:
            return "agent";
        case 3:
            return "system";
        default:
            return "";
    }
}

Result<Head> Head::parse(std::string_view text) {
    auto doc = BREK_TRY(json::parse(text));
    if (!doc.is_object()) return fail("invalid type: a head is a JSON object");
    Head h;
    const Json* dim = BREK_TRY(field(doc, "dim"));
    if (!dim->is_number_unsigned() || dim->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
        return fail("invalid type: `dim` must be an unsigned count");
    h.dim = uint32_t(dim->get<uint64_t>());
    h.w_prod = BREK_TRY(floats(doc, "w_prod"));
    h.w_absdiff = BREK_TRY(floats(doc, "w_absdiff"));
    h.scalar_names = BREK_TRY(texts(doc, "scalar_names"));
    h.w_scalar = BREK_TRY(floats(doc, "w_scalar"));
    h.categories = BREK_TRY(texts(doc, "categories"));
    h.w_category = BREK_TRY(floats(doc, "w_category"));
    h.kinds = BREK_TRY(texts(doc, "kinds"));
    h.w_kind = BREK_TRY(floats(doc, "w_kind"));
    const Json* bias = BREK_TRY(field(doc, "bias"));
    if (!bias->is_number()) return fail("invalid type: `bias` must be a number");
    h.bias = float(bias->get<double>());
    if (!shapes_match(h)) return fail("recall head: weight shapes do not match");
    return h;
}

float Head::logit(const std::vector<float>& q, const std::vector<float>& c, const Features& f) const {
    if (q.size() != dim || c.size() != dim) return -std::numeric_limits<float>::infinity();
    float s = bias;
    for (size_t i = 0; i < dim; ++i) s += w_prod[i] * q[i] * c[i] + w_absdiff[i] * std::fabs(q[i] - c[i]);
    const float scalars[8] = {
        f.cos,
        f.rank == 0 ? 1.0f : 0.0f,
        float(f.rank),
        f.margin,
        float(std::log1p(std::max(f.age_days, 0.0))),
        float(std::log1p(double(std::min<uint32_t>(f.msg_chars, 1500)))),
        float(std::log1p(double(f.n_cands))),
        f.is_research ? 1.0f : 0.0f,
    };
    for (size_t i = 0; i < 8 && i < w_scalar.size(); ++i) s += w_scalar[i] * scalars[i];
    for (size_t i = 0; i < categories.size(); ++i)
        if (categories[i] == f.category) {
            s += w_category[i];
            break;
        }
    const std::string_view kind = kind_name(f.kind);
    for (size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] == kind) {
            s += w_kind[i];
            break;
        }
    return s;
}

const Head* builtin() {
    static std::once_flag once;
    static std::optional<Head> head;
    std::call_once(once, [] {
        auto parsed = Head::parse(kBuiltinHead);
        if (parsed)
            head = std::move(*parsed);
        else
            log::warn(kLog, "recall head: built-in head does not parse: {}", parsed.error().message);
    });
    return head ? &*head : nullptr;
}

std::optional<float> threshold_in(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto path = folder / "recall.head";
    (void)std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(path, ec)) return std::nullopt;
    double p = kDefaultP;
    if (auto text = paths::read_file(path, kThresholdFileLimit))
        if (auto v = read_number(*text); v && std::isfinite(*v) && *v > 0 && *v < 1) p = *v;
    return float(std::log(p / (1.0 - p)));
}

std::optional<Active> active() {
    auto home = env::value("HOME");
    if (!home || home->empty()) return std::nullopt;
    auto threshold = threshold_in(std::filesystem::path(*home) / ".brek");
    if (!threshold) return std::nullopt;
    return Active{builtin(), *threshold};
}

int kind_of(std::string_view text) {
    const std::string_view t = text.substr(std::min(text.size(), text.find_first_not_of(" \t\r\n\v\f")));
    if (t.starts_with("[voice:transcript")) return 1;
    if (t.starts_with("[mesh:")) return 2;
    if (t.starts_with("[")) return 3;
    return 0;
}

float median(std::vector<float> values) {
    if (values.empty()) return 0;
    // A stable sort of the scores; NaNs last so they never split the middle.
    std::stable_sort(values.begin(), values.end(), [](float a, float b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    const size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2.0f;
}

}  // namespace brek::recall_head
