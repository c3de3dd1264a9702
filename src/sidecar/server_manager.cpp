#include "sidecar/server_manager.hpp"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/chunked_writer.hpp"
#include "base/line_reader.hpp"
#include "base/task.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "sidecar/line_buffer.hpp"
#include "sidecar/log_shape.hpp"
#include "sidecar/node_modules.hpp"

namespace velmor::sidecar {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPipeBufferSize = 8192;
// What the stdin writer gathers before a write: a pipe's default capacity.
constexpr std::size_t kStdinChunkSize = 64 * 1024;
// After SIGKILL a process normally ends at once; this only keeps a process
// stuck in the kernel from holding `stop` (and the lock) for good. If it
// passes, the child is reaped in the background.
constexpr std::chrono::milliseconds kAfterKillWait{5000};

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// "Exists" means its metadata can be read; an empty path never exists.
bool nonempty_path_exists(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// The relay's own notion of a parent: a bare root or an empty path has none.
std::optional<fs::path> relay_parent_of(const fs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

std::chrono::milliseconds time_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// ---- the three pipe threads -----------------------------------------------------
// Each owns what it is given and nothing else. Their entry points catch and log:
// an exception must not end the process, and the owned pipe and channel end are
// released on the way out either way.

template <class Body>
void guarded(std::string_view what, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log::error(log::kSidecar, fmt::format("{} failed: {}", what, e.what()));
  } catch (...) {
    log::error(log::kSidecar, fmt::format("{} failed", what));
  }
}

void report_skipped_line(std::string_view stream, std::size_t limit, std::uint64_t length) {
  log::warn(log::kSidecar, fmt::format("Dropped a {} byte line from the sidecar's {}: longer than the {} byte limit",
                                       length, stream, limit));
}

// Relay standard output -> events -> event channel. Sending waits while the
// channel is full, so a slow event loop slows the relay instead of growing a
// queue. Bad bytes are replaced, never a reason to stop reading; a line past
// the limit is skipped.
void read_stdout(UniqueFd out, Sender<ipc::IpcEvent> events, std::size_t max_line) {
  guarded("Sidecar stdout reader", [&] {
    LineReader reader(std::move(out), kPipeBufferSize, max_line);
    reader.on_skipped([max_line](std::uint64_t length) { report_skipped_line("standard output", max_line, length); });
    while (auto line = reader.next_line()) {
      auto event = ipc::event_of_line(*line);
      line.reset();  // a long line's memory goes before the wait for room
      // Nobody listens any more: end quietly.
      if (event && !events.send(std::move(*event))) return;
    }
    log::debug_event(log::kSidecar, "Sidecar stdout reader finished");
  });
  // Returning releases the only event sender: the event loop sees the channel close.
}

// Relay standard error -> the log, one line per event, cut to a bounded
// length. Keeps draining after bad bytes so that a relay writing to its
// standard error never blocks on it.
void read_stderr(UniqueFd err, std::size_t max_line) {
  guarded("Sidecar stderr reader", [&] {
    LineReader reader(std::move(err), kPipeBufferSize, max_line);
    reader.on_skipped([max_line](std::uint64_t length) { report_skipped_line("standard error", max_line, length); });
    while (auto line = reader.next_line()) {
      if (!log::enabled(log::Level::Debug, log::kRelayStderr)) continue;
      log::debug_event(log::kRelayStderr, log::clip(*line, ipc::shape_for_log::kMaxLoggedBytes));
    }
    log::debug_event(log::kSidecar, "Sidecar stderr reader finished");
  });
}

// Command queue -> relay standard input, one complete JSON line per command.
// Each line goes to the pipe as it is written, through a buffer of the pipe's
// own size: a large result is neither copied into a line of its own nor held
// twice while the relay reads it. Writing a command allocates nothing and
// cannot fail; only the pipe can. A command's hook runs once its whole line
// is in the pipe: a script result's room is held until then.
void write_stdin(UniqueFd in, std::shared_ptr<CommandQueue> queue) {
  guarded("Sidecar stdin writer", [&] {
    std::string failure;
    ChunkedWriter out(kStdinChunkSize, [&](std::string_view piece) {
      auto written = write_all(in.get(), piece);
      if (!written) {
        failure = written.error().text();
        return false;
      }
      return true;
    });
    while (auto entry = queue->next()) {
      if (!ipc::write_command_line(entry->command, out)) {
        // Closes the queue: every later send fails with NotRunning instead
        // of queueing into nowhere; returning closes standard input.
        queue->write_failed(std::move(*entry), failure);
        return;
      }
      queue->written(std::move(*entry));
    }
    log::debug_event(log::kSidecar, "Sidecar stdin writer finished");
  });
  // However the writer ended, nothing waits for it any more.
  queue->close();
}

}  // namespace

// ---- SidecarError ---------------------------------------------------------------

std::string SidecarError::text() const {
  switch (kind_) {
    case Kind::AlreadyRunning:
      return "sidecar is already running";
    case Kind::NotRunning:
      return "sidecar is not running";
    case Kind::NodeNotFound:
      return fmt::format("Node.js not found at: {}", detail_);
    case Kind::BundleNotFound:
      return fmt::format("server bundle not found at: {}", detail_);
    case Kind::StartFailed:
      return fmt::format("failed to start sidecar: {}", detail_);
    case Kind::NotReading:
      return "sidecar is not reading its commands";
    case Kind::Stopping:
      return "sidecar is being stopped";
  }
  return "sidecar error";
}

// ---- ServerManager --------------------------------------------------------------

ServerManager::ServerManager(SidecarConfig config, ServerManagerOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

ServerManager::~ServerManager() {
  if (queue_) queue_->close();
}

std::optional<pid_t> ServerManager::pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

void ServerManager::prepare_node_modules(const fs::path& data_root) const {
  const auto relay_dir = relay_parent_of(config_.bundle);
  if (!relay_dir) return;
  const fs::path archive = *relay_dir / kNodeModulesTarball;
  std::error_code ec;
  if (!fs::exists(archive, ec)) return;

  auto beside = ensure_relay_node_modules(archive, *relay_dir);
  if (beside) {
    if (*beside) {
      log::info(log::kSidecar,
                fmt::format("Relay node_modules extracted from this package's tarball (bundle-adjacent, {})",
                            path_text(*relay_dir)));
    }
    return;
  }
  log::warn(log::kSidecar,
            fmt::format("Bundle-adjacent extraction failed ({}); falling back to data root", beside.error().text()));
  auto in_data_root = ensure_relay_node_modules(archive, data_root);
  if (!in_data_root) {
    log::error(log::kSidecar, fmt::format("Failed to extract relay node_modules: {}", in_data_root.error().text()));
  } else if (*in_data_root) {
    log::info(log::kSidecar, fmt::format("Relay node_modules extracted from this package's tarball (data root, {})",
                                         path_text(data_root)));
  }
}

SpawnDecision ServerManager::decide_spawn() const {
  if (!options_.decide_spawn) return std::unexpected(std::string(kOverlaysDisabledReason));
  std::optional<fs::path> build_info;
  if (config_.ui_dist) build_info = *config_.ui_dist / "build-info.json";
  return options_.decide_spawn(config_, build_info, std::chrono::system_clock::now());
}

SidecarResult<EventReceiver> ServerManager::start() {
  if (child_) return std::unexpected(SidecarError::already_running());
  {
    // Until a relay runs again, sends find none (a stop's refusals are over).
    std::lock_guard lock(slot_->mutex);
    slot_->queue.reset();
  }

  const SpawnHost host = options_.spawn_host ? options_.spawn_host() : current_spawn_host();
  // Never stops the start: a broken node_modules shows up as the relay's own
  // error on its standard error.
  prepare_node_modules(host.data_root);

  if (!nonempty_path_exists(config_.node)) return std::unexpected(SidecarError::node_not_found(path_text(config_.node)));
  if (!nonempty_path_exists(config_.bundle)) return std::unexpected(SidecarError::bundle_not_found(path_text(config_.bundle)));

  std::error_code ec;
  fs::create_directories(config_.data_dir, ec);
  if (ec) {
    return std::unexpected(SidecarError::start_failed(fmt::format("create data dir: {}", os_error_text(ec.value()))));
  }

  // Decided after the data directory exists: the decision counts its boot
  // attempt in a state file below it.
  SpawnDecision decision = decide_spawn();
  std::optional<sidecar_overlay::OverlaySpawn> overlay;
  if (decision) {
    overlay = std::move(*decision);
    log::info(log::kSidecar, "Spawning sidecar from OTA overlay",
              {log::field("publish_id", log::clip_for_log(overlay->publish_id)),
               log::field("entry", log::clip_for_log(overlay->entry.native())),
               log::display("args", log::clip_for_log(log::debug(overlay->args)))});
  } else {
    log::info(log::kSidecar, "Spawning packaged sidecar",
              {log::field("reason", log::clip_for_log(decision.error()))});
  }

  auto command = spawn_command(config_, overlay, host);
  if (!command) return std::unexpected(SidecarError::start_failed(command.error().text()));

  ProcessSpec spec;
  spec.program = command->program;
  spec.args = command->args;
  spec.cwd = command->working_dir;
  spec.env = effective_environment(*command, process_environment());
  // The relay holds the fixed port: it must not outlive a host that was
  // killed or crashed. In a group of its own, a terminal's Ctrl-C reaches
  // only the host, which then stops the relay with STOP.
  spec.end_with_us = true;
  spec.own_process_group = true;
  auto spawned = ChildProcess::spawn(spec);
  if (!spawned) {
    // A missing working directory is reported the same way: whatever was not
    // found, the user is told about node.
    if (spawned.error().not_found()) return std::unexpected(SidecarError::node_not_found(path_text(config_.node)));
    return std::unexpected(SidecarError::start_failed(spawned.error().message));
  }
  ChildProcess child = std::move(*spawned);
  log::info(log::kSidecar, "Sidecar process started", {log::field("pid", static_cast<std::uint32_t>(child.pid()))});

  UniqueFd out = child.take_stdout();
  if (!out) return std::unexpected(SidecarError::start_failed("no stdout"));
  UniqueFd err = child.take_stderr();
  if (!err) return std::unexpected(SidecarError::start_failed("no stderr"));
  UniqueFd in = child.take_stdin();
  if (!in) return std::unexpected(SidecarError::start_failed("no stdin"));

  auto [event_tx, event_rx] = make_channel<ipc::IpcEvent>(kEventChannelCapacity);
  auto queue = std::make_shared<CommandQueue>(options_.queue_bytes);

  const std::size_t max_line = options_.max_line_bytes;
  Status spawned_tasks = spawn_task(
      [out = std::move(out), events = std::move(event_tx), max_line]() mutable {
        read_stdout(std::move(out), std::move(events), max_line);
      },
      "relay-stdout");
  if (spawned_tasks) {
    spawned_tasks = spawn_task(
        [err = std::move(err), max_line]() mutable { read_stderr(std::move(err), max_line); }, "relay-stderr");
  }
  if (spawned_tasks) {
    spawned_tasks =
        spawn_task([in = std::move(in), queue]() mutable { write_stdin(std::move(in), std::move(queue)); },
                   "relay-stdin");
  }
  if (!spawned_tasks) {
    // A relay nobody reads from or writes to would only block; end it here
    // rather than hand out a manager that holds it.
    (void)child.kill();
    (void)child.wait_for(kAfterKillWait);
    return std::unexpected(SidecarError::start_failed(spawned_tasks.error().text()));
  }

  child_ = std::move(child);
  queue_ = queue;
  {
    std::lock_guard lock(slot_->mutex);
    slot_->queue = std::move(queue);
  }
  overlay_ = std::move(overlay);
  started_at_ = Clock::now();
  ++generation_;
  return std::move(event_rx);
}

void ServerManager::stop(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // STOP goes behind what waits, without a wait of its own: a relay that has
  // stopped reading gets the time-out and is then killed. Without a relay
  // there is nothing to tell, which is fine here.
  if (queue_) queue_->begin_stop();

  if (child_) {
    auto waited = child_->wait_for(time_left(deadline));
    if (!waited) {
      log::warn(log::kSidecar, fmt::format("Error waiting for sidecar: {}", waited.error().text()));
    } else if (*waited) {
      log::info(log::kSidecar, "Sidecar exited gracefully", {log::field("status", (*waited)->text())});
    } else {
      log::warn(log::kSidecar, "Sidecar did not exit within timeout, killing");
      if (child_->kill()) (void)child_->wait_for(kAfterKillWait);
    }
  }

  child_.reset();
  // Ends the stdin writer; what still waited is dropped (its hooks run). The
  // queue stays in the slot until the next start, so that later sends hear
  // that the host stopped the relay, said once.
  if (queue_) queue_->close();
  queue_.reset();
  overlay_.reset();
  started_at_.reset();
}

SidecarResult<void> ServerManager::send(ipc::IpcCommand command) { return outbox().send(std::move(command)); }

SidecarResult<void> RelayOutbox::send(ipc::IpcCommand command, std::function<void()> written, Room room) const {
  std::shared_ptr<CommandQueue> queue;
  if (slot_) {
    std::lock_guard lock(slot_->mutex);
    queue = slot_->queue;
  }
  if (!queue) {
    if (written) written();
    return std::unexpected(SidecarError::not_running());
  }
  auto queued = queue->push(std::move(command), std::move(written), room);
  if (queued) return {};
  switch (queued.error()) {
    case QueueRefusal::Closed:
      return std::unexpected(SidecarError::not_running());
    case QueueRefusal::Full:
      return std::unexpected(SidecarError::not_reading());
    case QueueRefusal::Stopping:
      return std::unexpected(SidecarError::stopping());
  }
  return std::unexpected(SidecarError::not_running());
}

void ServerManager::kill_unready() {
  if (!child_) return;
  if (auto killed = child_->kill(); !killed) {
    log::error(log::kSidecar, fmt::format("Could not kill the unready sidecar: {}", killed.error().text()));
  }
}

std::optional<ExitStatus> ServerManager::wait_for_exit(std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  auto waited = child_->wait_for(timeout);
  if (!waited) return std::nullopt;
  return *waited;
}

}  // namespace velmor::sidecar
