// Links the program was started with wait for the program's listener.
#include <gtest/gtest.h>

#include "shell/deep_link.hpp"

namespace velmor::shell {
namespace {

using Urls = std::vector<std::string>;

// Links opened before any listener are kept and handed to the first listener in one batch, in
// order. An empty open adds nothing.
TEST(DeepLinks, LaunchLinksWaitForTheFirstListenerThenLinksFlowToAll) {
  DeepLinks links;
  links.open({"velmor://hub/install/a"});
  links.open({"velmor://hub/install/b", "velmor://hub/install/c"});
  links.open({});

  std::vector<Urls> first;
  links.listen([&](const Urls& urls) { first.push_back(urls); });
  // All three kept links arrive as a single batch, not as three calls.
  EXPECT_EQ(first, (std::vector<Urls>{{"velmor://hub/install/a", "velmor://hub/install/b", "velmor://hub/install/c"}}));

  std::vector<Urls> second;
  links.listen([&](const Urls& urls) { second.push_back(urls); });
  // A second listener is not given links that were already handed over.
  EXPECT_TRUE(second.empty());  // kept links are handed over once

  // Once listeners exist, every later open goes to each of them as its own batch.
  links.open({"velmor://later"});
  EXPECT_EQ(first.back(), Urls{"velmor://later"});
  EXPECT_EQ(second, std::vector<Urls>{Urls{"velmor://later"}});
}

TEST(DeepLinks, OnlyArgumentsOfTheSchemesAfterTheProgramName) {
  EXPECT_EQ(deep_link_urls({"velmor://prog", "--use-installed-version", "velmor://hub/install/a", "https://x/",
                            "velmor:", "velmorx://a", "velmor:opaque"},
                           {"velmor"}),
            (Urls{"velmor://hub/install/a", "velmor:opaque"}));
  EXPECT_EQ(deep_link_urls({}, {"velmor"}), Urls{});
  EXPECT_EQ(deep_link_urls({"prog", "velmor://a"}, {}), Urls{});
}

}  // namespace
}  // namespace velmor::shell
