// The display names of the database types, in the host's order (not alphabetical).
#include "model/model.h"
#include "core/builders.h"

namespace kelvora::model {

namespace {

using build::Entry;
using build::Value;

// clang-format off
constexpr Entry kUserfriendlyDbtypes[] = {
    {"mssql",      Value::str("Microsoft SQL Server")},
    {"oracle",     Value::str("Oracle")},
    {"db2",        Value::str("DB2")},
    {"databricks", Value::str("Databricks")},
    {"snowflake",  Value::str("Snowflake")},
    {"postgresql", Value::str("PostgreSQL")},
    {"mysql",      Value::str("MySQL")},
    {"mariadb",    Value::str("MariaDB")},
    {"sqlite",     Value::str("SQLite")},
    {"sqlcipher",  Value::str("SQLCipher")},
};
// clang-format on

}  // namespace

// Made with room for its ten entries, so that filling it never resizes.
bool userfriendly_dbtypes(Namespace& ns) noexcept {
    Ref table = Ref::steal(compat::presized_dict(static_cast<Py_ssize_t>(std::size(kUserfriendlyDbtypes))));
    if (!table || !build::fill(ns, table.get(), kUserfriendlyDbtypes)) {
        return false;
    }
    return ns.bind("USERFRIENDLY_DBTYPES", std::move(table));
}

}  // namespace kelvora::model
