#pragma once
// A small XML scanner for the document formats' own parts: elements, their
// attributes and text, with the five predefined entities and character
// references. A document type declaration with an internal subset (where
// entities would be declared) is refused outright, a bare one passed over, so
// nothing expands and nothing is fetched.

#include "base/error.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brek::document::xml {

struct Handler {
    // Element name with its prefix ("w:p"), the raw attribute text, whether it closed itself.
    std::function<void(std::string_view name, std::string_view attrs, bool empty)> open;
    std::function<void(std::string_view name)> close;
    std::function<void(const std::string& text)> text;
};

Result<void> walk(std::string_view xml, const Handler& handler);

// The decoded value of one attribute (by its full name) in an element's attribute text.
std::optional<std::string> attr(std::string_view attrs, std::string_view name);

std::string decode(std::string_view raw);

}  // namespace brek::document::xml
