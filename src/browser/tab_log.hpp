// What one tab's page can put into the log. A page chooses the URLs of its
// refused navigations, popups and downloads, and how often it tries: each
// such line carries the URL clipped like the relay's own text, and one tab
// writes a burst of LineBudget::kBurst such lines and then one per
// LineBudget::kRefill; the rest are counted and said in one line once the
// tab may write again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::browser {

// The counting of TabLog, apart from the clock and the log: a token bucket.
class LineBudget {
 public:
  static constexpr std::size_t kBurst = 10;
  static constexpr std::chrono::milliseconds kRefill{500};
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Verdict {
    bool write = false;          // this line goes to the log
    std::uint64_t left_out = 0;  // lines left out before it, to be said first
  };
  Verdict take(TimePoint now);
  // The lines left out so far, said once, when the tab may write again by
  // `now`; 0 before that.
  std::uint64_t settle(TimePoint now);
  // What was left out and not said yet, whatever the time.
  std::uint64_t settle_all();
  bool has_left_out() const { return left_out_ > 0; }
  // When the tab may write its next line.
  TimePoint next_line_at() const { return refilled_at_ + kRefill; }

 private:
  void refill(TimePoint now);

  std::optional<std::size_t> tokens_;  // none before the first line: a full bucket
  TimePoint refilled_at_{};
  std::uint64_t left_out_ = 0;
};

// The refusal lines of one tab. Main thread.
class TabLog : public std::enable_shared_from_this<TabLog> {
 public:
  static std::shared_ptr<TabLog> create(std::string tab_id);
  // Says what was left out and not said yet.
  ~TabLog();
  TabLog(const TabLog&) = delete;
  TabLog& operator=(const TabLog&) = delete;

  // A WARN line, unless the tab has used up this second's lines. Outside
  // text in `line` must already be clipped (log::clip_for_log).
  void warn(std::string_view line);

 private:
  explicit TabLog(std::string tab_id) : tab_id_(std::move(tab_id)) {}
  void say_left_out(std::uint64_t count) const;
  void settle_later();

  std::string tab_id_;
  LineBudget budget_;
  bool settle_pending_ = false;
};

}  // namespace velmor::browser
