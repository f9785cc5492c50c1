#pragma once
// Inbound WhatsApp messages: forwarding them to agents is retired. Each one is
// stored in the chat messages, marked dropped, and the bridge hears "dropped".

#include <optional>
#include <string>
#include <variant>

namespace brek::whatsapp_router {

inline constexpr std::string_view kRetiredReason = "inbound WhatsApp routing is retired (outbound-only)";

struct RouteOutcome {
    struct Forwarded {
        std::string project, pm_session, reason;
    };
    struct Asked {
        std::string question;
    };
    struct Dropped {
        std::string reason;
    };
    std::variant<Forwarded, Asked, Dropped> value;

    // Compact JSON for the voice bridge.
    std::string to_json() const;
};

// Never fails towards the bridge: a storing error loses only the stored copy.
RouteOutcome route(const std::string& chat_id, const std::optional<std::string>& sender, const std::string& text);

}  // namespace brek::whatsapp_router
