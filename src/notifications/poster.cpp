#include "notifications/poster.hpp"

#include <future>
#include <memory>

#include <fmt/format.h>
#include <glib.h>

namespace velmor::notifications {
namespace {

struct Job {
  NotificationPoster::Show* show;
  std::atomic<bool>* busy;
  NotificationPayload payload;
  std::promise<Status> outcome;
};

gboolean run_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  Status outcome = fail("the notification could not be shown");
  try {
    outcome = (*job->show)(job->payload);
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  }
  // Free before the caller learns the outcome, so that its next post is not
  // refused as busy.
  job->busy->store(false);
  job->outcome.set_value(std::move(outcome));
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<Job*>(data); }

}  // namespace

NotificationPoster::NotificationPoster(Show show, std::chrono::milliseconds answer_within)
    : show_(std::move(show)), answer_within_(answer_within) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  worker_ = std::thread([this] {
    // The library creates its D-Bus proxy on this thread; with this context
    // as the thread's default, the proxy's signals are dispatched here too.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

NotificationPoster::~NotificationPoster() {
  // Through the context rather than at once: a quit before the worker has
  // entered its loop would be lost.
  g_main_context_invoke(
      context_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  if (worker_.joinable()) worker_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

Status NotificationPoster::post(NotificationPayload payload) {
  if (busy_.exchange(true)) {
    return fail("the notification service is still busy with an earlier notification");
  }
  auto* job = new Job{&show_, &busy_, std::move(payload), {}};
  std::future<Status> outcome = job->outcome.get_future();
  g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_job, job, free_job);
  if (outcome.wait_for(answer_within_) != std::future_status::ready) {
    return fail(fmt::format("the notification service did not answer within {} ms", answer_within_.count()));
  }
  return outcome.get();
}

}  // namespace velmor::notifications
