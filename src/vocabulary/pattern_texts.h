// The texts of the name and pattern rules, character for character: every
// backslash is one character. Shared by the compiling statements and the
// precompiled code that the build made from the same texts.
#pragma once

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

}  // namespace kelvora::vocabulary::texts
