// A compiled content filter of the web engine, held by reference: the rules a
// view's content manager applies to every request of its pages. Whoever
// compiles one (the browser tabs' filter store) hands it over here, so that
// code outside the shell keeps no engine object of its own. Main thread only.
#pragma once

#include <string>

typedef struct _WebKitUserContentFilter WebKitUserContentFilter;

namespace velmor::shell {

class ContentFilter {
 public:
  // No filter.
  ContentFilter() = default;
  // Takes over the caller's reference to `filter` (nullptr: no filter).
  static ContentFilter adopt(WebKitUserContentFilter* filter);

  ContentFilter(const ContentFilter& other);
  ContentFilter& operator=(const ContentFilter& other);
  ContentFilter(ContentFilter&& other) noexcept;
  ContentFilter& operator=(ContentFilter&& other) noexcept;
  ~ContentFilter();

  explicit operator bool() const { return filter_ != nullptr; }
  WebKitUserContentFilter* get() const { return filter_; }
  // The name it was compiled under; empty for no filter.
  std::string id() const;

 private:
  explicit ContentFilter(WebKitUserContentFilter* filter) : filter_(filter) {}
  WebKitUserContentFilter* filter_ = nullptr;
};

}  // namespace velmor::shell
