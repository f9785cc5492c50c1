#pragma once
// Two rules of the relay that fetches transcript pages from other machines: a
// per-peer back-off after a failed request (long for a peer whose build has no
// transcript-page tool yet, short otherwise), and the choice of one session
// among several open sessions of one tmux name on the answering machine.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brek::remote_transcript {

inline constexpr double kOldBuildDelay = 600;
inline constexpr double kFailureDelay = 30;

class Backoff {
public:
    bool allowed(const std::string& peer, double now) const;
    // Stores the wait and returns it in seconds.
    double failed(const std::string& peer, std::string_view error, double now);
    void answered(const std::string& peer);
    static bool is_old_build(std::string_view error);

private:
    std::map<std::string, double> m_not_before;
};

struct Candidate {
    int64_t row_id = 0;
    std::optional<int64_t> created_stamp;
};

std::optional<int64_t> pick(const std::vector<Candidate>& candidates, std::optional<int64_t> wanted_stamp);

}  // namespace brek::remote_transcript
