// What one tab's page can put into the log. A page chooses the URLs of its
// refused navigations, popups and downloads, and how often it tries: each
// such line carries the URL clipped like the relay's own text, and one tab
// writes at most LineBudget::kLines of them a second; the rest are counted
// and said in one line once that second is over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::browser {

// Text from outside (a page, the relay) as it may appear in a log line.
std::string clip_for_log(std::string_view text);

// The counting of LineBudget, apart from the clock and the log.
class LineBudget {
 public:
  static constexpr std::size_t kLines = 3;
  static constexpr std::chrono::milliseconds kWindow{1000};
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Verdict {
    bool write = false;          // this line goes to the log
    std::uint64_t left_out = 0;  // lines of a second that is over, to be said before it
  };
  Verdict take(TimePoint now);
  // The lines left out in a second that is over by `now`, said once; 0 while
  // that second lasts.
  std::uint64_t settle(TimePoint now);
  // What was left out and not said yet, whatever the time.
  std::uint64_t settle_all();
  bool has_left_out() const { return left_out_ > 0; }
  // The end of the current second.
  TimePoint window_end() const { return window_start_.value_or(TimePoint{}) + kWindow; }

 private:
  std::optional<TimePoint> window_start_;
  std::size_t written_ = 0;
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
  // text in `line` must already be clipped (clip_for_log).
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
