// The permission list and the default authentication configuration.
#include "access/access.h"
#include "core/builders.h"

namespace kelvora::access {

namespace {

using build::Entry;
using build::Value;

// clang-format off
constexpr Entry kJwtGui[]       = {{"visible", Value::boolean(true)}};
constexpr Entry kLoginFormGui[] = {{"visible", Value::boolean(true)}};
constexpr Entry kApikeyGui[]    = {{"visible", Value::boolean(false)}};

constexpr Entry kJwt[] = {
    {"enabled",            Value::boolean(false)},
    {"priority",           Value::integer(10)},
    {"gui",                Value::dict(kJwtGui)},
    {"identity_providers", Value::none()},
};
constexpr Entry kLoginForm[] = {
    {"enabled",  Value::boolean(true)},
    {"priority", Value::integer(20)},
    {"gui",      Value::dict(kLoginFormGui)},
};
constexpr Entry kApikey[] = {
    {"enabled",     Value::boolean(true)},
    {"priority",    Value::integer(10)},
    {"appid_name",  Value::str("appid")},
    {"apikey_name", Value::str("apikey")},
    {"gui",         Value::dict(kApikeyGui)},
};
constexpr Entry kBasic[] = {
    {"enabled",  Value::boolean(false)},
    {"priority", Value::integer(30)},
};
constexpr Entry kCookie[] = {
    {"enabled",  Value::boolean(true)},
    {"priority", Value::integer(50)},
};
constexpr Entry kAuthenticationPolicies[] = {
    {"jwt",        Value::dict(kJwt)},
    {"login_form", Value::dict(kLoginForm)},
    {"apikey",     Value::dict(kApikey)},
    {"basic",      Value::dict(kBasic)},
    {"cookie",     Value::dict(kCookie)},
};
constexpr Entry kDefaultAuthCfg[] = {
    {"authentication_policies", Value::dict(kAuthenticationPolicies)},
};
// clang-format on

}  // namespace

// Line 18: querydef_permissions = userdef_permissions = dbdef_permissions =
// ['create', 'view'] -- one list under three names, complete before the first.
bool permissions(Namespace& ns) noexcept {
    Ref list = Ref::steal(PyList_New(2));
    if (!list) {
        return false;
    }
    for (Py_ssize_t i = 0; i < 2; ++i) {
        Ref word = ns.name(i == 0 ? "create" : "view");
        if (!word) {
            return false;
        }
        PyList_SET_ITEM(list.get(), i, word.release());
    }
    for (const char* name : {"querydef_permissions", "userdef_permissions", "dbdef_permissions"}) {
        if (!ns.bind(name, Ref::borrow(list.get()))) {
            return false;
        }
    }
    return true;
}

// Lines 234-265: every dict of the tree is a separate new object, built inside out
// and inserted into its parent only when complete; the root is bound last.
bool default_auth_cfg(Namespace& ns) noexcept {
    return ns.bind("DEFAULT_AUTH_CFG", build::value(ns, Value::dict(kDefaultAuthCfg)));
}

}  // namespace kelvora::access
