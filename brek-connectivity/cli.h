#pragma once
// Command-line options of brekd and its channel client, read by CLI11: named
// options that take one value each and flags, with the refusals both tools have
// always given (the words before the option's name differ between them).

#include "base/error.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace brek::cli {

struct Spec {
    std::vector<std::string> values;  // options that take one value, "--name"
    std::vector<std::string> flags;   // options that take none
    std::string unknown = "unexpected option: ";
    std::string duplicate = "duplicate option: ";
};

struct Parsed {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;

    const std::string* value(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
};

// Refuses, in this order, an argument no option names, an option without a
// value (an empty one counts as none), and a value option given twice.
Result<Parsed> parse(const std::vector<std::string>& args, const Spec& spec);

}  // namespace brek::cli
