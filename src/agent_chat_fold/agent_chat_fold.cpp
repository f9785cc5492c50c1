#include "agent_chat_fold/agent_chat_fold.h"

namespace brek::agent_chat_fold {

std::vector<Turn> fold(const std::vector<Line>& lines) {
    std::vector<Turn> out;
    std::optional<Turn> open;  // the agent message being streamed
    std::optional<std::string> provider, model;
    auto agent = [&](std::string text, double ts, bool complete) {
        return Turn{std::move(text), "agent", ts, complete, provider, model};
    };
    // A message cut off by the next user line or error is kept as it was
    // shown: complete, so that later turns are not held behind it.
    auto close_open = [&] {
        if (open) out.push_back(std::move(*open));
        open.reset();
    };
    for (const Line& line : lines) {
        if (const auto* u = std::get_if<User>(&line)) {
            close_open();
            out.push_back({u->text, "human", u->ts, true, std::nullopt, std::nullopt});
        } else if (const auto* d = std::get_if<Delta>(&line)) {
            if (!open) open = agent("", d->ts, true);
            open->text += d->text;
        } else if (const auto* a = std::get_if<Assistant>(&line)) {
            const double started = open ? open->started_at : a->ts;
            open.reset();
            out.push_back(agent(a->text, started, true));
        } else if (const auto* e = std::get_if<ErrorLine>(&line)) {
            close_open();
            out.push_back(agent(e->text, e->ts, true));
        } else if (const auto* m = std::get_if<Meta>(&line)) {
            provider = m->provider;
            model = m->model;
        }
    }
    if (open) {
        open->complete = false;
        out.push_back(std::move(*open));
    }
    return out;
}

}  // namespace brek::agent_chat_fold
