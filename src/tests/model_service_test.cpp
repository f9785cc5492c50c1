#include "model_service/model_service.h"

#include "support/model_service_standin.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace brek {
namespace {

using testing::ModelServiceStandIn;
using testing::TempHome;

TEST(ModelService, ModeReadsTheSwitchTrimmedAndFolded) {
    const std::pair<const char*, model_service::ServiceMode> cases[] = {
        {" OFF ", model_service::ServiceMode::Off}, {"0", model_service::ServiceMode::Off},
        {"false", model_service::ServiceMode::Off}, {"Only", model_service::ServiceMode::Only},
        {"no", model_service::ServiceMode::Auto},   {"", model_service::ServiceMode::Auto},
    };
    for (auto [value, want] : cases) {
        ::setenv("BREK_MODEL_SERVICE", value, 1);
        EXPECT_EQ(model_service::mode(), want) << value;
    }
    ::unsetenv("BREK_MODEL_SERVICE");
    EXPECT_EQ(model_service::mode(), model_service::ServiceMode::Auto);
}

TEST(ModelService, WithoutAHomeTheSocketLivesUnderTmp) {
    TempHome home;
    ::unsetenv("HOME");
    EXPECT_EQ(model_service::socket_path(), "/tmp/.brek/model-service/models.sock");
}

TEST(ModelService, VectorPayloadOfTheWrongSizeNamesBothSizes) {
    const std::string bytes(3 * 768 * 4, '\0');
    auto r = model_service::b64_to_vectors(digest::base64_encode(bytes), 2, 768);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "model service protocol: vectors: 9216 bytes, want 2\u00d7768\u00d74");
    EXPECT_FALSE(model_service::b64_to_vectors("AAA", 1, 1));  // not canonical Base64
}

TEST(ModelService, NobodyListeningIsDown) {
    TempHome home;
    auto s = model_service::status();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is_down());
    EXPECT_TRUE(s.error().display().starts_with("model service down: "));
}

TEST(ModelService, StatusAndRefusalsFromTheStandIn) {
    TempHome home;
    ModelServiceStandIn service;
    service.set_status("2.1", true, 2, 7);
    auto s = model_service::status();
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->version, "2.1");
    EXPECT_TRUE(s->text_ready);
    EXPECT_EQ(s->stt_open, 2u);
    EXPECT_EQ(s->utterances, 7u);

    service.set_embed_reply(R"({"ok":false})");
    auto e = model_service::embed({{1, 2}}, {{1, 1}}, 768, false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "model service: unknown: ");
    service.set_embed_reply(R"({"ok":true})");
    e = model_service::embed({{1, 2}}, {{1, 1}}, 768, true);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "model service protocol: no vectors_b64");
    service.set_embed_reply(R"({"ok":true,"vectors_b64":"!!"})");
    EXPECT_FALSE(model_service::embed({{1, 2}}, {{1, 1}}, 768, true));
}

TEST(ModelService, EmbedSendsAtMost64RowsPerRequestAndKeepsOrder) {
    TempHome home;
    ModelServiceStandIn service;
    std::vector<std::vector<int32_t>> ids, masks;
    for (int i = 0; i < 65; ++i) {
        ids.push_back({i, i + 1, 0, 0});
        masks.push_back({1, 1, 0, 0});
    }
    auto v = model_service::embed(ids, masks, 768, true);
    ASSERT_TRUE(v) << v.error().display();
    ASSERT_EQ(v->size(), 65u);
    EXPECT_EQ((*v)[64], ModelServiceStandIn::raw_for(ids[64]));
    const auto reqs = service.requests("embed");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["n"], 64);
    EXPECT_EQ(reqs[1]["n"], 1);
    EXPECT_EQ(reqs[1]["seq"], 4);
    EXPECT_EQ(reqs[0]["priority"], "bulk");
    EXPECT_TRUE(model_service::embed({}, {}, 768, false)->empty());
    EXPECT_EQ(service.requests("embed").size(), 2u);
}

TEST(ModelService, RepliesThatAreNotAnswersBecomeErrors) {
    TempHome home;
    ModelServiceStandIn service;
    const std::string twelve_bytes = digest::base64_encode(std::string(12, '\0'));
    const std::pair<std::string, std::string> cases[] = {
        {"", "model service protocol: empty reply"},
        {"not json", "model service protocol: reply is not JSON"},
        {R"({"ok":false})", "model service: unknown: "},
        {R"({"ok":"true","error":"busy"})", "model service: busy: "},
        {R"({"ok":false,"error":7,"detail":"x"})", "model service: unknown: x"},
        {R"({"ok":true,"vectors_b64":")" + twelve_bytes + R"("})",
         "model service protocol: vectors: 12 bytes, want 1\u00d7768\u00d74"},
        {R"({"ok":true,"vectors_b64":"AAB="})", "model service protocol: vectors: invalid Base64"},
        {R"({"ok":true,"vectors_b64":3})", "model service protocol: no vectors_b64"},
    };
    for (const auto& [line, want] : cases) {
        service.set_embed_reply(line);
        auto e = model_service::embed({{1, 2}}, {{1, 1}}, 768, false);
        ASSERT_FALSE(e) << line;
        EXPECT_EQ(e.error().display(), want) << line;
    }
    service.set_status_reply(R"({"ok":true})");
    auto s = model_service::status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->version, "");
    EXPECT_FALSE(s->text_ready);
    EXPECT_EQ(s->stt_open + s->utterances, 0u);
}

TEST(ModelService, ClassifySendsArraysAndKeepsOnlyNumericLogits) {
    TempHome home;
    ModelServiceStandIn service;
    service.set_classify_reply(R"({"ok":true,"logits":[1.5,"x",-2,null]})");
    auto l = model_service::classify({5, 6, 7}, {0, 2});
    ASSERT_TRUE(l) << l.error().display();
    EXPECT_EQ(*l, (std::vector<float>{1.5f, -2.0f}));
    const auto req = service.requests("classify").at(0);
    EXPECT_EQ(req["ids"], nlohmann::json::array({5, 6, 7}));
    EXPECT_EQ(req["markers"], nlohmann::json::array({0, 2}));
    service.set_classify_reply(R"({"ok":true,"logits":{}})");
    EXPECT_EQ(model_service::classify({1}, {0}).error().display(), "model service protocol: no logits");
}

TEST(ModelService, AStallingServiceTimesOutAsAReadError) {
    TempHome home;
    ModelServiceStandIn service;
    service.set_stall(true);
    auto r = model_service::request(nlohmann::json{{"op", "status"}}, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "model service protocol: read: timed out");
}

TEST(ModelService, AServiceGoneMidCallGivesOneErrorAndNoVectors) {
    TempHome home;
    ModelServiceStandIn service;
    service.drop_after_embeds(1);
    std::vector<std::vector<int32_t>> ids(130, {1, 2, 3}), masks(130, {1, 1, 1});
    auto v = model_service::embed(ids, masks, 768, true);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, model_service::Error::Kind::Protocol);
    EXPECT_EQ(service.requests("embed").size(), 2u);  // the third batch is never sent
}

TEST(ModelService, AReplyPastTheCapIsRefused) {
    TempHome home;
    ModelServiceStandIn service;
    service.set_embed_reply(std::string((64u << 20) + 1, 'a'));
    auto e = model_service::embed({{1}}, {{1}}, 768, false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "model service protocol: read: reply longer than 64 MiB");
}

TEST(ModelService, ASocketThatIsNotThisUsersIsNotUsed) {
    TempHome home;
    ModelServiceStandIn service;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(service.socket_path().c_str(), 65534, 65534), 0);
        auto s = model_service::status();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().display(), "model service down: socket is not this user's");
    }
    service.stop();
    std::ofstream(model_service::socket_path()) << "";
    EXPECT_EQ(model_service::status().error().display(), "model service down: socket is not this user's");
    EXPECT_TRUE(service.requests("status").empty());
}

TEST(ModelService, InstallLogKeepsTheStateFolderPrivate) {
    TempHome home;
    model_service::install_log("model service: running");
    struct stat st {};
    ASSERT_EQ(::stat(model_service::state_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((model_service::state_dir() / "logs" / "install.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ModelService, SocketInAFolderOthersCanEnterIsNotUsed) {
    TempHome home;
    ModelServiceStandIn service;
    ::chmod(model_service::state_dir().c_str(), 0755);
    auto s = model_service::status();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is_down());
    EXPECT_TRUE(service.requests("status").empty());
}

}  // namespace
}  // namespace brek
