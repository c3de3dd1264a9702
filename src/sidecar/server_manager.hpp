// The relay manager: the one place that starts and ends relay processes. It
// prepares the relay's node_modules and data directory, asks which bundle to
// run, spawns node, wires the three standard streams to three threads of their
// own, hands back the event channel, queues commands and stops or kills the
// relay.
//
// Locking: a ServerManager has no lock of its own. Its owner keeps one
// std::mutex beside it (AppState does) and calls every method below with that
// mutex held, except outbox(). The mutex may be held across this manager's
// bounded waits (start, stop), so it must never be taken on the main thread.
// The pipe threads never touch the manager; they talk only through the event
// channel and the command queue.
//
// The relay's pace: no send waits. Commands wait for the relay in its
// CommandQueue (command_queue.hpp), in order and bounded in bytes, and the
// stdin writer hands them to the pipe as the relay reads. A relay that stops
// reading is paused: what the host says meanwhile waits for it and is written
// once it reads again. Only a command that would pass the queue's bound is
// dropped, and a pause's drops are counted in one WARN when the pause ends
// (nothing waits any more, or the relay is let go). `stop` waits no longer
// than its own time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bounded_channel.hpp"
#include "base/child_process.hpp"
#include "sidecar/command_queue.hpp"
#include "overlay/overlay_spawn.hpp"
#include "sidecar/config.hpp"
#include "sidecar/messages.hpp"
#include "sidecar/spawn_env.hpp"

namespace velmor::sidecar {

class SidecarError {
 public:
  enum class Kind {
    AlreadyRunning,  // "sidecar is already running"
    NotRunning,      // "sidecar is not running"
    NodeNotFound,    // "Node.js not found at: {path}"
    BundleNotFound,  // "server bundle not found at: {path}"
    StartFailed,     // "failed to start sidecar: {message}"
    // The command did not fit beside what waits for a relay that does not
    // read: dropped, and counted for the pause's WARN.
    // "sidecar is not reading its commands"
    NotReading,
    // The host is stopping the relay, or has stopped it: "sidecar is being stopped"
    Stopping,
  };

  static SidecarError already_running() { return SidecarError(Kind::AlreadyRunning, {}); }
  static SidecarError not_running() { return SidecarError(Kind::NotRunning, {}); }
  static SidecarError node_not_found(std::string path) { return SidecarError(Kind::NodeNotFound, std::move(path)); }
  static SidecarError bundle_not_found(std::string path) { return SidecarError(Kind::BundleNotFound, std::move(path)); }
  static SidecarError start_failed(std::string message) { return SidecarError(Kind::StartFailed, std::move(message)); }
  static SidecarError not_reading() { return SidecarError(Kind::NotReading, {}); }
  static SidecarError stopping() { return SidecarError(Kind::Stopping, {}); }

  Kind kind() const { return kind_; }
  // The path text or message the error carries; empty for the others.
  const std::string& detail() const { return detail_; }
  // The text every caller logs or shows.
  std::string text() const;
  // A refused send that the manager says itself: a drop, counted in its
  // pause's WARN, or a refusal of the stop, said once. Callers log only the
  // others.
  bool said() const { return kind_ == Kind::NotReading || kind_ == Kind::Stopping; }

  bool operator==(const SidecarError&) const = default;

 private:
  SidecarError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

template <class T>
using SidecarResult = std::expected<T, SidecarError>;

using EventReceiver = Receiver<ipc::IpcEvent>;

// Which bundle a start runs: an over-the-air publish, or the packaged bundle
// for the reason given (only logged).
using SpawnDecision = std::expected<sidecar_overlay::OverlaySpawn, std::string>;
// Makes that decision at each start, after the relay data directory exists.
// Gets the configuration, the package's build-info.json (none without a UI
// build directory) and the wall-clock time.
using SpawnDecider =
    std::function<SpawnDecision(const SidecarConfig& config, const std::optional<std::filesystem::path>& build_info,
                                std::chrono::system_clock::time_point now)>;

// The reason logged when no decider is configured.
inline constexpr std::string_view kOverlaysDisabledReason = "over-the-air relay bundles are not enabled";

inline constexpr std::size_t kEventChannelCapacity = 64;
// The longest relay output line taken, well above the largest real message
// (a page script or a screenshot): a longer line is skipped with a WARN
// giving its length, and reading goes on after its line feed.
inline constexpr std::size_t kMaxRelayLineBytes = 64u << 20;

// Sends to whichever relay a manager holds at the time of each send, without
// the manager's lock and without waiting: a handle taken once, by any thread
// (the main thread too: it takes two plain locks, each for one short update).
// NotRunning before the first start and once the relay's writer has ended
// (the relay is gone); Stopping while and after the host stops it, until the
// next start; NotReading when the command was dropped for want of room.
class RelayOutbox {
 public:
  RelayOutbox() = default;

  // `written` runs exactly once: when the command's line is in the relay's
  // pipe, or at once when it is refused, or when it is dropped unwritten
  // because the relay is let go.
  SidecarResult<void> send(ipc::IpcCommand command, std::function<void()> written = {}, Room room = Room::Bounded) const;

 private:
  friend class ServerManager;
  explicit RelayOutbox(std::shared_ptr<CommandSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<CommandSlot> slot_;
};

struct ServerManagerOptions {
  // Empty: every start runs the packaged bundle.
  SpawnDecider decide_spawn;
  // The host facts the spawn reads (data root, PATH, time zone); read anew at
  // each start.
  std::function<SpawnHost()> spawn_host = current_spawn_host;
  // Bytes of commands that may wait for a relay that does not read.
  std::size_t queue_bytes = kCommandQueueBytes;
  // Longest line read from the relay's standard output or error.
  std::size_t max_line_bytes = kMaxRelayLineBytes;
};

class ServerManager {
 public:
  explicit ServerManager(SidecarConfig config, ServerManagerOptions options = {});
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;
  // Never kills: closing the command queue ends the relay's standard input.
  ~ServerManager();

  const SidecarConfig& config() const { return config_; }

  // Starts a relay and returns the receiving end of its event channel, which
  // closes when the relay's standard output ends. Fails with AlreadyRunning
  // while a relay is held (even a dead one: only `stop` lets go of it), and
  // leaves the manager unchanged on every failure.
  SidecarResult<EventReceiver> start();

  // Sends STOP behind the commands that wait, refuses every later command
  // (Stopping, said once), waits up to `timeout` for the relay to exit,
  // kills it when it does not, and lets go of it. Always ends with the
  // manager idle; problems are logged. A stop the host asks for logs no ERROR.
  void stop(std::chrono::milliseconds timeout);

  // Queues `command` for the held relay: outbox().send(command).
  SidecarResult<void> send(ipc::IpcCommand command);
  // The handle that reaches the held relay; may be taken without the
  // owner's lock (the slot it holds is made with the manager).
  RelayOutbox outbox() const { return RelayOutbox(slot_); }

  // Sends SIGKILL to the held relay without waiting or letting go of it; the
  // relay's event channel then closes, and `stop` collects the rest.
  void kill_unready();

  // The held relay's exit status if it ends within `timeout`; none without a
  // relay, when it is still running, or when the wait failed.
  std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout);

  bool has_child() const { return child_.has_value(); }
  std::optional<pid_t> pid() const;
  // The publish the held relay runs; none for the packaged bundle.
  const std::optional<sidecar_overlay::OverlaySpawn>& overlay() const { return overlay_; }
  // When the held relay was started (monotonic clock).
  std::optional<std::chrono::steady_clock::time_point> started_at() const { return started_at_; }
  // Counts successful starts, so that whoever drives one relay can tell that
  // someone else has replaced it meanwhile.
  std::uint64_t generation() const { return generation_; }

 private:
  void prepare_node_modules(const std::filesystem::path& data_root) const;
  SpawnDecision decide_spawn() const;

  SidecarConfig config_;
  ServerManagerOptions options_;
  std::optional<ChildProcess> child_;
  // The held relay's queue, also in the slot for the outbox.
  std::shared_ptr<CommandQueue> queue_;
  const std::shared_ptr<CommandSlot> slot_ = std::make_shared<CommandSlot>();
  std::optional<sidecar_overlay::OverlaySpawn> overlay_;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  std::uint64_t generation_ = 0;
};

}  // namespace velmor::sidecar
