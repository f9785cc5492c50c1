#include "embed/answers.h"

#include "embed/embed.h"

#include <nlohmann/json.hpp>

namespace brek::embed {

std::optional<std::vector<std::string>> parse_text_list(std::string_view json_text) {
    const auto j = nlohmann::json::parse(json_text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(j.size());
    for (const auto& item : j) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::string> rank_answer(const std::string& query, const std::vector<std::string>& texts) {
    const Ranked r = BREK_TRY(rank(query, texts));
    nlohmann::ordered_json out;
    out["scores"] = r.scores;
    out["vec_ids"] = r.vec_ids;
    out["query_vec_id"] = r.query_vec_id;
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::optional<std::string>> texts_answer(const std::vector<std::string>& texts) {
    if (!is_ready()) return std::optional<std::string>{};
    const auto vectors = BREK_TRY(embed_batch_at(texts, true));
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : vectors) out.push_back(v);
    return std::optional<std::string>(out.dump());
}

}  // namespace brek::embed
