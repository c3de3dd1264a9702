// The data-directory rule that the logs, the relay's data and the AppImage's
// scheme entry share.
#include "base/user_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace velmor {
namespace {

namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(UserDataDirectory, XdgThenHomeThenTheAccountsHome) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<fs::path> account_home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/acct", "/xdg"},
      {"relative XDG_DATA_HOME is ignored", {{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}}, "/acct",
       "/home/u/.local/share"},
      {"empty XDG_DATA_HOME is ignored", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/acct",
       "/home/u/.local/share"},
      {"HOME before the account's home", {{"HOME", "/home/u"}}, "/acct", "/home/u/.local/share"},
      {"a relative HOME stays relative", {{"HOME", "u"}}, "/acct", "u/.local/share"},
      {"HOME unset", {}, "/acct", "/acct/.local/share"},
      {"HOME empty", {{"HOME", ""}}, "/acct", "/acct/.local/share"},
      {"the account's home empty", {{"HOME", ""}}, fs::path(), std::nullopt},
      {"no home anywhere", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user_data_directory(env_of(c.env), c.account_home), c.expected) << c.name;
  }
}

// Sets (or unsets) one variable of this process and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), previous_(environment_variable(name)) {
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { previous_ ? ::setenv(name_, previous_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(UserDataDirectory, ReadsThisProcess) {
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  {
    ScopedEnv home("HOME", "/somewhere/home");
    EXPECT_EQ(environment_variable("HOME"), "/somewhere/home");
    EXPECT_EQ(user_data_directory(), fs::path("/somewhere/home/.local/share"));
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(environment_variable("HOME"), std::nullopt);
    const auto account = account_home_directory();
    EXPECT_EQ(user_data_directory(),
              account ? std::optional<fs::path>(*account / ".local/share") : std::optional<fs::path>());
  }
}

}  // namespace
}  // namespace velmor
