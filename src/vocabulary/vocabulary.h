// Request vocabulary: HTTP methods, output formats, MIME types, reserved URL
// parameters, field limits, separators and wildcard, and the patterns built on them.
#pragma once

#include "core/namespace.h"

namespace kelvora::vocabulary {

bool std_http_methods(Namespace&) noexcept;
bool extensions(Namespace&) noexcept;
bool mime_types(Namespace&) noexcept;
bool reserved_url_params(Namespace&) noexcept;

bool regex_or_extensions(Namespace&) noexcept;
bool regex_extension_case_insensitive(Namespace&) noexcept;
bool regex_extension(Namespace&) noexcept;
bool regex_version(Namespace&) noexcept;
bool regex_name_forbidden_chars(Namespace&) noexcept;
bool good_name_human_readable(Namespace&) noexcept;
bool regex_good_name_str(Namespace&) noexcept;
bool regex_good_name(Namespace&) noexcept;
bool regex_all_params(Namespace&) noexcept;
bool regex_excluded_params(Namespace&) noexcept;

bool id_max_len(Namespace&) noexcept;
bool password_max_len(Namespace&) noexcept;
bool apikey_max_len(Namespace&) noexcept;
bool desc_max_len(Namespace&) noexcept;
bool email_max_len(Namespace&) noexcept;
bool max_header_len(Namespace&) noexcept;
bool default_separator(Namespace&) noexcept;
bool alt_separator(Namespace&) noexcept;
bool default_wildcard(Namespace&) noexcept;

}  // namespace kelvora::vocabulary
