/*
 * Tests the GStreamer feature-rank override chosen at startup and the log-directory line printed
 * in debug mode.
 */
#include <gtest/gtest.h>

#include "app/run.hpp"

namespace velmor {
namespace {

TEST(GstRank, KeepsAnyValidValueAndReplacesMissingOrInvalid) {
  const std::string pipewire = "pipewiredeviceprovider:NONE,pipewiresrc:NONE,pipewiresink:NONE";
  // Unset or non-UTF-8 input yields the default that disables the PipeWire elements; any readable
  // value, even an empty one, returns nullopt and is left in place.
  EXPECT_EQ(gst_rank_override(nullptr), pipewire);
  EXPECT_EQ(gst_rank_override(""), std::nullopt);
  EXPECT_EQ(gst_rank_override("vaapidecodebin:MAX"), std::nullopt);
  EXPECT_EQ(gst_rank_override("bad\xff"), pipewire);
}

TEST(DebugStarted, QuotesTheDirectoryInDebugForm) {
  EXPECT_EQ(debug_started_text("/home/a/.local/share/velmor"), "Log dir: \"/home/a/.local/share/velmor\"\n");
  EXPECT_EQ(debug_started_text("/tmp/we\"ird\\dir"), "Log dir: \"/tmp/we\\\"ird\\\\dir\"\n");
}

}  // namespace
}  // namespace velmor
