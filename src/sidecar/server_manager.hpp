// The relay manager: the one place that starts and ends relay processes. It
// prepares the relay's node_modules and data directory, asks which bundle to
// run, spawns node, wires the three standard streams to three threads of their
// own, hands back the event channel, queues commands and stops or kills the
// relay.
//
// Locking: a ServerManager has no lock of its own. Its owner keeps one
// std::mutex beside it (AppState does) and calls every method below with that
// mutex held. The mutex may be held across this manager's bounded waits
// (start, stop, send), so it must never be taken on the main thread. The pipe
// threads never touch the manager; they talk only through the two channels.
//
// Nothing here waits for room in the command channel without a bound, and a
// relay that stops reading its standard input holds up one send only: once a
// send has waited `send_wait` with nothing read, the relay counts as stalled,
// and every later send fails at once until it reads again. `stop` waits no
// longer than its own time-out.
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
    // The relay left `send_wait` of commands unread: it is alive but not
    // reading its standard input. "sidecar is not reading its commands"
    NotReading,
  };

  static SidecarError already_running() { return SidecarError(Kind::AlreadyRunning, {}); }
  static SidecarError not_running() { return SidecarError(Kind::NotRunning, {}); }
  static SidecarError node_not_found(std::string path) { return SidecarError(Kind::NodeNotFound, std::move(path)); }
  static SidecarError bundle_not_found(std::string path) { return SidecarError(Kind::BundleNotFound, std::move(path)); }
  static SidecarError start_failed(std::string message) { return SidecarError(Kind::StartFailed, std::move(message)); }
  static SidecarError not_reading() { return SidecarError(Kind::NotReading, {}); }
  // NotReading for a send that failed at once because the relay is stalled.
  static SidecarError not_reading_left_out() {
    SidecarError error(Kind::NotReading, {});
    error.left_out_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  // The path text or message the error carries; empty for the others.
  const std::string& detail() const { return detail_; }
  // The text every caller logs or shows.
  std::string text() const;
  // A send that failed at once while the relay is stalled: one of a burst
  // whose first failure was already reported. The manager counts these and
  // logs the count once the relay reads again or is let go, so callers log
  // only the others.
  bool left_out() const { return left_out_; }

  bool operator==(const SidecarError&) const = default;

 private:
  SidecarError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  bool left_out_ = false;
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
inline constexpr std::size_t kCommandChannelCapacity = 16;

// What the stdin writer of one relay shares with its senders: how far it has
// written, and whether the relay is stalled (defined with the manager).
struct WriterProgress;

// Queues commands for one relay without its owner's lock: a handle taken from
// the manager under the lock, whose wait for room then holds up nobody else
// (a stop, a restart, other senders). It speaks for the relay held when it
// was taken; once that relay is let go, sends fail with NotRunning. An empty
// handle fails them the same way.
class CommandSender {
 public:
  CommandSender() = default;

  // As ServerManager::send.
  SidecarResult<void> send(ipc::IpcCommand command);

 private:
  friend class ServerManager;
  CommandSender(Sender<ipc::IpcCommand> commands, std::shared_ptr<WriterProgress> progress,
                std::chrono::milliseconds wait)
      : commands_(std::move(commands)), progress_(std::move(progress)), wait_(wait) {}

  Sender<ipc::IpcCommand> commands_;
  std::shared_ptr<WriterProgress> progress_;
  std::chrono::milliseconds wait_{0};
};

struct ServerManagerOptions {
  // Empty: every start runs the packaged bundle.
  SpawnDecider decide_spawn;
  // The host facts the spawn reads (data root, PATH, time zone); read anew at
  // each start.
  std::function<SpawnHost()> spawn_host = current_spawn_host;
  // Longest wait of `send` for room in the command channel.
  std::chrono::milliseconds send_wait{10'000};
  // Longest line read from the relay's standard output or error.
  std::size_t max_line_bytes = kMaxRelayLineBytes;
};

class ServerManager {
 public:
  explicit ServerManager(SidecarConfig config, ServerManagerOptions options = {});
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;
  // Never kills: closing the command channel ends the relay's standard input.
  ~ServerManager() { command_tx_.close(); }

  const SidecarConfig& config() const { return config_; }

  // Starts a relay and returns the receiving end of its event channel, which
  // closes when the relay's standard output ends. Fails with AlreadyRunning
  // while a relay is held (even a dead one: only `stop` lets go of it), and
  // leaves the manager unchanged on every failure.
  SidecarResult<EventReceiver> start();

  // Sends STOP, waits up to `timeout` for the relay to exit (the STOP itself
  // waits for room within the same time-out), kills it when it does not, and
  // lets go of it. Always ends with the manager idle; problems are logged.
  void stop(std::chrono::milliseconds timeout);

  // Queues `command` for the relay's standard input, waiting up to
  // `send_wait` for room. NotRunning without a relay or once its writer has
  // ended; NotReading when no room came in time (the command is dropped).
  // When the relay read nothing during that wait it is stalled: later sends
  // fail at once with NotReading (left_out()) until its writer makes progress
  // again.
  SidecarResult<void> send(ipc::IpcCommand command);
  // A handle that sends to the held relay as `send` does, for waiting
  // without the owner's lock.
  CommandSender command_sender() const;
  // The same without waiting: for periodic requests that must never hold the
  // lock behind a relay that does not read (NotReading when full).
  SidecarResult<void> try_send(ipc::IpcCommand command);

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
  Sender<ipc::IpcCommand> command_tx_;
  std::shared_ptr<WriterProgress> writer_progress_;
  std::optional<sidecar_overlay::OverlaySpawn> overlay_;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  std::uint64_t generation_ = 0;
};

}  // namespace velmor::sidecar
