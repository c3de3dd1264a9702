/*
 * Runs blocking GET requests by driving libsoup's asynchronous calls on a private GMainContext
 * until each one finishes. The constructor builds the session while that context is the thread
 * default. `get` arms a Deadline timer that cancels one shared GCancellable, then sends one
 * message per hop and follows redirects itself. It then reads the body in chunks into the caller's
 * sinks. Pending turns each async callback into a wait on the context, and the destructor aborts
 * the session and drains the context before freeing it.
 */
#include "shell/http_client.hpp"

#include <libsoup/soup.h>

#include <fmt/format.h>

#include <string_view>

#include "shell/gerror_text.hpp"

namespace velmor::shell {
namespace {

// Upper bound per read only; a read may return fewer bytes, and a zero-size read marks the end of
// the body.
constexpr gsize kReadChunk = 64 * 1024;

// Only these codes are followed; a 300 or 304 comes back as the reply even when it carries a
// Location.
bool is_followed_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Strips spaces and tabs at both ends only, so "  X-Key :\tv " yields the name "X-Key" and the
// value "v".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One asynchronous step, run to its end on the client's own context.
struct Pending {
  bool done = false;
  GAsyncResult* result = nullptr;

  // Takes its own reference to the result, which the destructor drops, so the result outlives the
  // callback.
  static void finished(GObject*, GAsyncResult* result, gpointer self) {
    auto* pending = static_cast<Pending*>(self);
    pending->result = G_ASYNC_RESULT(g_object_ref(result));
    pending->done = true;
  }
  // Only returns once `finished` has run, which needs this context to be the thread default while
  // the call is started.
  void wait(GMainContext* context) {
    while (!done) g_main_context_iteration(context, TRUE);
  }
  ~Pending() {
    if (result != nullptr) g_object_unref(result);
  }
};

// Makes the client's context the thread's default for the scope, as libsoup
// attaches its sources to the default context of the calling thread.
class ContextScope {
 public:
  explicit ContextScope(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~ContextScope() { g_main_context_pop_thread_default(context_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  GMainContext* context_;
};

// `reached` lets a failure tell the time-out apart from any other cancellation of the same
// GCancellable.
struct Deadline {
  GCancellable* cancellable = nullptr;
  bool reached = false;

  static gboolean fire(gpointer self) {
    auto* deadline = static_cast<Deadline*>(self);
    deadline->reached = true;
    g_cancellable_cancel(deadline->cancellable);
    return G_SOURCE_REMOVE;
  }
};

}  // namespace

struct HttpClient::State {
  HttpClientOptions options;
  GMainContext* context = nullptr;
  SoupSession* session = nullptr;
  // Set when the CA file cannot be loaded; every later `get` returns it before sending anything.
  std::optional<Error> setup_error;
};

HttpClient::HttpClient(HttpClientOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->context = g_main_context_new();
  ContextScope scope(state_->context);
  SoupSession* session = soup_session_new();
  state_->session = session;
  // Bodies are handed on exactly as sent: a download's declared length and
  // its signature are about the bytes on the wire.
  soup_session_remove_feature_by_type(session, SOUP_TYPE_CONTENT_DECODER);
  // A null resolver makes libsoup use no proxy.
  if (!state_->options.use_system_proxy) soup_session_set_proxy_resolver(session, nullptr);
  if (!state_->options.user_agent.empty()) soup_session_set_user_agent(session, state_->options.user_agent.c_str());
  if (state_->options.stall_timeout.count() > 0) {
    // soup_session_set_timeout takes seconds, which matches the unit of `stall_timeout`.
    soup_session_set_timeout(session, static_cast<guint>(state_->options.stall_timeout.count()));
  }
  if (state_->options.ca_file) {
    GError* error = nullptr;
    GTlsDatabase* database = g_tls_file_database_new(state_->options.ca_file->c_str(), &error);
    if (database == nullptr) {
      state_->setup_error = Error(fmt::format("the certificate authorities in {} cannot be used: {}",
                                              *state_->options.ca_file, take_error_text(error)));
    } else {
      soup_session_set_tls_database(session, database);
      g_object_unref(database);
    }
  }
}

HttpClient::~HttpClient() {
  {
    ContextScope scope(state_->context);
    // Aborting ends requests still in flight; the non-blocking iterations then dispatch leftover
    // sources until none is ready, before the context is unreferenced.
    soup_session_abort(state_->session);
    g_object_unref(state_->session);
    while (g_main_context_iteration(state_->context, FALSE)) {
    }
  }
  g_main_context_unref(state_->context);
}

Status HttpClient::get(const std::string& url, const std::vector<std::string>& headers, const HttpHeadSink& on_head,
                       const HttpBodySink& on_body) {
  if (state_->setup_error) return std::unexpected(*state_->setup_error);
  ContextScope scope(state_->context);
  GCancellable* cancellable = g_cancellable_new();
  Deadline deadline{cancellable};
  // One timer for the whole call: with 60000 ms it fires 60 s after `get` starts, across every hop
  // and every body read.
  GSource* timer = g_timeout_source_new(static_cast<guint>(state_->options.timeout.count()));
  g_source_set_callback(timer, &Deadline::fire, &deadline, nullptr);
  g_source_attach(timer, state_->context);

  // Reports a failure, naming the time-out rather than the cancellation it
  // caused.
  auto failure = [&](GError* error) -> Status {
    if (deadline.reached) {
      g_clear_error(&error);
      return fail(fmt::format("no complete reply within {} ms", state_->options.timeout.count()));
    }
    return fail(take_error_text(error));
  };

  auto run = [&]() -> Status {
    std::string current = url;
    // `hop` counts redirects already followed; with max_redirects 2, redirects at hops 0 and 1 are
    // followed and one at hop 2 fails as "more than 2 redirects".
    for (int hop = 0;; ++hop) {
      SoupMessage* message = soup_message_new("GET", current.c_str());
      if (message == nullptr) return fail(fmt::format("not a valid URL: {}", current));
      // libsoup then hands back every 3xx, so this loop applies the count and `allow_redirect`.
      soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
      SoupMessageHeaders* request_headers = soup_message_get_request_headers(message);
      for (const auto& header : headers) {
        const auto colon = header.find(':');
        // Entries without a colon are dropped; because headers are replaced, a later entry with
        // the same name wins.
        if (colon == std::string::npos) continue;
        const std::string name(trim(std::string_view(header).substr(0, colon)));
        const std::string value(trim(std::string_view(header).substr(colon + 1)));
        soup_message_headers_replace(request_headers, name.c_str(), value.c_str());
      }

      Pending sent;
      soup_session_send_async(state_->session, message, G_PRIORITY_DEFAULT, cancellable, &Pending::finished, &sent);
      sent.wait(state_->context);
      GError* error = nullptr;
      GInputStream* stream = soup_session_send_finish(state_->session, sent.result, &error);
      if (stream == nullptr) {
        g_object_unref(message);
        return failure(error);
      }
      const unsigned status = soup_message_get_status(message);
      SoupMessageHeaders* response_headers = soup_message_get_response_headers(message);

      // A redirect without a Location header falls through and is returned as the final reply.
      if (state_->options.max_redirects > 0 && is_followed_redirect(status)) {
        const char* location = soup_message_headers_get_one(response_headers, "Location");
        if (location != nullptr) {
          g_object_unref(stream);
          if (hop >= state_->options.max_redirects) {
            g_object_unref(message);
            return fail(fmt::format("more than {} redirects", state_->options.max_redirects));
          }
          char* target = g_uri_resolve_relative(current.c_str(), location, G_URI_FLAGS_NONE, &error);
          g_object_unref(message);
          if (target == nullptr) return fail(fmt::format("the redirect to {} is not a valid URL", location));
          current = target;
          g_free(target);
          // The check sees the resolved target before it is requested; its error is returned
          // unchanged.
          if (state_->options.allow_redirect) {
            if (auto allowed = state_->options.allow_redirect(current); !allowed) return allowed;
          }
          continue;
        }
      }

      HttpResponseHead head;
      head.status = status;
      // Only a declared length is reported; chunked or close-delimited bodies leave
      // `content_length` empty.
      if (soup_message_headers_get_encoding(response_headers) == SOUP_ENCODING_CONTENT_LENGTH) {
        head.content_length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(response_headers));
      }
      g_object_unref(message);
      // An error from `on_head` skips every read, and the stream is then released unread.
      Status result = on_head ? on_head(head) : Status{};
      while (result) {
        Pending read;
        g_input_stream_read_bytes_async(stream, kReadChunk, G_PRIORITY_DEFAULT, cancellable, &Pending::finished, &read);
        read.wait(state_->context);
        GBytes* bytes = g_input_stream_read_bytes_finish(stream, read.result, &error);
        if (bytes == nullptr) {
          result = failure(error);
          break;
        }
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        // An empty chunk is the end of the stream.
        if (size == 0) {
          g_bytes_unref(bytes);
          break;
        }
        result = on_body ? on_body(data, size) : Status{};
        g_bytes_unref(bytes);
      }
      // A body dropped before its end closes its connection; one read to
      // the end leaves the connection open for the next request.
      g_object_unref(stream);
      return result;
    }
  };

  Status result = run();
  // The timer goes before `deadline` leaves scope, because its callback holds a pointer to it.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  return result;
}

}  // namespace velmor::shell
