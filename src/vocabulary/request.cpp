// The HTTP, format and URL-parameter vocabulary and the field limits.
#include "core/builders.h"
#include "vocabulary/vocabulary.h"

namespace kelvora::vocabulary {

namespace {

using namespace std::string_view_literals;

constexpr std::array kStdHttpMethods{"GET"sv, "POST"sv, "PUT"sv, "DELETE"sv};

// The order matters: regex_or_extensions turns these into '\.xml$|\.xsd$|...|\.html$', which must
// equal kExtensionAlternation for the precompiled extension patterns to stand in for re.compile.
// Change both together.
constexpr std::array kExtensions{"xml"sv, "xsd"sv, "txt"sv, "csv"sv, "json"sv, "html"sv};

constexpr std::array kMimeTypes{
    "text/xml"sv, "application/xml"sv, "text/xsd"sv, "text/csv"sv, "application/json"sv, "text/plain"sv, "text/html"sv,
};

constexpr std::array kReservedUrlParams{
    "limit"sv,   "offset"sv, "depth"sv,     "sort"sv,      "distinct"sv, "xmlType"sv,    "cardinality"sv,
    "headers"sv, "count"sv,  "wantarray"sv, "separator"sv, "wildcard"sv, "csvNullStr"sv,
};

}  // namespace

// The tuple is a constant of the module, made before the body's first statement
// runs, so a failure to make it is reported at the module's own line.
bool std_http_methods(Namespace& ns) noexcept {
    ns.at_module_line();
    Ref methods = build::text_tuple(kStdHttpMethods);
    ns.at_offset(0);
    // An empty Ref stops here, so the name is not bound and the statement returns false.
    return methods && ns.bind("STD_HTTP_METHODS", std::move(methods));
}

// This must run before regex_or_extensions, which looks EXTENSIONS up by name and iterates over
// whatever it finds. The new list goes to bind unchecked, so the result of a failed build also
// rests on bind.
bool extensions(Namespace& ns) noexcept { return ns.bind("EXTENSIONS", build::text_list(kExtensions)); }
bool mime_types(Namespace& ns) noexcept { return ns.bind("MIME_TYPES", build::text_list(kMimeTypes)); }
bool reserved_url_params(Namespace& ns) noexcept {
    return ns.bind("RESERVED_URL_PARAMS", build::text_list(kReservedUrlParams));
}

// The limits are only bound as integers here; none of these statements measures anything against
// them.
bool id_max_len(Namespace& ns) noexcept { return ns.bind("ID_MAX_LEN", build::integer(128)); }
bool password_max_len(Namespace& ns) noexcept { return ns.bind("PASSWORD_MAX_LEN", build::integer(256)); }
bool apikey_max_len(Namespace& ns) noexcept { return ns.bind("APIKEY_MAX_LEN", build::integer(128)); }
bool desc_max_len(Namespace& ns) noexcept { return ns.bind("DESC_MAX_LEN", build::integer(4096)); }
bool email_max_len(Namespace& ns) noexcept { return ns.bind("EMAIL_MAX_LEN", build::integer(1024)); }
bool max_header_len(Namespace& ns) noexcept { return ns.bind("MAX_HEADER_LEN", build::integer(2000)); }

// The one-character strings come from ns.name, which interns them like the keys used for lookups,
// instead of build::text.
bool default_separator(Namespace& ns) noexcept { return ns.bind("DEFAULT_SEPARATOR", ns.name(",")); }
bool alt_separator(Namespace& ns) noexcept { return ns.bind("ALT_SEPARATOR", ns.name("^")); }
bool default_wildcard(Namespace& ns) noexcept { return ns.bind("DEFAULT_WILDCARD", ns.name("*")); }

}  // namespace kelvora::vocabulary
