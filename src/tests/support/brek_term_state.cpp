// Every core test runs under a home of its own ("tests/home_fixture.h"); the
// terminal layer keeps the logger's files under the last test's TMPDIR and
// the voice log's last "final" instant.

#include "base/log.h"
#include "tests/home_fixture.h"
#include "voice_log/voice_log.h"

namespace {

const brek::testing::ResetBetweenTests s_reset(&brek::log::detail::reset_for_tests);
const brek::testing::ResetBetweenTests s_voice_log(&brek::voice_log::detail::reset);

}  // namespace
