/*
 * Compiles the guarded relay ports into a WebKit content filter, with one compilation in flight
 * and later requests folded into one queued after it. want() answers at once when the current
 * filter covers the asked version, joins the running compilation when that covers it, starts one
 * when idle, or parks the request in next, raising its ports to the newest version asked. start()
 * saves the port rules into the store under a fresh name. finish() then records the result,
 * settles the waiters, calls Settled, drops this run's older stored filters and starts whatever
 * was queued. Store callbacks hold only weak pointers to Core, so they can still settle waiters
 * after it is gone without touching it.
 */
#include "browser/tab_filters.hpp"

#include <webkit2/webkit2.h>

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "shell/gerror_text.hpp"

namespace velmor::browser {
namespace {

// An already-settled future, for a request that the current filter covers.
std::shared_future<Status> settled_future(Status status) {
  std::promise<Status> promise;
  promise.set_value(std::move(status));
  return promise.get_future().share();
}

}  // namespace

// Shared and reached through weak_from_this so the store's callbacks can outlive TabFilters and
// find out whether Core still exists.
struct TabFilters::Core : std::enable_shared_from_this<Core> {
  struct Compile {
    // done is taken here because a promise yields its future only once; promise is declared before
    // done, so it already exists by then.
    explicit Compile(GuardedPorts::Snapshot of) : ports(std::move(of)), done(promise.get_future().share()) {}
    GuardedPorts::Snapshot ports;
    std::string id;  // set when the store is asked
    std::promise<Status> promise;
    std::shared_future<Status> done;
  };

  Core(std::filesystem::path dir, Settled then) : store_dir(std::move(dir)), settled(std::move(then)) {}
  ~Core() {
    // Nobody is left to compile it: its waiters hear it was not.
    if (next) next->promise.set_value(fail("it was not compiled"));
    // The store exists only after the first compilation that needed a rule.
    if (store) g_object_unref(store);
  }

  // The store is created on first use, and that first creation also starts the sweep of filters
  // from earlier runs.
  WebKitUserContentFilterStore* open_store() {
    if (store == nullptr) {
      store = webkit_user_content_filter_store_new(store_dir.c_str());
      sweep_earlier_runs();
    }
    return store;
  }

  // The filters an earlier run left in the store are used by no tab: each
  // run names its own with a token of its own, so none of them is ours.
  void sweep_earlier_runs() {
    webkit_user_content_filter_store_fetch_identifiers(
        store, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          // Owning the heap weak_ptr here frees it on every return path.
          std::unique_ptr<std::weak_ptr<Core>> weak(static_cast<std::weak_ptr<Core>*>(data));
          gchar** ids = webkit_user_content_filter_store_fetch_identifiers_finish(
              WEBKIT_USER_CONTENT_FILTER_STORE(source), result);
          auto self = weak->lock();
          // Stops early once Core is gone; a null list means nothing was fetched.
          for (gchar** id = ids; self && id && *id; ++id) {
            if (!std::string_view(*id).starts_with(relay_filter_prefix(self->run))) self->remove_stored(*id);
          }
          g_strfreev(ids);
        },
        new std::weak_ptr<Core>(weak_from_this()));
  }

  void remove_stored(const std::string& id) {
    webkit_user_content_filter_store_remove(
        store, id.c_str(), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::weak_ptr<Core>> weak(static_cast<std::weak_ptr<Core>*>(data));
          GError* error = nullptr;
          if (webkit_user_content_filter_store_remove_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result,
                                                             &error)) {
            return;
          }
          const std::string text = shell::take_error_text(error);
          auto self = weak->lock();
          // One line, however many removals fail the same way.
          if (self && !std::exchange(self->removal_failed, true)) {
            log::warn(log::kApp, fmt::format("Could not remove an unused request filter of the built-in browser "
                                             "tabs from its store: {}",
                                             text));
          }
        },
        new std::weak_ptr<Core>(weak_from_this()));
  }

  // running is set first, so want() calls made while this is saving join it or queue behind it.
  void start(std::shared_ptr<Compile> compile) {
    running = compile;
    const std::string rules = relay_port_rules(compile->ports.ports);
    // No port needs a rule: this finishes at once with an empty filter and an empty id, without
    // opening the store.
    if (rules == "[]") {
      finish(compile, TabFilter{{}, {}, compile->ports.version});
      return;
    }
    // Each save gets a new name: the first save uses generation 1, the next 2, and so on.
    compile->id = relay_filter_id(run, ++generation);
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    // The compilation is held strongly so its promise can still be settled if Core dies during the
    // save.
    struct Saving {
      std::weak_ptr<Core> core;
      std::shared_ptr<Compile> compile;
    };
    webkit_user_content_filter_store_save(
        open_store(), compile->id.c_str(), source, nullptr,
        +[](GObject* store, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Saving> saving(static_cast<Saving*>(data));
          GError* error = nullptr;
          WebKitUserContentFilter* filter =
              webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
          Result<TabFilter> made = filter ? Result<TabFilter>(TabFilter{shell::ContentFilter::adopt(filter),
                                                                         saving->compile->id,
                                                                         saving->compile->ports.version})
                                          : Result<TabFilter>(fail(shell::take_error_text(error)));
          if (auto self = saving->core.lock()) {
            self->finish(saving->compile, std::move(made));
          } else {
            // Core is gone: waiters still hear the result, but Settled is not called and nothing
            // is stored or removed.
            saving->compile->promise.set_value(made ? Status{} : Status(std::unexpected(made.error())));
          }
        },
        new Saving{weak_from_this(), compile});
    // The local reference is dropped once the save has been asked for.
    g_bytes_unref(source);
  }

  void finish(const std::shared_ptr<Compile>& compile, Result<TabFilter> made) {
    // Cleared first so work done from the callbacks below does not see a finished compilation as
    // still running.
    running.reset();
    // A failure leaves the previous filter as current.
    if (made) current = *made;
    compile->promise.set_value(made ? Status{} : Status(std::unexpected(made.error())));
    // Called before the removals below, so the tabs hold the new filter before the store lets go
    // of the older ones.
    settled(made);
    if (made) {
      // The open tabs hold the new filter now; no tab uses the older ones.
      for (const std::string& id : std::exchange(stored, {})) {
        if (id != made->id) remove_stored(id);
      }
      // The empty-filter result has no name in the store.
      if (!made->id.empty()) stored.push_back(made->id);
    }
    // next is cleared by the exchange, so requests that arrive later create a fresh queued
    // compilation.
    if (next) start(std::exchange(next, nullptr));
  }

  std::filesystem::path store_dir;
  Settled settled;
  WebKitUserContentFilterStore* store = nullptr;
  // Names this run's filters apart from an earlier run's left in the store.
  const std::uint32_t run = g_random_int();
  std::uint64_t generation = 0;
  std::optional<TabFilter> current;
  std::shared_ptr<Compile> running;  // at most one at a time
  std::shared_ptr<Compile> next;     // the newest ports asked for meanwhile
  std::vector<std::string> stored;   // this run's names in the store
  // Keeps removal failures to one warning per Core.
  bool removal_failed = false;
};

TabFilters::TabFilters(std::filesystem::path store_dir, Settled settled)
    : core_(std::make_shared<Core>(std::move(store_dir), std::move(settled))) {}

TabFilters::~TabFilters() = default;

// Example: with current at version 5, asking for 4 gives a settled future; with running at 7,
// asking for 6 joins it; with running at 3, asking for 6 queues next at 6, a later 8 raises it to
// 8, and a 7 after that just returns next's future.
std::shared_future<Status> TabFilters::want(const GuardedPorts::Snapshot& ports) {
  Core& core = *core_;
  if (core.current && core.current->version >= ports.version) return settled_future({});
  if (core.running && core.running->ports.version >= ports.version) return core.running->done;
  if (!core.running) {
    auto compile = std::make_shared<Core::Compile>(ports);
    core.start(compile);
    return compile->done;
  }
  if (!core.next) {
    core.next = std::make_shared<Core::Compile>(ports);
  } else if (core.next->ports.version < ports.version) {
    // Waiters of the older version share this future, which now settles on a newer filter.
    core.next->ports = ports;
  }
  return core.next->done;
}

Result<TabFilter> TabFilters::current() const {
  if (!core_->current) return fail("it was not compiled");
  return *core_->current;
}

}  // namespace velmor::browser
