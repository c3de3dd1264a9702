// Links of the program's URL scheme that the desktop opens with the program.
// On Linux the desktop starts the program with the link as an argument: a
// running instance gets it through the single-instance hand-over, while a cold
// start finds it on its own command line. Such links arrive while the
// application is built, before the program listens, so they are kept and
// handed to the first listener instead of being dropped.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmor::shell {

class DeepLinks {
 public:
  using Listener = std::function<void(const std::vector<std::string>& urls)>;

  // Main thread. The first listener also receives the links kept so far.
  void listen(Listener listener);
  // Main thread: hands the links to every listener ("deep-link://new-url"),
  // or keeps them until there is one.
  void open(std::vector<std::string> urls);

 private:
  std::vector<Listener> listeners_;
  std::vector<std::string> kept_;
};

// The arguments after the program name that are URLs of one of `schemes`
// ("velmor:" and more), in command-line order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

}  // namespace velmor::shell
