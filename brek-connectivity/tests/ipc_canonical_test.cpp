// The canonical text of every operation, byte for byte. The operation store
// digests this text to recognise a repeated request, so any change to it
// (member order, escapes, number form) would make a retried request look new
// after an upgrade; this table is the guard against that.
#include "ipc/protocol.h"

#include <gtest/gtest.h>

using namespace brek;
namespace op = brek::ipc::op;

namespace {

// Text that exercises every escape rule: quote, backslash, the C escapes, other
// control bytes, DEL, "/" and non-ASCII (kept as they are).
const std::string kOdd = "q\"b\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\xe2\x82\xac";

forwarding::Binding binding() { return forwarding::Binding{"m" + kOdd, forwarding::Direction::reverse, 8080, 65535}; }

std::vector<ipc::Operation> operations() {
    wire::MachineConfig machine;
    machine.id = "m1";
    machine.user = "u" + kOdd;
    machine.endpoints = {wire::Endpoint{"h.example", 22}, wire::Endpoint{"::1", 2222}};
    machine.identity_file = "/k/id";
    machine.machine_uuid = "uuid";
    wire::TmuxProbe probe{std::string("/usr/bin/tmux"), "s" + kOdd};
    wire::TransferSpec transfer{"/l/a", "~/r" + kOdd, wire::TransferDirection::download, true};
    wire::TmuxProvision provision;
    provision.files = {{"/b/tmux", "tmux"}, {"/b/lib" + kOdd, "lib.so"}};
    provision.os = "Linux";
    provision.arch = "x86_64";
    provision.install_root = "~/.brek/tools";
    provision.socket_name = "other";
    local_context::LocalContext context;
    context.cwd_base64 = "L3RtcA==";
    context.environment_base64 = {{"SE9NRQ==", "L2hvbWU="}};
    delivery::Envelope envelope{"w", "n1", "s1", "id" + kOdd, "n2", "s2", "g", "text", {0, 1, 255}, 1700000000000};

    return {
        op::Health{},
        op::Configure{machine},
        op::BindSource{"/p" + kOdd, "/home/u"},
        op::Connect{"m"},
        op::Probe{"m"},
        op::PeerStatus{"m"},
        op::ProbeTmux{"e", "m", "r", probe},
        op::AcquireLease{"e", "l", "m", "r", 30000},
        op::RenewLease{"e", "l", 18446744073709551615ull},
        op::ReleaseLease{"e", "l"},
        op::EnrollSshIdentity{"m", "r", {"ssh-ed25519 AAAA", kOdd}},
        op::ImportSshIdentity{"m", "r", wire::Endpoint{"anchor", 2022}},
        op::Execute{"m", {"printf", kOdd}, "aGk=", std::string("/w"), std::string("r"), true},
        op::ExecuteLocal{"m", {"ls"}, "", context, std::nullopt, false},
        op::Transfer{"m", transfer, "r"},
        op::ProvisionTmux{"m", provision, "r"},
        op::Forward{"m", 1, 65535},
        op::SetForward{binding()},
        op::TryForward{binding()},
        op::RemoveForward{binding()},
        op::Disconnect{"m"},
        op::Cancel{"x" + kOdd},
        op::OperationStatus{"op1:1:x"},
        op::Enqueue{envelope},
        op::Receipt{42},
    };
}

}  // namespace

TEST(IpcCanonical, EveryOperationKeepsItsBytes) {
    // "@" stands for kOdd as written: the JSON escapes, then DEL and the UTF-8 bytes as they are.
    const std::string odd = R"(q\"b\\/\b\f\n\r\t\u0001\u001f)" "\x7f\xc3\xa9\xe2\x82\xac";
    const std::vector<std::string> golden = {
        R"({"type":"health"})",
        R"({"type":"configure","machine":{"id":"m1","local":false,"user":"u@","endpoints":[{"host":"h.example","port":22},{"host":"::1","port":2222}],"identity_file":"/k/id","known_hosts":null,"host_key_alias":null,"machine_uuid":"uuid"}})",
        R"({"type":"bind_source","path":"/p@","home":"/home/u"})",
        R"({"type":"connect","machine_id":"m"})",
        R"({"type":"probe","machine_id":"m"})",
        R"({"type":"peer_status","machine_id":"m"})",
        R"({"type":"probe_tmux","service_epoch":"e","machine_id":"m","expected_revision":"r","spec":{"executable":"/usr/bin/tmux","socket_name":"s@"}})",
        R"({"type":"acquire_lease","service_epoch":"e","lease_id":"l","machine_id":"m","expected_revision":"r","ttl_ms":30000})",
        R"({"type":"renew_lease","service_epoch":"e","lease_id":"l","ttl_ms":18446744073709551615})",
        R"({"type":"release_lease","service_epoch":"e","lease_id":"l"})",
        R"({"type":"enroll_ssh_identity","machine_id":"m","expected_revision":"r","keys":["ssh-ed25519 AAAA","@"]})",
        R"({"type":"import_ssh_identity","machine_id":"m","expected_revision":"r","anchor":{"host":"anchor","port":2022}})",
        R"({"type":"execute","machine_id":"m","argv":["printf","@"],"stdin":"aGk=","cwd":"/w","expected_revision":"r","read_only":true})",
        R"({"type":"execute_local","machine_id":"m","argv":["ls"],"stdin":"","context":{"cwd_base64":"L3RtcA==","environment_base64":[["SE9NRQ==","L2hvbWU="]]},"expected_revision":null})",
        R"({"type":"transfer","machine_id":"m","spec":{"create_parents":true,"direction":"download","local_path":"/l/a","remote_path":"~/r@"},"expected_revision":"r"})",
        R"({"type":"provision_tmux","machine_id":"m","spec":{"arch":"x86_64","files":[{"local_path":"/b/tmux","name":"tmux"},{"local_path":"/b/lib@","name":"lib.so"}],"install_root":"~/.brek/tools","os":"Linux","socket_name":"other"},"expected_revision":"r"})",
        R"({"type":"forward","machine_id":"m","local_port":1,"remote_port":65535})",
        R"({"type":"set_forward","binding":{"direction":"reverse","listen_port":8080,"machine_id":"m@","target_port":65535}})",
        R"({"type":"try_forward","binding":{"direction":"reverse","listen_port":8080,"machine_id":"m@","target_port":65535}})",
        R"({"type":"remove_forward","binding":{"direction":"reverse","listen_port":8080,"machine_id":"m@","target_port":65535}})",
        R"({"type":"disconnect","machine_id":"m"})",
        R"({"type":"cancel","request_id":"x@"})",
        R"({"type":"operation_status","request_id":"op1:1:x"})",
        R"({"type":"enqueue","envelope":{"workspace":"w","source_node":"n1","source_session":"s1","message_id":"id@","target_node":"n2","target_session":"s2","target_generation":"g","kind":"text","payload":[0,1,255],"expires_at_ms":1700000000000}})",
        R"({"type":"receipt","job_id":42})"
    };
    const auto ops = operations();
    ASSERT_EQ(ops.size(), golden.size());
    for (size_t i = 0; i < ops.size(); ++i) {
        std::string expected = golden[i];
        for (size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@', at + odd.size()))
            expected.replace(at, 1, odd);
        auto text = ipc::encode_operation(ops[i]);
        ASSERT_TRUE(text) << ipc::type_name(ops[i]) << ": " << text.error().message;
        EXPECT_EQ(*text, expected) << ipc::type_name(ops[i]);
        // And the text reads back to an operation that writes it again unchanged.
        auto back = ipc::decode_operation(nlohmann::json::parse(*text));
        ASSERT_TRUE(back) << ipc::type_name(ops[i]) << ": " << back.error().message;
        EXPECT_EQ(ipc::encode_operation(*back).value(), expected) << ipc::type_name(ops[i]);
    }
}
