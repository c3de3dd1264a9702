/*
 * Runs one update check: it creates the client, asks for the manifest, asks the user, downloads
 * and installs, then restarts. A shared atomic flag lets only one check run at a time. Manual
 * checks report every outcome in a dialog, while scheduled ones write up-to-date and failed checks
 * only to the log. Once the user has accepted, a failure to install or restart always shows a
 * dialog. The tray tooltip shows download progress and is put back to the product name when the
 * download ends. The helpers format the prompt, with release notes cut to a bounded number of
 * Unicode scalars, and the progress text.
 */
#include "updater/update_check.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "generated/app_config.hpp"
#include "log/log.hpp"
#include "base/unicode_trim.hpp"

namespace velmor::updater {
namespace {

constexpr std::size_t kMaxNotesScalars = 400;

// The byte length of the first `count` scalar values of UTF-8 `text`, or
// nothing when it holds no more than that.
std::optional<std::size_t> prefix_of_scalars(std::string_view text, std::size_t count) {
  // Only lead bytes are counted; continuation bytes are skipped.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    // With count 2 and "aéb" (bytes a, C3, A9, b), this returns 3 at "b", so the prefix is "aé".
    if (seen == count) return i;
    ++seen;
  }
  // A text of exactly `count` scalars or fewer needs no cut.
  return std::nullopt;
}

void set_tooltip(const UpdateHost& host, const std::string& text) {
  // A host without a tooltip callback just skips progress display.
  if (host.set_tooltip) host.set_tooltip(text);
}

}  // namespace

// The process-wide flag that callers pass to run_update_check.
std::atomic<bool> CHECK_IN_FLIGHT{false};

std::string_view name(UpdateTrigger trigger) { return trigger == UpdateTrigger::Manual ? "Manual" : "Scheduled"; }

// Any outcome other than UpToDate is named "CheckFailed".
std::string_view name(CheckOutcome outcome) { return outcome == CheckOutcome::UpToDate ? "UpToDate" : "CheckFailed"; }

std::string format_update_available_prompt(std::string_view current, std::string_view offered,
                                           const std::optional<std::string>& notes) {
  constexpr std::string_view product = config::kShortName;
  std::string out = fmt::format("{} {} is available (you have {}).\n\n", product, offered, current);
  if (notes) {
    const auto trimmed = trim_unicode_white_space(*notes);
    if (!trimmed.empty()) {
      // Notes longer than 400 scalars are cut at a scalar boundary and end with an ellipsis;
      // shorter ones are shown whole.
      if (auto cut = prefix_of_scalars(trimmed, kMaxNotesScalars)) {
        out += fmt::format("{}…\n\n", trimmed.substr(0, *cut));
      } else {
        out += fmt::format("{}\n\n", trimmed);
      }
    }
  }
  out += fmt::format("Download and install it now? {} will close and reopen to finish installing.", product);
  return out;
}

std::string download_progress_text(std::string_view product, std::uint64_t received, std::optional<std::uint64_t> total) {
  if (total && *total > 0) {
    // Clamped at 100 in case more bytes arrive than the announced total; 512 of 2048 bytes shows
    // 25%.
    const double percent = std::min(100.0, static_cast<double>(received) * 100.0 / static_cast<double>(*total));
    return fmt::format("{} — downloading update… {}%", product, static_cast<unsigned>(std::trunc(percent)));
  }
  // Without a known, non-zero total, it shows megabytes received: 1572864 bytes shows "1.5 MB".
  return fmt::format("{} — downloading update… {:.1f} MB", product, static_cast<double>(received) / 1048576.0);
}

void report_outcome(const UpdateHost& host, UpdateTrigger trigger, CheckOutcome outcome, const std::string& title,
                    const std::string& text, shell::DialogKind kind) {
  // A manual check always reaches the user, whatever the outcome.
  if (trigger == UpdateTrigger::Manual) {
    host.message(kind, title, text);
    return;
  }
  // The text may quote the update server's reply or its manifest.
  log::emit(kind == shell::DialogKind::Error ? log::Level::Warn : log::Level::Info, kLogTarget,
            log::clip_for_log(text), {log::display("trigger", name(trigger)), log::display("outcome", name(outcome))});
}

void run_update_check(const UpdateHost& host, UpdateTrigger trigger, std::atomic<bool>& in_flight) {
  // exchange returns the earlier value, so a second caller sees true and leaves without clearing
  // the flag the first one holds.
  if (in_flight.exchange(true)) {
    log::info(kLogTarget, "Update check already in flight — ignoring", {log::display("trigger", name(trigger))});
    if (trigger == UpdateTrigger::Manual) {
      host.message(shell::DialogKind::Info, "Update check in progress",
                   fmt::format("{} is already checking for updates. If one is available you'll be asked in a moment.",
                               host.product_name));
    }
    return;
  }
  Status result;
  try {
    result = update_check_inner(host, trigger);
  } catch (const std::exception& e) {
    // The flag must come down whatever happened, or no check would run again.
    result = fail(e.what());
  }
  // Cleared before the failure is logged, so a new check may start while the log line is written.
  in_flight.store(false);
  if (!result) {
    log::error(kLogTarget, "Update check failed: " + log::clip_for_log(result.error().text()),
               {log::display("trigger", name(trigger))});
  }
}

Status update_check_inner(const UpdateHost& host, UpdateTrigger trigger) {
  const std::string& current = host.current_version;
  const std::string& product = host.product_name;

  auto client = host.make_client();
  if (!client) {
    report_outcome(host, trigger, CheckOutcome::CheckFailed, "Update check failed",
                   fmt::format("{} couldn't start the updater.\n\n{}", product, client.error().text()),
                   shell::DialogKind::Error);
    // A manual check has already shown its dialog; the error is passed up so that run_update_check
    // logs it too.
    return std::unexpected(client.error());
  }

  auto found = (*client)->check();
  if (!found) {
    report_outcome(host, trigger, CheckOutcome::CheckFailed, "Update check failed",
                   fmt::format("{} couldn't check for updates. Check your internet connection and try again.\n\n{}",
                               product, found.error().text()),
                   shell::DialogKind::Error);
    return std::unexpected(found.error());
  }
  // The check succeeded but offered nothing newer.
  if (!*found) {
    log::info(kLogTarget, fmt::format("No updates available (current {})", current),
              {log::display("trigger", name(trigger))});
    report_outcome(host, trigger, CheckOutcome::UpToDate, "You're up to date",
                   fmt::format("{} {} is the latest version.", product, current), shell::DialogKind::Info);
    return {};
  }

  const AvailableUpdate& update = **found;
  log::info(kLogTarget, "Update available",
            {log::field("version", log::clip_for_log(update.version)), log::display("trigger", name(trigger))});
  auto answer = host.ask("Update available", format_update_available_prompt(current, update.version, update.notes),
                         "Download & Install", "Not Now");
  bool accepted = false;
  try {
    // An invalid future or one whose promise was dropped counts as "Not Now".
    accepted = answer.valid() && answer.get();
  } catch (const std::future_error&) {
    accepted = false;  // the dialog went away without an answer
  }
  if (!accepted) {
    log::info(kLogTarget, fmt::format("User declined update {}", log::clip_for_log(update.version)));
    // Declining is not an error, so nothing is logged as a failed check.
    return {};
  }

  set_tooltip(host, download_progress_text(product, 0, std::nullopt));
  std::uint64_t received = 0;
  // The progress callback adds up chunk sizes, because it is given each chunk's size and not a
  // running total.
  auto installed = (*client)->download_and_install(
      update,
      [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        received += chunk;
        set_tooltip(host, download_progress_text(product, received, total));
      },
      [] { log::info(kLogTarget, "Update downloaded — launching installer"); });
  if (installed) {
    set_tooltip(host, product);
    log::info(kLogTarget, "Update installed — relaunching to run the new version");
    // A failed restart takes the same failure path as a failed install, so the user sees why the
    // new version did not start.
    installed = host.restart();
  }
  if (!installed) {
    // The progress tooltip is put back to the product name before the dialog, whichever step
    // failed.
    set_tooltip(host, product);
    host.message(shell::DialogKind::Error, "Update failed",
                 fmt::format("{} couldn't install the update.\n\n{}", product, installed.error().text()));
    return std::unexpected(installed.error());
  }
  return {};
}

}  // namespace velmor::updater
