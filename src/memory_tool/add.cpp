// The action add: a plain row, or a keyed fact in one of four layers, with
// anchors, tags and the older rows the new one may replace.

#include "memory_tool/memory_tool.h"

#include "base/json.h"
#include "base/log.h"
#include "central_stream/central_stream.h"
#include "central_stream/knowledge.h"
#include "embed/embed.h"
#include "memory_layers/keyed.h"
#include "memory_layers/split.h"
#include "project_memory/project_memory.h"
#include "project_repos/project_repos.h"
#include "record_tags/record_tags.h"
#include "session_log/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace brek::memory_tool::internal {
namespace {

using json = nlohmann::json;
using Anchors = std::vector<std::pair<std::string, std::vector<float>>>;
constexpr std::string_view kLog = "brek_core::mcp_handler";

std::expected<Anchors, std::string> embed_anchors(const json& arguments) {
    auto sentences = project_memory::parse_anchors(brek::json::member_or_null(arguments, "anchors"));
    if (!sentences) return std::unexpected(sentences.error());
    Anchors out;
    for (auto& sentence : *sentences) {
        auto vector = embed::embed_text(sentence);
        if (!vector)
            return std::unexpected(fmt::format(
                "Not recorded: the anchors could not be embedded ({}); try again in a minute.", vector.error().message));
        out.emplace_back(std::move(sentence), std::move(*vector));
    }
    return out;
}

std::string write_anchors(int64_t id, const Anchors& anchors) {
    if (anchors.empty()) return {};
    const std::string table = memory_table();
    auto stored = [&]() -> Result<int64_t> {
        auto rw = BREK_TRY(session_log::shared_rw());
        return project_memory::set_anchors_in(rw.conn(), table, id, anchors, now_seconds());
    }();
    if (stored) return fmt::format(" With {} anchor(s): recall hints it when a message matches one.", *stored);
    log::warn(kLog, "memory: anchors for #{} not stored: {}", id, stored.error().message);
    return fmt::format(" Its anchors were NOT stored ({}); add it again to retry.", stored.error().message);
}

// Tags the new row and names the older rows it may replace.
std::string after_memory_add(int64_t id, int64_t project_id) {
    const std::string table = memory_table();
    const int64_t user = user_project();  // looked up before the shared connection is taken
    const auto services = recall_services().get();
    auto rw = session_log::shared_rw();
    if (!rw) return {};
    auto& conn = rw->conn();
    (void)record_tags::tag_memory_row(conn, table, id);
    auto projects = project_repos::siblings_into(conn, project_id);
    if (projects.empty()) projects.push_back(project_id);
    if (user >= 1 && std::find(projects.begin(), projects.end(), user) == projects.end()) projects.push_back(user);
    if (!services || !services->replacement_note) return {};
    return services->replacement_note(conn, table, id, projects, project_id, now_seconds());
}

std::string quoted_guess(std::string_view prefix, std::string_view title) {
    return "\"" + memory_layers::slot_guess(prefix, title) + "\"";
}

Result<std::string> add_keyed(const json& args, const session_tools::Caller& caller, const ReaderClass& reader,
                              int64_t project_id, const std::string& project, const std::string& category,
                              const std::string& title, const std::string& body) {
    const auto key = trimmed(args, "key");
    auto layer = trimmed(args, "layer");
    if (!layer) {
        const auto slot_kind = key ? memory_layers::kind_for_slot(*key) : std::nullopt;
        if (slot_kind) {
            const bool personal = memory_layers::sensitivity_for_kind(*slot_kind) != "normal" || *slot_kind == "pref" ||
                                  *slot_kind == "identity";
            layer = personal ? "user" : memory_layers::layer_for_category(category);
        } else {
            layer = memory_layers::layer_for_category(category);
        }
    }
    if (*layer == "decision" || *layer == "user") {
        if (!key)
            return fail(fmt::format("Not recorded: a {} fact needs a slot key (one fact per key, the newest replaces the "
                                    "last). Add key:{}.",
                                    *layer, quoted_guess(*layer == "decision" ? "decision" : "pref", title)));
    } else if (*layer != "project" && *layer != "fact") {
        return fail(fmt::format("unknown layer '{}' (user|project|decision|fact)", *layer));
    }
    const int64_t user = user_project();
    if (*layer == "user" && (user < 1 || user != project_id))
        return fail("the user layer belongs to Brek's project: send the fact to Brek (converse) and it records it");
    const auto kind_arg = trimmed(args, "kind");
    std::string kind;
    if (kind_arg) kind = *kind_arg;
    else if (auto slot_kind = key ? memory_layers::kind_for_slot(*key) : std::nullopt) kind = *slot_kind;
    else kind = memory_layers::kind_for(category, title);
    const std::string sensitivity = memory_layers::sensitivity_for_kind(kind);
    if (auto refusal = memory_layers::system_key_error(key, *layer, sensitivity, project_id,
                                                       user >= 1 ? std::optional<int64_t>(user) : std::nullopt))
        return fail(*refusal);
    auto anchors = embed_anchors(args);
    if (!anchors) return fail(anchors.error());
    std::optional<double> valid_until;
    if (auto until = trimmed(args, "valid_until")) {
        valid_until = memory_layers::parse_ymd(*until);
        if (!valid_until) return fail(fmt::format("valid_until '{}' is not YYYY-MM-DD", *until));
    }
    std::optional<std::vector<uint8_t>> blob;
    if (auto vector = embed::embed_document(title, body)) {
        const auto packed = project_memory::embedding_to_blob(*vector);
        blob.emplace(packed.begin(), packed.end());
    }
    std::string origin = reader.reader == memory_layers::Reader::Engineer ? "agent_result" : "manager_note";
    if (auto given = trimmed(args, "origin")) {
        if (*given != "user_said" && *given != "agent_result" && *given != "manager_note")
            return fail(fmt::format("origin must be user_said, agent_result or manager_note, not '{}'", *given));
        origin = *given;
    }
    const auto* candidate = brek::json::member(args, "candidate");
    memory_layers::KeyedFact fact;
    fact.project_id = project_id;
    fact.category = category;
    fact.title = title;
    fact.body = body;
    fact.layer = *layer;
    fact.slot_key = key;
    fact.kind = kind_arg;
    fact.status = candidate && candidate->is_boolean() && candidate->get<bool>() ? "candidate" : "confirmed";
    fact.origin = origin;
    fact.written_by = caller.session_id;
    fact.valid_until = valid_until;
    fact.embedding = blob;

    const std::string table = memory_table();
    memory_layers::WriteOutcome outcome;
    {
        auto rw = BREK_TRY(session_log::shared_rw());
        (void)memory_layers::migrate(rw.conn(), table);
        outcome = BREK_TRY(memory_layers::write_keyed(rw.conn(), table, fact, now_seconds()));
        int64_t new_id = 0;
        if (const auto* in = std::get_if<memory_layers::Inserted>(&outcome)) new_id = in->id;
        if (const auto* re = std::get_if<memory_layers::Replaced>(&outcome)) new_id = re->id;
        if (new_id && blob) (void)rw->execute(fmt::format("UPDATE {} SET embed_v = 2 WHERE id = ?1", table), new_id);
    }
    const std::string slot = key.value_or("-");
    if (const auto* c = std::get_if<memory_layers::Conflict>(&outcome))
        return fmt::format("Not recorded: {{{}}} already holds confirmed fact #{}, and a candidate never replaces it. "
                           "Ask the user which is right, then add it without `candidate`.",
                           slot, c->existing_id);
    if (std::holds_alternative<memory_layers::RefusedSecret>(outcome))
        return std::string("Not recorded: secrets are never stored in memory. Use `secret` (the keychain).");
    const auto* re = std::get_if<memory_layers::Replaced>(&outcome);
    const int64_t id = re ? re->id : std::get<memory_layers::Inserted>(outcome).id;
    std::string out = fmt::format("Recorded memory #{} [{}] {{{}}} in '{}': {}", id, *layer, slot, project, title);
    if (re) out += fmt::format(". It replaces #{}, which stays as history.", re->old_id);
    out += write_anchors(id, *anchors);
    out += after_memory_add(id, project_id);
    return out;
}

}  // namespace

Result<std::string> action_add(const json& args, const session_tools::Caller& caller, const ReaderClass& reader,
                               int64_t project_id, const std::string& project) {
    const std::string category = trimmed(args, "category").value_or("memory");
    const auto title = trimmed(args, "title");
    if (!title) return fail("missing 'title' \u2014 a short handle for the fact");
    const auto body = trimmed(args, "body");
    if (!body) return fail("missing 'body' \u2014 the fact itself");
    const bool layered = memory_layers::enabled();
    if (layered) {
        const auto* raw_layer = brek::json::member(args, "layer");
        const bool strong_layer = raw_layer && raw_layer->is_string() &&
                                  (raw_layer->get<std::string>() == "user" || raw_layer->get<std::string>() == "decision");
        if ((category == "decision" || strong_layer || memory_layers::title_items(*title) > 2) &&
            memory_layers::multi_fact(*title, *body)) {
            const auto parts = memory_layers::split_proposal(*title, *body, category == "decision" ? "decision" : "fact");
            std::string out = fmt::format(
                "Not recorded: this holds {} facts in one row; recall works on one fact per row. Add each as its own "
                "row with a key, e.g.:\n",
                std::max<size_t>(parts.size(), 2));
            for (size_t i = 0; i < parts.size() && i < 8; ++i)
                out += fmt::format("- key:\"{}\" title:\"{}\"\n", parts[i].slot_key, parts[i].title);
            return fail(out);
        }
        if (category == "decision" && !trimmed(args, "key"))
            return fail(fmt::format("Not recorded: a decision needs a slot key, so a later decision on the same topic "
                                    "replaces it. Add key:{} (or your own).",
                                    quoted_guess("decision", *title)));
    }
    if (trimmed(args, "key") || trimmed(args, "layer")) {
        if (!layered)
            return fail("`key` and `layer` need memory layers, which are off in this build (switch BREK_MEMORY_LAYERS). "
                        "Add it without them.");
        return add_keyed(args, caller, reader, project_id, project, category, *title, *body);
    }
    auto anchors = embed_anchors(args);
    if (!anchors) return fail(anchors.error());
    const int64_t id = BREK_TRY(project_memory::store(project_id, category, *title, *body));
    if (layered) memory_layers_label_new();
    std::string notes = write_anchors(id, *anchors);
    notes += after_memory_add(id, project_id);
    return fmt::format("Recorded project memory #{} [{}] in '{}': {}{}", id, category, project, *title, notes);
}

}  // namespace brek::memory_tool::internal
