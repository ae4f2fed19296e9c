// The texts of the name and pattern rules, character for character: every
// backslash is one character, and the seven compiled patterns in binding order.
// Shared by the compiling statements and the precompiled code; the build's
// generator (compile_patterns.py) reads the texts and the table of the seven from
// this file, so they are written here once.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace kelvora::vocabulary::texts {

using namespace std::string_view_literals;

constexpr auto kExtensionTemplate = R"re(\.{}$)re"sv;
// What line 157 makes of EXTENSIONS as the module defines it.
constexpr auto kExtensionAlternation = R"re(\.xml$|\.xsd$|\.txt$|\.csv$|\.json$|\.html$)re"sv;
constexpr auto kVersion = R"re(^([>=<][>=<]?)\s*(\d\d?.\d\d?.\d\d?$))re"sv;
constexpr auto kNameForbiddenChars = R"re([^a-zA-Z0-9_-])re"sv;
constexpr auto kGoodNameHumanReadable = R"re([-_@~])re"sv;
constexpr auto kGoodName = R"re(^(?![xX][mM][lL])[a-zA-Z_][a-zA-Z0-9@_~-]*$)re"sv;
constexpr auto kAllParams = R"re(:([\w\$]+)(?![:\w\$]))re"sv;
constexpr auto kExcludedParams = R"re([:\w\$\x5c]:([\w\$]+)(?![:\w\$]))re"sv;

static_assert(kExtensionTemplate.size() == 5);
static_assert(kExtensionAlternation.size() == 43);
static_assert(kVersion.size() == 37);
static_assert(kNameForbiddenChars.size() == 14);
static_assert(kGoodNameHumanReadable.size() == 6);
static_assert(kGoodName.size() == 43);
static_assert(kAllParams.size() == 21);
static_assert(kExcludedParams.size() == 32);

// The seven compiled patterns, in binding order.
enum class Id {
    ExtensionCaseInsensitive,
    Extension,
    Version,
    NameForbiddenChars,
    GoodName,
    AllParams,
    ExcludedParams,
};

// What each compiling statement passes to `re.compile`: the text, and the name of
// the flag it reads from `re` (empty: none). compile_patterns.py reads the rows
// below, one per line, in this form.
struct Compiled {
    Id id;
    std::string_view name;  // the attribute bound
    std::string_view text;
    std::string_view flag;
};

constexpr Compiled kCompiled[] = {
    {Id::ExtensionCaseInsensitive, "regex_extension_case_insensitive", kExtensionAlternation, "IGNORECASE"},
    {Id::Extension, "regex_extension", kExtensionAlternation, ""},
    {Id::Version, "regex_version", kVersion, ""},
    {Id::NameForbiddenChars, "regex_name_forbidden_chars", kNameForbiddenChars, ""},
    {Id::GoodName, "regex_good_name", kGoodName, ""},
    {Id::AllParams, "regex_all_params", kAllParams, "UNICODE"},
    {Id::ExcludedParams, "regex_excluded_params", kExcludedParams, "UNICODE"},
};

constexpr bool in_binding_order() {
    for (std::size_t i = 0; i < std::size(kCompiled); ++i) {
        if (static_cast<std::size_t>(kCompiled[i].id) != i) {
            return false;
        }
    }
    return std::size(kCompiled) == static_cast<std::size_t>(Id::ExcludedParams) + 1;
}
static_assert(in_binding_order());

}  // namespace kelvora::vocabulary::texts
