// One update check, whatever started it: the guard that lets only one run at a
// time, the check itself, the question, the download with its progress and
// what the user is told. The desktop and the update client come in through
// UpdateHost, so the same code runs under test with recording stand-ins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/dialogs.hpp"
#include "updater/manifest.hpp"
#include "updater/updater.hpp"

namespace velmor::updater {

inline constexpr std::string_view kLogTarget = "velmor_lib::updater";

enum class CheckOutcome { UpToDate, CheckFailed };

std::string_view name(UpdateTrigger trigger);
std::string_view name(CheckOutcome outcome);

// What finds, fetches and installs updates.
class UpdateClient {
 public:
  // Called for every received chunk with its length and the total length the
  // server declared, if any.
  using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
  // Called once after the last chunk, before the signature is checked.
  using FinishCallback = std::function<void()>;

  virtual ~UpdateClient() = default;
  // Nothing when no newer version is offered.
  virtual Result<std::optional<AvailableUpdate>> check() = 0;
  virtual Status download_and_install(const AvailableUpdate& update, const ChunkCallback& on_chunk,
                                      const FinishCallback& on_finish) = 0;
};

struct UpdateHost {
  std::string product_name;     // the short name, "Velmor"
  std::string current_version;  // "0.9.825"
  std::function<Result<std::unique_ptr<UpdateClient>>()> make_client;
  // A dialog with one OK button; returns at once.
  std::function<void(shell::DialogKind kind, const std::string& title, const std::string& text)> message;
  // Two buttons; true only for the first.
  std::function<std::future<bool>(const std::string& title, const std::string& text, const std::string& accept,
                                  const std::string& reject)>
      ask;
  // Sets the tray icon's tooltip; does nothing when there is no tray icon.
  std::function<void(const std::string& text)> set_tooltip;
  // Stops the relay and starts the installed version in place of this
  // process. Returns only when that failed.
  std::function<Status()> restart;
};

// The guarded check: refused (with a dialog for a manual check) while another
// runs; the flag is released when the check ends.
void run_update_check(const UpdateHost& host, UpdateTrigger trigger, std::atomic<bool>& in_flight = CHECK_IN_FLIGHT);

// The check itself; the error text of a failure.
Status update_check_inner(const UpdateHost& host, UpdateTrigger trigger);

// A dialog for a manual check; a log line (WARN for the error kind, INFO
// otherwise) for a scheduled one.
void report_outcome(const UpdateHost& host, UpdateTrigger trigger, CheckOutcome outcome, const std::string& title,
                    const std::string& text, shell::DialogKind kind);

// The tray tooltip while `received` bytes of `total` have arrived.
std::string download_progress_text(std::string_view product, std::uint64_t received, std::optional<std::uint64_t> total);

}  // namespace velmor::updater
