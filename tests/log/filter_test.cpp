// The event filter: directive syntax, prefix matching, the longest match and
// the environment variable with its default.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace velmor::log {
namespace {

// One enabled() query together with the answer it should give.
struct Probe {
  Level level;
  std::string target;
  bool expected;
};

// Checks every probe, without stopping at the first failure. The message names the spec, target
// and level, so the failing row can be found in a table.
void expect_probes(const Filter& filter, const std::vector<Probe>& probes, std::string_view spec) {
  for (const auto& p : probes) {
    EXPECT_EQ(filter.enabled(p.level, p.target), p.expected)
        << "spec \"" << spec << "\", target " << p.target << " at " << level_name(p.level);
  }
}

// Under the default spec, velmor_lib and sidecar targets pass up to DEBUG but not TRACE. Other
// targets such as gio and webkit are off even at ERROR, and so is the empty target. The FromEnv
// fallback tests reuse this table, so the default and each fallback are checked against the same
// answers.
const std::vector<Probe> kDefaultProbes = {
    {Level::Debug, "velmor_lib", true},
    {Level::Debug, "velmor_lib::sidecar", true},
    {Level::Error, "velmor_lib::window", true},
    {Level::Trace, "velmor_lib::sidecar", false},
    {Level::Debug, "sidecar::stderr", true},
    {Level::Trace, "sidecar::stderr", false},
    {Level::Info, "gio", false},
    {Level::Error, "webkit", false},
    {Level::Info, "", false},
};

TEST(Filter, DefaultKeepsOwnTargetsAtDebug) {
  auto filter = Filter::parse(Filter::kDefault);
  ASSERT_TRUE(filter.has_value());
  expect_probes(*filter, kDefaultProbes, Filter::kDefault);
}

struct SpecCase {
  std::string spec;
  std::vector<Probe> probes;
};

TEST(Filter, DirectivesTable) {
  // "velmor" matches the start of the target text, so it covers velmor_lib but not the shorter
  // "velmo". In "velmor=trace,velmor_lib::sidecar=error,warn", the sidecar target takes the longer
  // sidecar=error directive, which turns WARN off there. gio matches neither prefix and falls to
  // the bare warn.
  const std::vector<SpecCase> cases = {
      // A bare level applies to every target.
      {"info", {{Level::Info, "gio", true}, {Level::Debug, "gio", false}, {Level::Info, "velmor_lib", true}}},
      {"TRACE", {{Level::Trace, "anything", true}}},
      // Prefix match on the target text.
      {"velmor=warn", {{Level::Warn, "velmor_lib::x", true}, {Level::Info, "velmor_lib", false},
                       {Level::Error, "other", false}, {Level::Error, "velmo", false}}},
      // "off" silences a target, even at ERROR.
      {"velmor=off", {{Level::Error, "velmor_lib", false}}},
      {"debug,velmor_lib::ipc=off", {{Level::Error, "velmor_lib::ipc", false}, {Level::Debug, "velmor_lib", true}}},
      // The longest matching directive decides, whatever the order.
      {"velmor_lib::sidecar=trace,velmor=info",
       {{Level::Trace, "velmor_lib::sidecar", true}, {Level::Debug, "velmor_lib::window", false},
        {Level::Info, "velmor_lib::window", true}}},
      {"velmor=trace,velmor_lib::sidecar=error,warn",
       {{Level::Warn, "velmor_lib::sidecar", false}, {Level::Error, "velmor_lib::sidecar", true},
        {Level::Trace, "velmor_lib::ipc", true}, {Level::Warn, "gio", true}, {Level::Info, "gio", false}}},
      // For the same target the later directive wins.
      {"velmor=error,velmor=debug", {{Level::Debug, "velmor_lib", true}}},
      // Levels are case-insensitive; spaces around directives are allowed.
      {" velmor = Debug , sidecar=WARN ", {{Level::Debug, "velmor_lib", true}, {Level::Info, "sidecar::stderr", false},
                                          {Level::Warn, "sidecar::stderr", true}}},
      // Empty pieces between commas are ignored.
      {"velmor=info,,", {{Level::Info, "velmor_lib", true}}},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.spec);
    // ASSERT ends the test at the first spec that fails to parse, so later rows are not probed.
    ASSERT_TRUE(filter.has_value()) << "spec \"" << c.spec << "\": " << filter.error().text();
    expect_probes(*filter, c.probes, c.spec);
  }
}

TEST(Filter, InvalidSpecsAreRejectedWhole) {
  // One bad directive rejects the whole spec: "velmor=debug,bogus" fails although its first piece
  // is valid. Empty pieces are skipped only next to a valid directive, since "" and "," alone
  // fail. A numeric level such as 7 is not accepted.
  for (const std::string spec : {"", "  ", ",", "velmor=loud", "velmor=debug,bogus", "=info", "velmor=",
                                 "verbose", "velmor=debug,sidecar=7", "velmor[span]=debug", "a b=info"}) {
    EXPECT_FALSE(Filter::parse(spec).has_value()) << "spec \"" << spec << "\"";
  }
}

// Sets or clears VELMOR_LOG for one test and restores it afterwards.
class ScopedLogEnv {
 public:
  // The old value is read before anything is changed; an empty optional means the variable is
  // cleared instead of set.
  explicit ScopedLogEnv(std::optional<std::string> value) {
    if (const char* old = std::getenv("VELMOR_LOG")) saved_ = old;
    if (value) {
      ::setenv("VELMOR_LOG", value->c_str(), 1);
    } else {
      ::unsetenv("VELMOR_LOG");
    }
  }
  // Puts back the saved value, or clears the variable if it did not exist at construction.
  ~ScopedLogEnv() {
    if (saved_) {
      ::setenv("VELMOR_LOG", saved_->c_str(), 1);
    } else {
      ::unsetenv("VELMOR_LOG");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Unset, empty, invalid-level and partly invalid values all give the default. With
// "gio=info,nonsense", the valid gio piece is not applied on its own, or the gio probe at INFO
// would pass.
TEST(Filter, FromEnvFallsBackToDefault) {
  for (const auto& value :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"velmor=loud"},
        std::optional<std::string>{"gio=info,nonsense"}}) {
    // Each iteration gets its own guard, so the variable is restored before the next value is set.
    ScopedLogEnv env(value);
    expect_probes(Filter::from_env(), kDefaultProbes, value.value_or("<unset>"));
  }
}

TEST(Filter, FromEnvUsesValidVariable) {
  ScopedLogEnv env("gio=info");
  // A valid variable replaces the default completely. velmor_lib then matches no directive and is
  // off even at ERROR.
  const Filter filter = Filter::from_env();
  EXPECT_TRUE(filter.enabled(Level::Info, "gio"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "gio"));
  EXPECT_FALSE(filter.enabled(Level::Error, "velmor_lib"));
}

}  // namespace
}  // namespace velmor::log
