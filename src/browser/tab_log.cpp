/*
 * Rate-limits one tab's refusal lines with a token bucket and reports the count of dropped lines
 * later. take() refills, then either spends a token or counts the line as left out; the count
 * rides on the next written line. When a line is dropped, TabLog arms a GLib timeout for when a
 * token returns, holding only a weak_ptr. The destructor says whatever count remains.
 */
#include "browser/tab_log.hpp"

#include <glib.h>

#include <algorithm>

#include <fmt/format.h>

#include "log/log.hpp"

namespace velmor::browser {

void LineBudget::refill(TimePoint now) {
  // No tokens yet means this is the first line: start with a full bucket.
  if (!tokens_) {
    tokens_ = kBurst;
    refilled_at_ = now;
    return;
  }
  // A full bucket restarts the clock, so idle time does not bank extra tokens.
  if (*tokens_ >= kBurst) {
    refilled_at_ = now;
    return;
  }
  if (now < refilled_at_ + kRefill) return;
  // Example: 1250 ms after refilled_at gains 2 tokens and moves refilled_at on by 1000 ms, keeping
  // the remaining 250 ms toward the next token.
  const auto gained = static_cast<std::size_t>((now - refilled_at_) / kRefill);
  *tokens_ = std::min(kBurst, *tokens_ + gained);
  refilled_at_ += kRefill * static_cast<std::int64_t>(gained);
}

LineBudget::Verdict LineBudget::take(TimePoint now) {
  refill(now);
  Verdict verdict;
  if (*tokens_ == 0) {
    ++left_out_;
    return verdict;
  }
  --*tokens_;
  verdict.write = true;
  verdict.left_out = settle_all();
  return verdict;
}

std::uint64_t LineBudget::settle(TimePoint now) {
  refill(now);
  return *tokens_ > 0 ? settle_all() : 0;
}

std::uint64_t LineBudget::settle_all() {
  const std::uint64_t count = left_out_;
  left_out_ = 0;
  return count;
}

// The constructor is private so each TabLog is owned by a shared_ptr, which weak_from_this needs.
std::shared_ptr<TabLog> TabLog::create(std::string tab_id) {
  return std::shared_ptr<TabLog>(new TabLog(std::move(tab_id)));
}

TabLog::~TabLog() { say_left_out(budget_.settle_all()); }

void TabLog::warn(std::string_view line) {
  const auto verdict = budget_.take(std::chrono::steady_clock::now());
  say_left_out(verdict.left_out);
  if (verdict.write) {
    log::warn(log::kApp, line);
  } else {
    settle_later();
  }
}

void TabLog::say_left_out(std::uint64_t count) const {
  if (count == 0) return;
  log::warn(log::kApp, fmt::format("Left out {} more refusal lines of a built-in browser tab", count),
            {log::field("tab_id", tab_id_)});
}

// A page that stops flooding still gets its count said, once the tab may
// write again, rather than with its next refusal, which may never come.
void TabLog::settle_later() {
  if (settle_pending_) return;
  settle_pending_ = true;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(budget_.next_line_at() - std::chrono::steady_clock::now());
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(wait.count(), 0) + 1),
      +[](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<TabLog>*>(data)->lock()) {
          self->settle_pending_ = false;
          self->say_left_out(self->budget_.settle(std::chrono::steady_clock::now()));
          // Still no room (the clock is coarser than the wait): try again.
          if (self->budget_.has_left_out()) self->settle_later();
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<TabLog>(weak_from_this()), +[](gpointer data) { delete static_cast<std::weak_ptr<TabLog>*>(data); });
}

}  // namespace velmor::browser
