#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

namespace brek::cli {

Result<Parsed> parse(const std::vector<std::string>& args, const Spec& spec) {
    CLI::App app;
    app.set_help_flag();  // no built-in help: an unknown word is refused like any other
    app.allow_extras(true);
    std::map<std::string, std::vector<std::string>> given;
    std::map<std::string, CLI::Option*> options;
    for (const auto& name : spec.values) {
        options[name] = app.add_option(name, given[name])
                            ->expected(0, 1)
                            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                            ->allow_extra_args(false);
    }
    for (const auto& name : spec.flags) options[name] = app.add_flag(name);

    // "--name=value" was never a spelling of these tools; CLI11 would take it, so it is refused first.
    for (const auto& a : args) {
        const size_t eq = a.find('=');
        if (a.starts_with("--") && eq != std::string::npos && options.contains(a.substr(0, eq)))
            return fail(spec.unknown + a);
    }
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 reads from the back
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return fail(e.what());
    }
    if (const auto rest = app.remaining(); !rest.empty()) return fail(spec.unknown + rest.front());

    // The options in the order they first appear, so the leftmost fault is the one told.
    std::vector<std::string> order;
    for (const auto& a : args)
        if (options.contains(a) && std::find(order.begin(), order.end(), a) == order.end()) order.push_back(a);
    Parsed out;
    for (const auto& name : order) {
        const CLI::Option* option = options.at(name);
        if (std::find(spec.flags.begin(), spec.flags.end(), name) != spec.flags.end()) {
            out.flags.insert(name);
            continue;
        }
        const auto& values = given.at(name);
        // A missing value reads back as an empty one.
        if (values.size() < option->count() ||
            std::any_of(values.begin(), values.end(), [](const std::string& v) { return v.empty(); }))
            return fail(name + " requires a value");
        if (values.size() > 1) return fail(spec.duplicate + name);
        out.values[name] = values.front();
    }
    return out;
}

}  // namespace brek::cli
