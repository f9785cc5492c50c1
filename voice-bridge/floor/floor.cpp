#include "floor/floor.h"

#include "base/text.h"

#include <charconv>

namespace brek::floor {
namespace {

constexpr std::string_view kGate = "brek-gate";

// One optional sign, then digits only, within 64 bits.
std::optional<int64_t> signed_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view digits = s;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    int64_t value = 0;
    // from_chars takes a leading '-' but not '+'.
    std::string_view parse = s.front() == '+' ? s.substr(1) : s;
    auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
    if (ec != std::errc() || end != parse.data() + parse.size()) return std::nullopt;
    return value;
}

}  // namespace

FloorOwner FloorOwner::parse(std::string_view text) {
    const std::string t = text::trim(text);
    FloorOwner out;
    if (t == kGate || (t.starts_with(kGate) && t.size() > kGate.size() && t[kGate.size()] == '@')) {
        out.kind = Kind::GateListener;
        return out;
    }
    if (t.starts_with("id:")) {
        if (auto n = signed_decimal(std::string_view(t).substr(3))) {
            out.kind = Kind::Id;
            out.id = *n;
            return out;
        }
    }
    out.kind = Kind::Name;
    out.name = std::string(t);
    return out;
}

std::string FloorOwner::as_string() const {
    switch (kind) {
        case Kind::Id: return "id:" + std::to_string(id);
        case Kind::GateListener: return std::string(kGate);
        case Kind::Name: break;
    }
    return name;
}

bool same_owner(std::string_view a, std::string_view b) { return FloorOwner::parse(a) == FloorOwner::parse(b); }

bool is_gate_listener(std::string_view owner) {
    return FloorOwner::parse(owner).kind == FloorOwner::Kind::GateListener;
}

bool is_owner_ref(std::string_view text) {
    if (text.starts_with("id:")) return false;
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    return text.find('@', slash + 1) != std::string_view::npos;
}

std::optional<std::string> ref_machine(std::string_view ref) {
    const size_t slash = ref.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::string(ref.substr(0, slash));
}

std::optional<std::pair<std::string, int64_t>> parse_qualified_id(std::string_view text) {
    const std::string t = text::trim(text);
    const size_t at = t.find("/id:");
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    auto n = signed_decimal(std::string_view(t).substr(at + 4));
    if (!n) return std::nullopt;
    return std::pair{std::string(t.substr(0, at)), *n};
}

}  // namespace brek::floor
