/*
 * Holds one reference to a WebKit content filter. Copying takes an extra reference, moving
 * transfers the one held, and destruction drops it, so each object owns exactly the references it
 * holds.
 */
#include "shell/content_filter.hpp"

#include <webkit2/webkit2.h>

#include <utility>

namespace velmor::shell {

ContentFilter ContentFilter::adopt(WebKitUserContentFilter* filter) { return ContentFilter(filter); }

ContentFilter::ContentFilter(const ContentFilter& other)
    : filter_(other.filter_ ? webkit_user_content_filter_ref(other.filter_) : nullptr) {}

ContentFilter& ContentFilter::operator=(const ContentFilter& other) {
  // The copy takes its own reference, and the move assignment then drops the old one.
  if (this != &other) *this = ContentFilter(other);
  return *this;
}

// The moved-from object is left null, so its destructor releases nothing.
ContentFilter::ContentFilter(ContentFilter&& other) noexcept : filter_(std::exchange(other.filter_, nullptr)) {}

ContentFilter& ContentFilter::operator=(ContentFilter&& other) noexcept {
  if (this != &other) {
    if (filter_) webkit_user_content_filter_unref(filter_);
    filter_ = std::exchange(other.filter_, nullptr);
  }
  return *this;
}

ContentFilter::~ContentFilter() {
  if (filter_) webkit_user_content_filter_unref(filter_);
}

std::string ContentFilter::id() const {
  const char* id = filter_ ? webkit_user_content_filter_get_identifier(filter_) : nullptr;
  // A filter without an identifier also yields the empty string.
  return id ? id : "";
}

}  // namespace velmor::shell
