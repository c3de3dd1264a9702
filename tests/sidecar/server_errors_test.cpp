/*
 * Tests the pure helpers behind server error reporting. The message formatter trims text, falls
 * back to a fixed sentence and cuts long text. The cooldown lets one error dialog through per
 * window of wall-clock milliseconds. The last message names the updates given up when the
 * installed version is chosen. Each test feeds values straight in and compares exact strings or
 * booleans.
 */
#include <gtest/gtest.h>

#include "sidecar/server_errors.hpp"

namespace velmor {
namespace {

TEST(ServerErrorMessage, TrimsFallsBackAndCutsAtFiveHundredScalars) {
  const std::string fallback = "Velmor hit a server error with no further detail. Check the debug log for more.";
  EXPECT_EQ(format_server_error_message(""), fallback);
  // Only whitespace remains here, including a no-break space and an ideographic space, so trimming
  // must go beyond ASCII for the fallback to appear.
  EXPECT_EQ(format_server_error_message(" \t\n\u00a0\u3000"), fallback);
  EXPECT_EQ(format_server_error_message("  port in use \n"), "port in use");

  const std::string five_hundred(500, 'x');
  EXPECT_EQ(format_server_error_message(five_hundred), five_hundred);
  // 500 'x' pass untouched; 501 keep the first 500 and gain an ellipsis.
  EXPECT_EQ(format_server_error_message(five_hundred + "y"), five_hundred + "\u2026");

  std::string two_byte;
  for (int i = 0; i < 500; ++i) two_byte += "\u00e9";
  EXPECT_EQ(format_server_error_message(two_byte), two_byte);
  // Each é is two bytes, so 500 of them are 1000 bytes yet still fit: the cut counts scalars, not
  // bytes.
  EXPECT_EQ(format_server_error_message(two_byte + "\u00e9"), two_byte + "\u2026");
  EXPECT_EQ(server_error_title(), "Velmor Server Error");
}

TEST(ErrorDialogCooldown, OneDialogPerThirtySecondsOnTheWallClock) {
  ErrorDialogCooldown cooldown;
  EXPECT_TRUE(cooldown.try_claim(1'000'000));
  EXPECT_FALSE(cooldown.try_claim(1'010'000));
  EXPECT_FALSE(cooldown.try_claim(1'029'999));
  EXPECT_TRUE(cooldown.try_claim(1'030'000));  // exactly 30,000 ms later
  // The clock set back behind the last dialog suppresses until it passes that
  // moment plus the window again.
  EXPECT_FALSE(cooldown.try_claim(500'000));
  // The refused claim at 500,000 did not move the window, which still runs from the granted claim
  // at 1,030,000: 1,059,999 is one short, and 1,060,000 is the first allowed.
  EXPECT_FALSE(cooldown.try_claim(1'059'999));
  EXPECT_TRUE(cooldown.try_claim(1'060'000));
}

TEST(InstalledVersionMessage, NamesWhatWasAbandoned) {
  using sidecar_overlay::InstalledVersionChoice;
  struct Case {
    InstalledVersionChoice choice;
    std::string text;
  };
  const std::string now = "Velmor is now using the installed version. It will not use ";
  const std::string tail = " again; a newer update still installs as usual.";
  for (const auto& [choice, text] : std::vector<Case>{
           {{"A", "B", {}}, now + "update A or interface update B" + tail},
           {{"A", std::nullopt, {}}, now + "update A" + tail},
           {{std::nullopt, "1.2 (abc)", {}}, now + "interface update 1.2 (abc)" + tail},
           {{}, "Velmor is already using the installed version."},
       }) {
    EXPECT_EQ(format_installed_version_message(choice), text);
  }
  // The third member holds a write error, so the message must not claim the switch happened and
  // must quote the error.
  InstalledVersionChoice failed{"A", std::nullopt, {"state.json could not be written"}};
  const std::string message = format_installed_version_message(failed);
  EXPECT_EQ(message.find("is now using"), std::string::npos);
  EXPECT_NE(message.find("could not"), std::string::npos);
  EXPECT_NE(message.find("state.json could not be written"), std::string::npos);
}

}  // namespace
}  // namespace velmor
