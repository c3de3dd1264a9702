// GET requests to the local relay over plain HTTP. They never go through a
// proxy, whatever the environment says: the relay's answers and the
// authentication header stay on this machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/http_client.hpp"

namespace velmor::tray {

struct HttpReply {
  long status = 0;
  std::string body;
};

// One client, reused for every request so connections can be kept. It belongs
// to the thread that made it.
class LoopbackHttp {
 public:
  // `timeout` bounds each whole exchange (connect, send, reply, body); a body
  // longer than `max_body` fails the request.
  LoopbackHttp(std::chrono::milliseconds timeout, std::size_t max_body);

  // `headers` as "Name: value" lines. Any status is returned with its body.
  Result<HttpReply> get(const std::string& url, const std::vector<std::string>& headers = {});

 private:
  shell::HttpClient client_;
  std::size_t max_body_;
};

}  // namespace velmor::tray
