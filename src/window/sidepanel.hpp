// The side panel: the one window that shows the relay's web interface. Every
// function may be called from any thread; window work is carried to the main
// thread, and queries wait for it with a bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "window/sidepanel_state.hpp"

namespace velmor::shell {
class Application;
}

namespace velmor::window {

inline constexpr const char* kSidepanelLabel = "sidepanel";

// True while the panel shows (or is about to show) the start page because the
// relay has not reported READY yet.
extern std::atomic<bool> SIDEPANEL_STARTING;
// True when the panel's last load hit a relay port on which nothing listened.
extern std::atomic<bool> SIDEPANEL_LOAD_FAILED;

// Creates the panel for the relay port, or shows the existing one again.
void show_sidepanel(shell::Application& app, std::uint16_t port);
// Hides a visible, not minimised panel (false); otherwise shows it (true).
bool toggle_sidepanel(shell::Application& app, std::uint16_t port);
bool is_sidepanel_visible(shell::Application& app);

// On every READY: the first one moves the panel from the start page to the
// relay page; each one navigates back after a failed load.
void complete_sidepanel_startup(shell::Application& app, std::uint16_t port);
void reload_sidepanel_if_load_failed(shell::Application& app, std::uint16_t port);
// Hands the relay session secret to the panel's page, only when that page is
// the relay's own origin.
void deliver_relay_session_secret(shell::Application& app, const std::string& secret);

// Settings changes return at once: the state writer stores them, then one
// window update on the main thread carries out the latest of them (a burst
// of relay actions costs one placement).
void set_sidepanel_mode(shell::Application& app, SidepanelMode mode);
void set_sidepanel_stack_level(shell::Application& app, std::uint8_t level);
void set_sidepanel_push(shell::Application& app, bool enabled);
void push_active_window(shell::Application& app);
void reset_sidepanel_window(shell::Application& app);

// The relay's WINDOW_CONTROL actions ("float", "dock_left", ...).
void apply_window_control(shell::Application& app, const std::string& action);

// The system locale as a language tag ("de-DE"), "en" when there is none.
std::string system_locale();

}  // namespace velmor::window
