/*
 * Drives run_update_check through a scripted fake client and a recording host, then checks the
 * dialogs, questions, tooltips, restarts and log lines that each trigger produces. Each test fills
 * a Script and builds an UpdateHost from it with host_for. The fake client reads its answers from
 * that same Script, and the host callbacks append what they were shown, so the assertions read the
 * Script after the run returns. A shared atomic flag is the in-flight guard: every check tested
 * here leaves it false, unless another check already held it. Separate tests pin the prompt text
 * and the progress tooltip wording.
 */
#include "updater/update_check.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "support/log_capture.hpp"

namespace velmor::updater {
namespace {

using shell::DialogKind;

// One message() call as recorded; the defaulted equality lets a whole vector of dialogs be
// compared in a single EXPECT_EQ.
struct Dialog {
  DialogKind kind;
  std::string title;
  std::string text;
  bool operator==(const Dialog&) const = default;
};

// What the fake update client answers, and what the host records.
struct Script {
  // When set, make_client fails with this text, so there is neither a client nor a check.
  std::optional<std::string> client_error;
  // Defaults to a successful check that found no update, which is the up-to-date path.
  Result<std::optional<AvailableUpdate>> check = std::optional<AvailableUpdate>();
  // Chunks the download delivers: (length, declared total).
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
  // Left default, install and restart count as success: the accepted-update test restarts once and
  // shows no dialog.
  Status install;
  // The reply to the update question; true accepts it.
  bool answer = true;
  Status restart;

  // Filled by the host callbacks in call order.
  std::vector<Dialog> dialogs;
  std::vector<std::string> questions;
  std::vector<std::string> tooltips;
  int restarts = 0;
  int downloads = 0;
};

// Answers with the Script's values and holds it by reference, so the Script must outlive the
// client.
class FakeClient final : public UpdateClient {
 public:
  explicit FakeClient(Script& script) : script_(script) {}
  Result<std::optional<AvailableUpdate>> check() override { return script_.check; }
  Status download_and_install(const AvailableUpdate&, const ChunkCallback& on_chunk,
                              const FinishCallback& on_finish) override {
    ++script_.downloads;
    // Every scripted chunk is delivered before on_finish, and the scripted status comes back only
    // afterwards, so progress tooltips appear even when installation then fails.
    for (auto [length, total] : script_.chunks) on_chunk(length, total);
    on_finish();
    return script_.install;
  }

 private:
  Script& script_;
};

// Every callback captures the Script by reference, so the returned host is only usable while that
// Script lives.
UpdateHost host_for(Script& script) {
  UpdateHost host;
  host.product_name = "Velmor";
  host.current_version = "0.9.825";
  host.make_client = [&script]() -> Result<std::unique_ptr<UpdateClient>> {
    if (script.client_error) return fail(*script.client_error);
    return std::unique_ptr<UpdateClient>(std::make_unique<FakeClient>(script));
  };
  host.message = [&script](DialogKind kind, const std::string& title, const std::string& text) {
    script.dialogs.push_back({kind, title, text});
  };
  host.ask = [&script](const std::string& title, const std::string& text, const std::string& accept,
                       const std::string& reject) {
    EXPECT_EQ(title, "Update available");
    EXPECT_EQ(accept, "Download & Install");
    EXPECT_EQ(reject, "Not Now");
    script.questions.push_back(text);
    // The promise gets its value before its future is returned, so the check never blocks on the
    // question.
    std::promise<bool> answer;
    answer.set_value(script.answer);
    return answer.get_future();
  };
  host.set_tooltip = [&script](const std::string& text) { script.tooltips.push_back(text); };
  host.restart = [&script]() -> Status {
    ++script.restarts;
    return script.restart;
  };
  return host;
}

AvailableUpdate offered(std::string version, std::optional<std::string> notes = std::nullopt) {
  return {.version = std::move(version), .notes = std::move(notes), .url = "https://example.test/v.AppImage",
          .signature = "sig"};
}

// Each test gets a fresh Script, a guard that starts false, and a capture of the updater target at
// trace level.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void run(UpdateTrigger trigger) { run_update_check(host_for(script), trigger, flag); }

  testing::LogCapture log{"velmor_lib::updater=trace"};
  Script script;
  std::atomic<bool> flag{false};
};

TEST_F(UpdateCheckTest, UpToDateIsADialogWhenManualAndAnInfoLineWhenScheduled) {
  run(UpdateTrigger::Manual);
  EXPECT_EQ(script.dialogs, (std::vector<Dialog>{{DialogKind::Info, "You're up to date",
                                                  "Velmor 0.9.825 is the latest version."}}));
  EXPECT_TRUE(log.contains("INFO velmor_lib::updater: No updates available (current 0.9.825) trigger=Manual"));

  script.dialogs.clear();
  // A scheduled up-to-date result shows nothing and only logs an INFO line with its outcome.
  run(UpdateTrigger::Scheduled);
  EXPECT_TRUE(script.dialogs.empty());
  EXPECT_TRUE(log.contains("INFO velmor_lib::updater: Velmor 0.9.825 is the latest version. trigger=Scheduled "
                           "outcome=UpToDate"))
      << log.all();
  EXPECT_FALSE(flag.load());
}

TEST_F(UpdateCheckTest, FailuresBeforeTheQuestionFollowTheTrigger) {
  struct Case {
    std::optional<std::string> client_error;
    std::optional<std::string> check_error;
    std::string text;
  } cases[] = {
      {"no AppImage", std::nullopt, "Velmor couldn't start the updater.\n\nno AppImage"},
      {std::nullopt, "timed out",
       "Velmor couldn't check for updates. Check your internet connection and try again.\n\ntimed out"},
  };
  for (const auto& c : cases) {
    for (auto trigger : {UpdateTrigger::Manual, UpdateTrigger::Scheduled}) {
      // Script and log are reset on each iteration, so dialogs and log counts come from one run
      // only.
      script = Script{};
      script.client_error = c.client_error;
      if (c.check_error) script.check = fail(*c.check_error);
      log.clear();
      run(trigger);
      const std::string error = c.client_error ? *c.client_error : *c.check_error;
      EXPECT_EQ(log.count("ERROR velmor_lib::updater: Update check failed: " + error + " trigger=" +
                          std::string(name(trigger))),
                1u)
          << log.all();
      if (trigger == UpdateTrigger::Manual) {
        EXPECT_EQ(script.dialogs, (std::vector<Dialog>{{DialogKind::Error, "Update check failed", c.text}}));
      } else {
        EXPECT_TRUE(script.dialogs.empty());
        // Besides the single ERROR line, a scheduled failure writes exactly one WARN line.
        EXPECT_EQ(log.matching(" WARN velmor_lib::updater: ").size(), 1u) << log.all();
        EXPECT_TRUE(log.contains("outcome=CheckFailed"));
      }
      EXPECT_FALSE(flag.load());
    }
  }
}

TEST_F(UpdateCheckTest, ASecondCheckWhileOneRunsIsRefusedWithoutQueueing) {
  // A check that finds the guard set must refuse without asking anything, and must leave the guard
  // set because it belongs to the running check.
  flag = true;  // a check is in flight
  run(UpdateTrigger::Manual);
  EXPECT_EQ(script.dialogs,
            (std::vector<Dialog>{{DialogKind::Info, "Update check in progress",
                                  "Velmor is already checking for updates. If one is available you'll be asked in a "
                                  "moment."}}));
  run(UpdateTrigger::Scheduled);
  EXPECT_EQ(script.dialogs.size(), 1u);  // a scheduled one only logs
  EXPECT_EQ(log.matching("Update check already in flight — ignoring trigger=").size(), 2u);
  EXPECT_TRUE(flag.load());  // still the running check's
  EXPECT_TRUE(script.questions.empty());
}

TEST_F(UpdateCheckTest, AManualCheckDuringAnOpenQuestionIsRefused) {
  script.check = std::optional(offered("0.9.826"));
  std::promise<bool> answer;
  std::promise<void> asked;
  auto host = host_for(script);
  host.ask = [&](const std::string&, const std::string&, const std::string&, const std::string&) {
    asked.set_value();
    return answer.get_future();
  };
  // The scheduled check blocks inside ask on a future that is fulfilled later, and it holds the
  // guard for all that time.
  std::thread scheduled([&] { run_update_check(host, UpdateTrigger::Scheduled, flag); });
  // Waiting here guarantees the scheduled check already holds the guard before the manual check
  // starts.
  asked.get_future().wait();
  Script second;
  // A separate Script keeps the refusal dialog apart from the scheduled check's records.
  run_update_check(host_for(second), UpdateTrigger::Manual, flag);
  EXPECT_EQ(second.dialogs.size(), 1u);
  EXPECT_EQ(second.dialogs.at(0).title, "Update check in progress");
  // Declining lets the scheduled check finish so the thread can be joined; after that the guard
  // must be released.
  answer.set_value(false);
  scheduled.join();
  EXPECT_FALSE(flag.load());
}

TEST_F(UpdateCheckTest, DecliningOrDismissingLeavesTheTooltipAndIsNoError) {
  script.check = std::optional(offered("0.9.826"));
  script.answer = false;
  run(UpdateTrigger::Manual);
  EXPECT_EQ(script.questions.size(), 1u);
  EXPECT_TRUE(script.tooltips.empty());
  EXPECT_EQ(script.downloads, 0);
  EXPECT_TRUE(log.contains("INFO velmor_lib::updater: Update available version=\"0.9.826\" trigger=Manual"));
  EXPECT_TRUE(log.contains("INFO velmor_lib::updater: User declined update 0.9.826\n"));
  EXPECT_FALSE(log.contains("ERROR"));

  // A dialog destroyed without an answer breaks its promise.
  auto host = host_for(script);
  // A promise destroyed without a value makes get() throw broken_promise; the check must log this
  // as a decline, not as an error.
  host.ask = [](const std::string&, const std::string&, const std::string&, const std::string&) {
    std::promise<bool> dropped;
    return dropped.get_future();
  };
  log.clear();
  run_update_check(host, UpdateTrigger::Scheduled, flag);
  EXPECT_TRUE(log.contains("User declined update 0.9.826"));
  EXPECT_FALSE(flag.load());
}

TEST_F(UpdateCheckTest, AcceptedUpdateShowsProgressThenRestarts) {
  script.check = std::optional(offered("0.9.826"));
  // Starts with 0.0 MB before any chunk; then 400/1000 is 40%, 999/1000 stays 99%, 1000/1000 is
  // 100%, and the plain product name comes back at the end.
  script.chunks = {{400, 1000}, {599, 1000}, {1, 1000}};
  run(UpdateTrigger::Scheduled);
  EXPECT_EQ(script.tooltips, (std::vector<std::string>{"Velmor — downloading update… 0.0 MB",
                                                       "Velmor — downloading update… 40%",
                                                       "Velmor — downloading update… 99%",
                                                       "Velmor — downloading update… 100%", "Velmor"}));
  EXPECT_EQ(script.restarts, 1);
  EXPECT_TRUE(script.dialogs.empty());
  const auto lines = log.lines();
  // Returns the index of the first line that contains the text, or lines.size() when there is
  // none, so a missing line fails the comparisons below.
  auto at = [&](std::string_view text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return i;
    }
    return lines.size();
  };
  EXPECT_LT(at("Update downloaded — launching installer"), at("Update installed — relaunching to run the new version"));
  EXPECT_LT(at("Update installed — relaunching"), lines.size());
}

TEST_F(UpdateCheckTest, FailedInstallationIsADialogForBothTriggersAndReleasesTheGuard) {
  for (auto trigger : {UpdateTrigger::Manual, UpdateTrigger::Scheduled}) {
    script = Script{};
    script.check = std::optional(offered("0.9.826"));
    // A chunk with no declared total; the failure must still reset the tooltip.
    script.chunks = {{10, std::nullopt}};
    script.install = fail("Download request failed with status: 404");
    log.clear();
    run(trigger);
    EXPECT_EQ(script.dialogs, (std::vector<Dialog>{{DialogKind::Error, "Update failed",
                                                    "Velmor couldn't install the update.\n\nDownload request failed "
                                                    "with status: 404"}}));
    EXPECT_EQ(script.tooltips.back(), "Velmor");
    EXPECT_EQ(script.restarts, 0);
    EXPECT_TRUE(log.contains("ERROR velmor_lib::updater: Update check failed: Download request failed with status: "
                             "404 trigger=" +
                             std::string(name(trigger))));
    EXPECT_FALSE(flag.load());  // a new check may start at once
  }
}

TEST_F(UpdateCheckTest, ARestartThatCannotHappenIsReportedAsAFailedUpdate) {
  script.check = std::optional(offered("0.9.826"));
  // The install succeeds but the relaunch fails, and that must still end as a failed update.
  script.restart = fail("cannot start /opt/Velmor.AppImage: Permission denied (os error 13)");
  run(UpdateTrigger::Manual);
  ASSERT_EQ(script.dialogs.size(), 1u);
  EXPECT_EQ(script.dialogs[0].title, "Update failed");
  EXPECT_FALSE(flag.load());
}

TEST(UpdatePrompt, NotesAreTrimmedAndCutAtFourHundredScalarValues) {
  const std::string head = "Velmor 0.9.826 is available (you have 0.9.825).\n\n";
  const std::string tail = "Download and install it now? Velmor will close and reopen to finish installing.";
  const std::string four_hundred_e_acute = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "é";  // two bytes each: the cut counts scalar values
    return s;
  }();
  // Trimming covers Unicode white space such as no-break and ideographic space. Exactly 400 é are
  // kept whole, while 401 scalar values left after trimming are cut to 400 plus an ellipsis.
  struct Case {
    std::optional<std::string> notes;
    std::string middle;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {" \n\t\u00a0\u3000", ""},  // Unicode white space only
      {"\u2003 Fixes.\n\n", "Fixes.\n\n"},
      {four_hundred_e_acute, four_hundred_e_acute + "\n\n"},
      {"  " + four_hundred_e_acute + "x  ", four_hundred_e_acute + "…\n\n"},
      {std::string(401, 'a'), std::string(400, 'a') + "…\n\n"},
  };
  for (const auto& c : cases) {
    // Notes that remain non-empty are followed by a blank line before the closing question.
    EXPECT_EQ(format_update_available_prompt("0.9.825", "0.9.826", c.notes), head + c.middle + tail)
        << (c.notes ? *c.notes : "(none)");
  }
}

// Without a usable total the size is shown in megabytes with one decimal: 2'621'440 / 1'048'576 =
// 2.5, and 1'572'864 / 1'048'576 = 1.5.
TEST(UpdateProgress, TooltipTexts) {
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    const char* text;
  } cases[] = {
      {0, std::nullopt, "Velmor — downloading update… 0.0 MB"},
      {2'621'440, std::nullopt, "Velmor — downloading update… 2.5 MB"},
      {999, 1000, "Velmor — downloading update… 99%"},  // never 100 before the last byte
      {1000, 1000, "Velmor — downloading update… 100%"},
      {5000, 1000, "Velmor — downloading update… 100%"},  // capped
      {1'572'864, 0, "Velmor — downloading update… 1.5 MB"},  // a declared length of 0 falls back
  };
  for (const auto& c : cases) EXPECT_EQ(download_progress_text("Velmor", c.received, c.total), c.text);
}

}  // namespace
}  // namespace velmor::updater
