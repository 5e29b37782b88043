// Built-in PostgreSQL credentials of the internal deployment, used when the environment names none.
#pragma once

#include <string>

namespace vz::config {

std::string builtin_postgres_user();
std::string builtin_postgres_password();

}  // namespace vz::config
