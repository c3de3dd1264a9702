/*
 * Tests for the tray's home hub actions, run against a World whose HomeHubServices callbacks read
 * and write plain fields and append one tag to an events list for each effect. Each test sets the
 * World's fields and calls toggle_home_hub, toggle_launch_at_login or prevent_sleep_clicked with
 * world.services(). When work was handed to spawn, the test drains it with run_spawned before
 * comparing the event order, the stored settings and the inhibitor flag. The hooks
 * while_dialog_open and before_inhibit change the stored settings at one exact moment, so tests
 * can check how late writes and early switch-offs are handled. LogCapture checks the exact warning
 * and error lines.
 */
#include "tray/home_hub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace velmor::tray {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velmor::testing::LogCapture;

// In-memory stand-ins that record every effect in order.
struct World {
  // The record that load_settings hands out and save_settings overwrites whole; tests read it
  // directly to see what was last saved.
  HomeHubSettings stored;
  // State of the login-start facility: the query reports it, and enable or disable flips it only
  // when no change error is set.
  bool login_entry = false;
  // When set, the login-start query fails with this text and never looks at login_entry.
  std::optional<std::string> login_query_error;
  // When set, both enable and disable still record their event, then fail with this text and leave
  // login_entry as it was.
  std::optional<std::string> login_change_error;
  bool inhibitor = false;
  // When set, enable_sleep_prevention records "inhibit" and then fails, so inhibitor stays false.
  std::optional<std::string> inhibit_error;
  // A value is put into the future before ask returns it, so an action reading the answer never
  // waits.
  std::optional<bool> answer;  // nothing: the dialog goes away unanswered
  // Tags such as "ask:title:accept/reject" and "error:title:text" carry the texts, so one vector
  // comparison checks both the order and the wording.
  std::vector<std::string> events;
  // Work handed to spawn waits here until run_spawned, so a test can first check what the click
  // did on its own thread.
  std::deque<std::function<void()>> spawned;
  // Runs between the click and the answer, as the user might.
  std::function<void()> while_dialog_open;
  // Runs once, at the start of the next sleep-prevention take, before that take succeeds or fails.
  std::function<void()> before_inhibit;

  // Each call builds fresh callbacks that capture this, so the World must outlive every services
  // object; all objects from one World share the same fields.
  std::shared_ptr<HomeHubServices> services() {
    auto s = std::make_shared<HomeHubServices>();
    // Returns a copy made at call time, so a hook's later write is seen only by the next load.
    s->load_settings = [this] { return stored; };
    s->save_settings = [this](const HomeHubSettings& settings) {
      stored = settings;
      events.push_back("save");
    };
    s->login_start_enabled = [this]() -> Result<bool> {
      // The error is checked first, so a failing query reports an error even when an entry exists.
      if (login_query_error) return fail(*login_query_error);
      return login_entry;
    };
    s->enable_login_start = [this]() -> Status {
      // The event is recorded before the error check, so a failed change still shows up in the
      // sequence.
      events.push_back("login-enable");
      if (login_change_error) return fail(*login_change_error);
      login_entry = true;
      return {};
    };
    s->disable_login_start = [this]() -> Status {
      events.push_back("login-disable");
      if (login_change_error) return fail(*login_change_error);
      login_entry = false;
      return {};
    };
    s->enable_sleep_prevention = [this]() -> Status {
      // std::exchange leaves nullptr behind before the taken hook is called, so the hook runs at
      // most once even if it triggers another take.
      if (before_inhibit) std::exchange(before_inhibit, nullptr)();
      events.push_back("inhibit");
      if (inhibit_error) return fail(*inhibit_error);
      inhibitor = true;
      return {};
    };
    // Release cannot fail and records its event even when nothing was held.
    s->disable_sleep_prevention = [this] {
      events.push_back("release");
      inhibitor = false;
    };
    s->is_sleep_prevention_active = [this] { return inhibitor; };
    // Only the title goes into the tag; the body is kept in last_text for a separate comparison.
    s->info_dialog = [this](const std::string& title, const std::string& text) {
      events.push_back("info:" + title);
      last_text = text;
    };
    s->error_dialog = [this](const std::string& title, const std::string& text) {
      events.push_back("error:" + title + ":" + text);
    };
    s->ask = [this](const std::string& title, const std::string& text, const std::string& accept,
                    const std::string& reject) {
      events.push_back("ask:" + title + ":" + accept + "/" + reject);
      last_text = text;
      // The hook runs after the question is shown and before any answer exists, like a user
      // changing something while the dialog is open.
      if (while_dialog_open) while_dialog_open();
      std::promise<bool> promise;
      auto future = promise.get_future();
      // With no answer the promise is destroyed on return, so reading the future gives
      // std::future_error; the "lost answer" case expects the action to treat this as a refusal.
      if (answer) promise.set_value(*answer);
      return future;  // an unanswered promise breaks here
    };
    s->rebuild_menu = [this] { events.push_back("rebuild"); };
    // Queues the work instead of running it and reports the spawn as accepted; the name argument
    // is ignored.
    s->spawn = [this](std::function<void()> work, const char*) {
      events.push_back("spawn");
      spawned.push_back(std::move(work));
      return true;
    };
    return s;
  }

  // Drains the queue from the front. Each task is moved out and popped before it runs, so a task
  // that spawns more work only appends, and that work runs in the same loop.
  void run_spawned() {
    while (!spawned.empty()) {
      auto work = std::move(spawned.front());
      spawned.pop_front();
      work();
    }
  }

  // Both info and ask write this, so it holds the body of whichever dialog ran last.
  std::string last_text;
};

// Covers all four combinations of the stored options, with home hub mode off before the click.
TEST(HomeHubToggleTest, SwitchingOnSavesFirstThenAppliesTheStoredOptionsInATask) {
  struct Case {
    bool launch, prevent;
    std::vector<std::string> after_spawn;
  };
  // Tasks appear only for the options that are set, always in the order login, inhibit, dialog,
  // rebuild. For example, {true, false} expects login-enable, the info dialog, then rebuild.
  const Case cases[] = {
      {false, false, {"info:Home Hub Mode Enabled", "rebuild"}},
      {true, false, {"login-enable", "info:Home Hub Mode Enabled", "rebuild"}},
      {false, true, {"inhibit", "info:Home Hub Mode Enabled", "rebuild"}},
      {true, true, {"login-enable", "inhibit", "info:Home Hub Mode Enabled", "rebuild"}},
  };
  for (const auto& c : cases) {
    // The two bools print as 1 or 0, so the trace reads "10" for launch on and prevent off.
    SCOPED_TRACE(::testing::Message() << c.launch << c.prevent);
    World world;
    // homeHubEnabled takes its default in this designated initializer, so the click switches the
    // mode on.
    world.stored = {.launchAtLogin = c.launch, .preventSleep = c.prevent};
    toggle_home_hub(world.services());
    // The click only saves and hands over.
    EXPECT_THAT(world.events, ElementsAre("save", "spawn"));
    // The mode is saved before the task runs, so it stays on even if the task never runs.
    EXPECT_TRUE(world.stored.homeHubEnabled);
    // Cleared so that after_spawn compares only the effects of the task.
    world.events.clear();
    world.run_spawned();
    EXPECT_EQ(world.events, c.after_spawn);
    EXPECT_EQ(world.inhibitor, c.prevent);
    EXPECT_EQ(world.last_text,
              "Velmor will now run as a home hub server.\n\nEnable \"Launch at Login\" to start automatically.\n"
              "Enable \"Prevent System Sleep\" to keep the server always available.\n\nFor Wake-on-LAN support, "
              "enable wake-for-network-access in your system's power settings.");
  }
}

// Both option changes fail; each failure is logged, and the task still goes on to the dialog and
// the rebuild.
TEST(HomeHubToggleTest, FailuresWhileSwitchingOnAreLoggedAndTheDialogStillShows) {
  LogCapture log;
  World world;
  world.stored = {.launchAtLogin = true, .preventSleep = true};
  world.login_change_error = "disk full";
  world.inhibit_error = "Failed to connect to system D-Bus: no bus";
  toggle_home_hub(world.services());
  world.run_spawned();
  EXPECT_THAT(world.events, ElementsAre("save", "spawn", "login-enable", "inhibit", "info:Home Hub Mode Enabled",
                                        "rebuild"));
  // The take failed, so nothing is held, yet the stored option stays on: a failure does not
  // rewrite the user's choice.
  EXPECT_FALSE(world.inhibitor);
  EXPECT_TRUE(world.stored.preventSleep);
  // The login failure is expected at WARN and the inhibitor failure at ERROR, once each; log.all()
  // prints the whole capture when the count is off.
  EXPECT_EQ(log.count("WARN velmor_lib::tray: Failed to re-register launch at login: disk full"), 1u) << log.all();
  EXPECT_EQ(log.count("ERROR velmor_lib::tray: Failed to re-acquire sleep prevention: Failed to connect to system "
                      "D-Bus: no bus"),
            1u)
      << log.all();
}

// Switching off is expected to run at once on the caller's thread: no spawn, only save, release,
// rebuild.
TEST(HomeHubToggleTest, SwitchingOffReleasesButKeepsTheOptions) {
  World world;
  world.stored = {.launchAtLogin = true, .preventSleep = true, .homeHubEnabled = true};
  world.inhibitor = true;
  world.login_entry = true;
  toggle_home_hub(world.services());
  EXPECT_THAT(world.events, ElementsAre("save", "release", "rebuild"));
  // Only homeHubEnabled flips; both options keep their values for the next switch-on.
  EXPECT_EQ(world.stored, (HomeHubSettings{.launchAtLogin = true, .preventSleep = true, .homeHubEnabled = false}));
  EXPECT_FALSE(world.inhibitor);
  // The login entry is left in place, since disable_login_start is never called.
  EXPECT_TRUE(world.login_entry);

  // Back on: the inhibitor is taken again without asking.
  world.events.clear();
  // A new services object over the same World: preventSleep is still stored, so the inhibitor is
  // taken again with no "ask" event.
  toggle_home_hub(world.services());
  world.run_spawned();
  EXPECT_THAT(world.events,
              ElementsAre("save", "spawn", "login-enable", "inhibit", "info:Home Hub Mode Enabled", "rebuild"));
  EXPECT_TRUE(world.inhibitor);
}

// Both halves pass only if no inhibitor is left after the queued enable task finishes.
TEST(HomeHubToggleTest, SwitchingOffWhileTheEnableTaskRunsLeavesNoInhibitor) {
  // Off before the task reaches the inhibitor.
  {
    World world;
    world.stored = {.preventSleep = true};
    auto services = world.services();
    toggle_home_hub(services);
    // The second click sees the saved on state and switches off at once, while the first click's
    // task is still waiting in the queue.
    toggle_home_hub(services);  // off again before the task ran
    world.run_spawned();
    EXPECT_FALSE(world.inhibitor);
    EXPECT_FALSE(world.stored.homeHubEnabled);
  }
  // Off while the take is in flight, after the task looked at the mode.
  {
    World world;
    world.stored = {.preventSleep = true};
    auto services = world.services();
    toggle_home_hub(services);
    // The hook is set after the click, so it fires inside the task's take: the mode goes off after
    // the task checked it and before the take finished.
    world.before_inhibit = [&] {
      auto off = world.stored;
      off.homeHubEnabled = false;
      // The record is replaced whole, as a save would do, but no "save" event is added, so the
      // event order is untouched.
      world.stored = off;  // the switch-off's save; its release found nothing to release
    };
    world.run_spawned();
    EXPECT_FALSE(world.inhibitor);
  }
}

// The action reads the facility through login_start_enabled and ignores the stored launchAtLogin.
TEST(LaunchAtLoginTest, FollowsTheFacilityNotTheStoredKey) {
  struct Case {
    const char* name;
    bool entry;
    bool query_fails;
    bool home_hub;
    std::vector<std::string> events;
    bool stored_after;
  };
  // In the third case the entry exists but the query fails; the action counts that as off, so it
  // enables and stores true.
  const Case cases[] = {
      {"off turns on", false, false, false, {"login-enable", "save", "rebuild"}, true},
      {"on turns off", true, false, true, {"login-disable", "save", "rebuild"}, false},
      {"failed query counts as off", true, true, false, {"login-enable", "save", "rebuild"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    World world;
    world.login_entry = c.entry;
    if (c.query_fails) world.login_query_error = "permission denied";
    // The stored key disagrees with the file on purpose.
    world.stored = {.launchAtLogin = !c.entry, .homeHubEnabled = c.home_hub};
    toggle_launch_at_login(world.services());
    EXPECT_EQ(world.events, c.events);
    EXPECT_EQ(world.stored.launchAtLogin, c.stored_after);
    // The home hub flag passes through the save unchanged.
    EXPECT_EQ(world.stored.homeHubEnabled, c.home_hub);
    // Even the failed query is expected to log nothing.
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

// A failed change shows an error dialog with the facility's text, still rebuilds the menu, and
// leaves the stored key as it was.
TEST(LaunchAtLoginTest, AFailedChangeShowsTheErrorAndKeepsTheRecord) {
  LogCapture log;
  World world;
  world.login_entry = true;
  world.login_change_error = "Operation not permitted (os error 1)";
  world.stored = {.launchAtLogin = true};
  toggle_launch_at_login(world.services());
  EXPECT_THAT(world.events,
              ElementsAre("login-disable", "error:Velmor:Couldn't update Launch at Login: Operation not permitted (os "
                          "error 1)",
                          "rebuild"));
  EXPECT_TRUE(world.stored.launchAtLogin);
  EXPECT_EQ(log.count("ERROR velmor_lib::tray: Failed to update launch-at-login: Operation not permitted (os error 1)"),
            1u)
      << log.all();
}

// With home hub mode off, the click has no effect at all, not even a spawn.
TEST(PreventSleepTest, DoesNothingWhileHomeHubIsOff) {
  World world;
  world.stored = {.preventSleep = true};
  prevent_sleep_clicked(world.services());
  world.run_spawned();
  EXPECT_THAT(world.events, IsEmpty());
}

// A held inhibitor is released in the task without a question, and only preventSleep is saved as
// false.
TEST(PreventSleepTest, ActiveInhibitorIsReleasedWithoutAsking) {
  World world;
  world.stored = {.launchAtLogin = true, .preventSleep = true, .homeHubEnabled = true};
  world.inhibitor = true;
  prevent_sleep_clicked(world.services());
  world.run_spawned();
  EXPECT_THAT(world.events, ElementsAre("spawn", "release", "save", "rebuild"));
  EXPECT_EQ(world.stored, (HomeHubSettings{.launchAtLogin = true, .preventSleep = false, .homeHubEnabled = true}));
}

// Only a true answer takes the inhibitor; a false answer or a lost answer ends with a rebuild and
// no save.
TEST(PreventSleepTest, TheAnswerDecides) {
  struct Case {
    const char* name;
    std::optional<bool> answer;
    bool taken;
  };
  const Case cases[] = {{"enable", true, true}, {"cancel", false, false}, {"lost answer", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.stored = {.homeHubEnabled = true};
    world.answer = c.answer;
    prevent_sleep_clicked(world.services());
    world.run_spawned();
    std::vector<std::string> expected{"spawn", "ask:Prevent System Sleep:Enable/Cancel"};
    // The inhibitor is taken before the save, so the option is stored only once the take has
    // worked.
    if (c.taken) expected.insert(expected.end(), {"inhibit", "save"});
    expected.push_back("rebuild");
    EXPECT_EQ(world.events, expected);
    EXPECT_EQ(world.inhibitor, c.taken);
    EXPECT_EQ(world.stored.preventSleep, c.taken);
    EXPECT_EQ(world.last_text,
              "This will prevent your computer from sleeping while Velmor is running.\n\nThe display may still turn "
              "off, but the system will stay awake to keep the server available.\n\nNote: this increases power "
              "consumption.");
  }
}

// Passes only if the confirmed answer changes preventSleep on top of the record as it is after the
// dialog, keeping the launchAtLogin set meanwhile rather than writing back a copy made before the
// question.
TEST(PreventSleepTest, ConfirmingWritesOnlyPreventSleepOverChangesMadeMeanwhile) {
  World world;
  world.stored = {.homeHubEnabled = true};
  world.answer = true;
  world.while_dialog_open = [&] { world.stored.launchAtLogin = true; };
  prevent_sleep_clicked(world.services());
  world.run_spawned();
  EXPECT_EQ(world.stored, (HomeHubSettings{.launchAtLogin = true, .preventSleep = true, .homeHubEnabled = true}));
}

// The error dialog carries the inhibitor's full text after a prefix, and preventSleep stays
// unsaved.
TEST(PreventSleepTest, ARefusedInhibitorShowsTheWholeTextAndSavesNothing) {
  LogCapture log;
  World world;
  world.stored = {.homeHubEnabled = true};
  world.answer = true;
  world.inhibit_error = "Failed to acquire sleep inhibitor: org.freedesktop.DBus.Error.AccessDenied: denied";
  prevent_sleep_clicked(world.services());
  world.run_spawned();
  EXPECT_THAT(world.events,
              ElementsAre("spawn", "ask:Prevent System Sleep:Enable/Cancel", "inhibit",
                          "error:Velmor:Couldn't prevent system sleep: Failed to acquire sleep inhibitor: "
                          "org.freedesktop.DBus.Error.AccessDenied: denied",
                          "rebuild"));
  EXPECT_FALSE(world.stored.preventSleep);
  EXPECT_EQ(log.count("ERROR velmor_lib::tray: Failed to enable sleep prevention: Failed to acquire sleep inhibitor: "),
            1u)
      << log.all();
}

}  // namespace
}  // namespace velmor::tray
