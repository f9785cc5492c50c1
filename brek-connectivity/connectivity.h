#pragma once

namespace brek::connectivity {

const char* version();

}  // namespace brek::connectivity
