// The steps a second launch asks of the running instance, and how they are logged.
#include <gtest/gtest.h>

#include "app/second_launch.hpp"

namespace velmor {
namespace {

// One table row: a label for the trace, the full argument vector including the program name, and
// the expected steps as printed by debug().
struct StepCase {
  std::string name;
  std::vector<std::string> args;
  std::string steps;  // debug form
};

TEST(SecondLaunchSteps, ShowFirstThenLinksInOrderThenOneInstalledVersion) {
  const std::vector<StepCase> cases = {
      {"no arguments at all", {}, "[ShowWindow]"},
      {"only the program", {"velmor-desktop"}, "[ShowWindow]"},
      {"a link and a web address",
       {"velmor-desktop", "velmor://hub/install/abc", "https://example.com/"},
       R"([ShowWindow, ForwardHubLink("velmor://hub/install/abc")])"},
      {"the bare scheme (9 bytes) is a link", {"prog", "velmor://"}, R"([ShowWindow, ForwardHubLink("velmor://")])"},
      {"8 bytes or fewer never are", {"prog", "velmor:/", "velmor:"}, "[ShowWindow]"},
      {"another scheme's look-alike", {"prog", "Velmor://hub/install/a", "xvelmor://a"}, "[ShowWindow]"},
      {"the option twice, before and between links",
       {"prog", "--use-installed-version", "velmor://a", "--use-installed-version", "velmor://b"},
       R"([ShowWindow, ForwardHubLink("velmor://a"), ForwardHubLink("velmor://b"), UseInstalledVersion])"},
      {"the program name is neither a link nor the option",
       {"velmor://hub/install/x", "--use-installed-version-not"},
       "[ShowWindow]"},
      {"a program named like the option", {"--use-installed-version"}, "[ShowWindow]"},
      {"unrelated arguments are ignored", {"prog", "--verbose", "file.txt"}, "[ShowWindow]"},
      {"a link holding a quote is shown escaped",
       {"prog", "velmor://hub/install/a\"b"},
       R"([ShowWindow, ForwardHubLink("velmor://hub/install/a\"b")])"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug(second_launch_steps(c.args)), c.steps);
  }
}

TEST(SecondLaunchSteps, LinksAreCopiedWhole) {
  // The query with + and %21 must arrive unchanged, neither decoded nor split.
  const auto steps = second_launch_steps({"prog", "velmor://hub/install/pkg?name=A+B%21"});
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], SecondLaunchStep(ShowWindow{}));
  EXPECT_EQ(steps[1], SecondLaunchStep(ForwardHubLink{"velmor://hub/install/pkg?name=A+B%21"}));
}

}  // namespace
}  // namespace velmor
