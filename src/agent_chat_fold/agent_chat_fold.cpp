#include "agent_chat_fold/agent_chat_fold.h"

#include <fmt/format.h>

#include <optional>

namespace brek::agent_chat_fold {

namespace {

std::string ts_text(double ts) { return fmt::format("{:.3f}", ts); }

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

std::string json_str(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                else
                    out += c;
        }
    }
    return out + "\"";
}

std::string line_json(std::string_view kind, std::string_view text, double ts) {
    return "{\"type\":\"" + std::string(kind) + "\",\"text\":" + json_str(text) + ",\"ts\":" + ts_text(ts) + "}";
}

std::string meta_json(std::string_view provider, std::string_view model, std::string_view base_url, double ts) {
    return "{\"type\":\"meta\",\"provider\":" + json_str(provider) + ",\"model\":" + json_str(model) +
           ",\"base_url\":" + json_str(base_url) + ",\"ts\":" + ts_text(ts) + "}";
}

std::string model_name(std::string_view model) {
    if (!model.starts_with('/') && !model.starts_with('~')) return std::string(model);
    while (!model.empty() && model.back() == '/') model.remove_suffix(1);
    const auto slash = model.rfind('/');
    return std::string(slash == std::string_view::npos ? model : model.substr(slash + 1));
}

std::string model_header(std::string_view model, std::string_view provider) {
    std::string out = "\u27e8model: " + model_name(model);
    if (!provider.empty()) out += " \u00b7 " + std::string(provider);
    return out + "\u27e9\n";
}

std::vector<Line> fold(const std::vector<Turn>& turns) {
    struct Open {
        std::string heading;
        double time = 0;
        std::string text;
    };
    std::vector<Line> out;
    std::string model, provider;
    std::optional<Open> open;
    auto close_open = [&] {
        if (!open) return;
        if (!blank(open->text)) out.push_back({open->heading + open->text, "agent", open->time, true});
        open.reset();
    };
    for (const Turn& turn : turns) {
        if (const auto* m = std::get_if<Meta>(&turn)) {
            model = m->model;
            provider = m->provider;
        } else if (const auto* u = std::get_if<User>(&turn)) {
            close_open();
            out.push_back({u->text, "human", u->ts, true});
        } else if (const auto* d = std::get_if<Delta>(&turn)) {
            if (!open) open = Open{model_header(model, provider), d->ts, {}};
            open->text += d->text;
        } else if (const auto* a = std::get_if<Assistant>(&turn)) {
            std::string heading = open ? open->heading : model_header(model, provider);
            const double time = open ? open->time : a->ts;
            open.reset();  // the streamed text gives way to the finished answer
            out.push_back({heading + a->text, "agent", time, true});
        } else if (const auto* e = std::get_if<ErrorTurn>(&turn)) {
            close_open();
            out.push_back({model_header(model, provider) + "[error] " + e->text, "agent", e->ts, true});
        }
    }
    if (open) out.push_back({open->heading + open->text, "agent", open->time, false});
    return out;
}

}  // namespace brek::agent_chat_fold
