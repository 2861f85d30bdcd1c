// The options of quoril-server, one row each: name, value name, default, help text and setter sit
// together, so that --help, the man page, the config file and the parser cannot drift apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"

namespace quoril::server {

// What the parser does with an option besides setting a value.
enum class OptionAction { Set, Help, Version, Man, Config };

enum OptionTrait : unsigned {
    // byDefault only says what happens without the option; the setter is not given it.
    kDescribedDefault = 1u << 0,
    kHidden = 1u << 1,  // in neither --help nor the man page
};

struct OptionRow {
    // Takes the value (empty for a flag); false: a bad value.
    using Setter = bool (*)(ServerOptions&, const std::string& value);
    // A repeatable option's values from a lower layer (default, config file) are dropped when the
    // next layer gives it.
    using Reset = void (*)(ServerOptions&);

    std::string_view name;       // without "--"
    std::string_view valueName;  // "N", "DIR", ...; empty: a flag
    std::string_view byDefault;  // handed to the setter before any option is read; empty: none
    std::string_view help;       // one sentence, without the default
    Setter set = nullptr;        // nullptr for the actions other than Set
    Reset reset = nullptr;       // nullptr: not repeatable
    unsigned traits = 0;
    OptionAction action = OptionAction::Set;

    bool takesValue() const { return !valueName.empty(); }
    bool repeatable() const { return reset != nullptr; }
    bool defaultApplied() const { return !byDefault.empty() && !(traits & kDescribedDefault); }
};

// In the order of --help.
const std::vector<OptionRow>& optionRows();

// By its long name without "--"; nullptr when there is none.
const OptionRow* findOption(std::string_view name);

}  // namespace quoril::server
