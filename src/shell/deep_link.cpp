/*
 * Holds deep links until something listens for them, then hands them out as they arrive.
 * deep_link_urls() picks such links out of a command line.
 */
#include "shell/deep_link.hpp"

#include <utility>

namespace velmor::shell {

void DeepLinks::listen(Listener listener) {
  listeners_.push_back(std::move(listener));
  // Only the first listener gets the kept links; the exchange empties the store so they are handed
  // over once.
  if (listeners_.size() == 1 && !kept_.empty()) listeners_.front()(std::exchange(kept_, {}));
}

void DeepLinks::open(std::vector<std::string> urls) {
  if (urls.empty()) return;
  if (listeners_.empty()) {
    // Links from several calls pile up in arrival order.
    kept_.insert(kept_.end(), std::make_move_iterator(urls.begin()), std::make_move_iterator(urls.end()));
    return;
  }
  for (const auto& listener : listeners_) listener(urls);
}

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> urls;
  // Index 0 is the program name, so it is skipped.
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (const auto& scheme : schemes) {
      // With the scheme "velmor", "velmor:x" passes; "velmor:" fails the length test; "velmorx:"
      // fails the colon test.
      if (args[i].size() > scheme.size() + 1 && args[i].starts_with(scheme) && args[i][scheme.size()] == ':') {
        urls.push_back(args[i]);
        // Stopping at the first match keeps an argument from being added once per matching scheme.
        break;
      }
    }
  }
  return urls;
}

}  // namespace velmor::shell
