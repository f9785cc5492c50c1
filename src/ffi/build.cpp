#include "brek_build.h"

#include "base/text.h"
#include "build_record/build_record.h"
#include "ffi/conventions.h"

namespace {

// The export's string conversion: null is empty, invalid bytes replaced, trimmed.
std::string cstr(const char* s) {
    return std::string(brek::text::trim_unicode(brek::ffi::arg_text_lossy(s).value_or("")));
}

}  // namespace

extern "C" BREK_EXPORT void brek_record_app_build(const char* version, const char* build, const char* commit,
                                                  const char* machine) {
    brek::ffi::guard([&] { brek::build_record::start({cstr(version), cstr(build), cstr(commit), cstr(machine)}); });
}
