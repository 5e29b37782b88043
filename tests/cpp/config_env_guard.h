// Clears every environment variable the configuration code reads, before and after each test.
#pragma once

#include "config/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vz::config::testing {

inline void clear_config_environment() {
  for (const char* v : {"VYR_CONFIG_FILE", "VYR_DEPLOYMENT_ID", "VYR_API_KEY", "VYR_QUORL_HOST", "POSTGRES_HOST",
                        "POSTGRES_PORT", "POSTGRES_USER", "POSTGRES_PASSWORD", "POSTGRES_DATABASE"}) {
    unsetenv(v);
  }
  // Rows of both modes: the internal registry holds the union of the variables.
  setenv("VYR_CONFIG_FILE", "", 1);
  setenv("VYR_DEPLOYMENT_ID", "", 1);
  for (const auto& p : build_config_registry().parameters) {
    if (p.env_var) unsetenv(std::string(*p.env_var).c_str());
  }
  unsetenv("VYR_CONFIG_FILE");
  unsetenv("VYR_DEPLOYMENT_ID");
  for (const auto& p : build_config_registry().parameters) {
    if (p.env_var) unsetenv(std::string(*p.env_var).c_str());
  }
}

class CleanEnvironment : public ::testing::Test {
 protected:
  void SetUp() override { clear_config_environment(); }
  void TearDown() override { clear_config_environment(); }
};

}  // namespace vz::config::testing
