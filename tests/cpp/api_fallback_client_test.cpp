// When the client cannot be built at start (here: a host name that is no valid header value),
// the state gets a client without user agent that still keeps the 20 s time limit.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/state.h"

namespace vz::api {
namespace {

TEST(FallbackClient, KeepsTheTimeLimit) {
  setenv("HOSTNAME", "bad\nhost", 1);
  auto client = api_client();
  unsetenv("HOSTNAME");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->options().timeout_secs, std::optional<uint64_t>(20));
  EXPECT_EQ(client->options().user_agent, std::nullopt);
}

}  // namespace
}  // namespace vz::api
