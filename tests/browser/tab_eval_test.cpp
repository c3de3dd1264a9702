// The evaluation protocol and the poll loop the program runs (EvalLoop),
// against a stand-in page that plays the runtime: a document id, a store of
// outcomes by key, and a clock that moves only to when the loop is due.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_string.hpp"
#include "browser/tab_eval.hpp"
#include "browser/tab_eval_runner.hpp"
#include "sidecar/command_queue.hpp"

namespace velmor::browser {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Call = EvalLoopOps::Call;
using EvalResult = ipc::IpcCommand::BrowserEvalResult;

const std::string kKey = "00112233445566778899aabbccddeeff";

class FakePage {
 public:
  struct Entry {
    std::string state = "pending";
    std::string doc;
    std::optional<std::string> value;  // done: the JSON text; none: undefined
    std::string literal;               // error: the message as a JSON string
  };
  // What the page does, per poll, before it answers.
  std::function<void(FakePage&, int poll)> on_poll;
  bool window = true;
  bool runtime = true;
  bool drop_start = false;   // the start's reply never comes
  bool drop_polls = false;   // poll replies do not come while set
  std::set<std::string> silent;  // keys whose polls are never answered
  std::optional<std::string> start_override;
  std::optional<std::string> poll_override;
  std::string doc = "d1";
  std::map<std::string, Entry> store;
  std::vector<std::string> forgotten;
  std::vector<std::size_t> rooms;
  std::vector<std::size_t> froms;   // where each poll asked its slice to begin
  std::size_t slice = kEvalSliceBytes;
  std::size_t largest_reply = 0;
  std::set<std::string> reading;    // keys with a slice out and more to come
  std::size_t most_reading = 0;
  int polls = 0;

  void settle_value(const std::optional<std::string>& json) {
    for (auto& [key, e] : store) e = Entry{"done", doc, json, ""};
  }
  void settle_error_literal(const std::string& literal) {
    for (auto& [key, e] : store) e = Entry{"error", doc, std::nullopt, literal};
  }
  void settle_error(const std::string& message) { settle_error_literal(nlohmann::json(message).dump()); }
  void navigate(std::string new_doc) {
    doc = std::move(new_doc);
    store.clear();
  }
  nlohmann::json record(const std::string& state) const { return {{"state", state}, {"doc", doc}}; }

  // The reply to an evaluation; none when it never comes.
  std::optional<EvalAnswer> answer(const std::string& script, Call call) {
    // A view that is going away may leave a poll unanswered for good.
    if (call == Call::Poll && drop_polls) return std::nullopt;
    if (!window) return EvalAnswer{false, std::nullopt};
    const std::string key = find(script, "\"([0-9a-f]{32})\"");
    if (call == Call::Start) {
      if (drop_start) {
        store[key] = Entry{"pending", doc};
        return std::nullopt;
      }
      if (start_override) return EvalAnswer{true, start_override};
      if (!runtime) return EvalAnswer{true, "\"no-runtime\""};
      if (store.contains(key)) return EvalAnswer{true, record("taken").dump()};
      store[key] = Entry{"pending", doc};
      return EvalAnswer{true, record("started").dump()};
    }
    const std::size_t room = std::stoull(find(script, ",([0-9]+),[0-9]+\\)"));
    const std::size_t from = std::stoull(find(script, ",([0-9]+)\\)"));
    rooms.push_back(room);
    froms.push_back(from);
    if (silent.contains(key)) return std::nullopt;
    if (on_poll) on_poll(*this, polls);
    ++polls;
    if (poll_override) return EvalAnswer{true, poll_override};
    auto reply = read(key, room, from);
    largest_reply = std::max(largest_reply, reply.text->size());
    return reply;
  }

  // The runtime's read: a settled text larger than a slice comes in slices
  // that never split a character (here counted in bytes; the host takes the
  // offset as the page gives it).
  EvalAnswer read(const std::string& key, std::size_t room, std::size_t from) {
    if (!runtime) return EvalAnswer{true, "no-runtime"};
    auto it = store.find(key);
    if (it == store.end()) return EvalAnswer{true, record("missing").dump()};
    const Entry& e = it->second;
    const bool settled = (e.state == "done" && e.value) || e.state == "error";
    const std::size_t size = e.state == "error" ? e.literal.size() : e.value ? e.value->size() : 0;
    if (settled && size > room) {
      return EvalAnswer{true, nlohmann::json{{"state", "held"}, {"doc", e.doc}, {"size", size}}.dump()};
    }
    if (settled) {
      const std::string head = e.state == "done" ? "done\n" : "error\n";
      const std::string& text = e.state == "done" ? *e.value : e.literal;
      if (from == 0 && size <= slice) return EvalAnswer{true, head + e.doc + "\n" + text};
      std::size_t end = std::min(text.size(), from + slice);
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
      const std::string part = text.substr(from, end - from);
      if (end == text.size()) {
        reading.erase(key);
        return EvalAnswer{true, head + e.doc + "\n" + part};
      }
      reading.insert(key);
      most_reading = std::max(most_reading, reading.size());
      return EvalAnswer{true, "part\n" + e.doc + "\n" + std::to_string(end) + "\n" + part};
    }
    nlohmann::json r{{"state", e.state}, {"doc", e.doc}};
    if (e.state == "done") r["value"] = nullptr;
    return EvalAnswer{true, r.dump()};
  }

  void forget(const std::string& script) {
    const std::string key = find(script, "\"([0-9a-f]{32})\"");
    forgotten.push_back(key);
    store.erase(key);
  }

 private:
  static std::string find(const std::string& script, const char* pattern) {
    std::smatch match;
    const bool found = std::regex_search(script, match, std::regex(pattern));
    EXPECT_TRUE(found) << script.substr(0, 200);
    return found ? match[1].str() : std::string("0");
  }
};

// The loop with the page behind its operations. Replies come at once unless
// the page keeps them; the clock moves only to when the loop is due.
struct Rig {
  struct Out {
    std::uint64_t run;
    std::string label;
    std::string script;
    Call call;
  };
  std::shared_ptr<EvalSlots> slots = std::make_shared<EvalSlots>();
  FakePage page;
  Clock::time_point now{};
  std::vector<Out> out;     // evaluations not answered yet
  std::vector<std::string> forget_labels;
  std::vector<std::uint64_t> probes;
  std::vector<EvalResult> answers;
  std::vector<std::function<void()>> sent;  // hooks of answers the writer has not taken
  bool writer_takes = true;                 // the writer takes each answer at once
  bool queue_full = false;
  std::size_t most_bytes = 0;
  int keys = 0;
  EvalLoop loop{slots, ops()};

  EvalLoopOps ops() {
    EvalLoopOps ops;
    ops.evaluate = [this](std::uint64_t run, const std::string& label, const std::string& script, Call call) {
      out.push_back(Out{run, label, script, call});
    };
    ops.evaluate_without_reply = [this](const std::string& label, const std::string& script) {
      forget_labels.push_back(label);
      if (page.window) page.forget(script);
    };
    ops.probe = [this](std::uint64_t run, const std::string&) {
      probes.push_back(run);
      if (!page.window) loop.on_closed(run);
    };
    ops.hand_over = [this](std::optional<ipc::IpcCommand>& answer, std::function<void()> hook) {
      if (queue_full) return false;
      answers.push_back(*answer->get_if<EvalResult>());
      answer.reset();
      if (writer_takes) {
        hook();
      } else {
        sent.push_back(std::move(hook));
      }
      return true;
    };
    ops.new_key = [this] { return keys++ == 0 ? kKey : fmt::format("{:032x}", keys); };
    return ops;
  }

  void request(const std::string& script, const std::string& request_id = "r1") {
    ASSERT_EQ(slots->take("1"), std::nullopt);
    loop.on_request(ipc::IpcEvent::BrowserEvalScript{request_id, "1", script}, now);
    round();
  }
  // Hands the page's replies to the loop and runs its rounds until nothing
  // more is answered at this moment.
  void round() {
    while (true) {
      std::vector<Out> pending;
      pending.swap(out);
      bool answered = false;
      for (auto& o : pending) {
        auto reply = page.answer(o.script, o.call);
        if (!reply) {
          kept.push_back(std::move(o));
          continue;
        }
        answered = true;
        if (o.call == Call::Start) {
          loop.on_started(o.run, std::move(*reply), now);
        } else {
          loop.on_polled(o.run, std::move(*reply), now);
        }
      }
      loop.advance(now);
      most_bytes = std::max(most_bytes, slots->bytes_held());
      if (!answered && out.empty()) return;
    }
  }
  // Moves the clock to when the loop is next due and runs a round; false
  // when nothing is due.
  bool tick() {
    const auto due = loop.due(now);
    if (due == Clock::time_point::max()) return false;
    now = std::max(now, due);
    round();
    return true;
  }
  void run_until_answered(std::size_t count = 1, int limit = 100000) {
    for (int i = 0; answers.size() < count && i < limit && tick(); ++i) {
    }
  }
  // Replies the page kept back, handed over now.
  void release_kept() {
    out.insert(out.end(), kept.begin(), kept.end());
    kept.clear();
    round();
  }
  std::vector<Out> kept;
};

EvalResult run(Rig& rig, const std::string& script = "1+1") {
  rig.request(script);
  rig.run_until_answered();
  EXPECT_EQ(rig.answers.size(), 1u);
  return rig.answers.empty() ? EvalResult{} : rig.answers.front();
}

TEST(TabEval, ValueArrivesAfterSomePolls) {
  Rig rig;
  rig.page.on_poll = [](FakePage& p, int poll) {
    if (poll == 3) p.settle_value("\"abc\"");
  };
  const auto answer = run(rig);
  EXPECT_EQ(answer.result, "\"abc\"");
  EXPECT_EQ(answer.error, std::nullopt);
  EXPECT_EQ(rig.page.polls, 4);
  EXPECT_EQ(rig.now - Clock::time_point{}, 300ms);
  // The finished run tells the page to forget it, and gives its place back.
  EXPECT_EQ(rig.page.forgotten, std::vector<std::string>{kKey});
  EXPECT_EQ(rig.forget_labels, std::vector<std::string>{"browser_tab_1"});
  EXPECT_TRUE(rig.page.store.empty());
  EXPECT_EQ(rig.loop.runs(), 0u);
  EXPECT_EQ(rig.slots->bytes_held(), 0u);
  for (std::size_t i = 0; i < kEvalRunsPerTab; ++i) EXPECT_EQ(rig.slots->take("1"), std::nullopt);
}

TEST(TabEval, UndefinedValueAnswersNeitherResultNorError) {
  Rig rig;
  rig.page.on_poll = [](FakePage& p, int) { p.settle_value(std::nullopt); };
  const auto answer = run(rig);
  EXPECT_EQ(answer.result, std::nullopt);
  EXPECT_EQ(answer.error, std::nullopt);
}

TEST(TabEval, FailuresByCase) {
  struct Case {
    const char* name;
    std::function<void(FakePage&)> setup;
    std::string error;
    bool forgets = true;
  };
  const std::vector<Case> cases = {
      {"page error", [](FakePage& p) { p.on_poll = [](FakePage& p, int) { p.settle_error("boom"); }; }, "boom"},
      {"reload during the run", [](FakePage& p) {
         p.on_poll = [](FakePage& p, int poll) { if (poll == 2) p.navigate("d2"); };
       }, "The page navigated or reloaded before the script finished"},
      {"new document settled under the same key", [](FakePage& p) {
         p.on_poll = [](FakePage& p, int poll) {
           if (poll != 1) return;
           p.doc = "d2";
           p.settle_value("1");
         };
       }, "The page navigated or reloaded before the script finished"},
      {"runtime gone", [](FakePage& p) { p.on_poll = [](FakePage& p, int) { p.runtime = false; }; },
       "The page navigated or reloaded before the script finished"},
      {"window closed", [](FakePage& p) { p.on_poll = [](FakePage& p, int poll) { if (poll == 2) p.window = false; }; },
       "The tab closed before the script finished", false},
      {"no window", [](FakePage& p) { p.window = false; }, "Tab not found", false},
      {"no runtime", [](FakePage& p) { p.runtime = false; },
       "The script could not start: the tab's page has no eval runtime"},
      {"key taken", [](FakePage& p) { p.store[kKey] = FakePage::Entry{"pending", p.doc}; },
       "The script could not start: its key was already in use on the page"},
      {"script did not parse", [](FakePage& p) { p.start_override = "null"; },
       "The script could not run (is it a valid JavaScript expression?): completion \"null\""},
      {"started without doc", [](FakePage& p) { p.start_override = R"({"state":"started"})"; },
       "The script could not run (is it a valid JavaScript expression?): completion \"{\\\"state\\\":\\\"started\\\"}\""},
      {"unreadable poll", [](FakePage& p) { p.poll_override = "42\n"; },
       "Unreadable script result from the page: \"42\\n\""},
      {"unknown state", [](FakePage& p) { p.poll_override = R"({"state":"weird","doc":"d1"})"; },
       "Unreadable script result from the page: \"{\\\"state\\\":\\\"weird\\\",\\\"doc\\\":\\\"d1\\\"}\""},
      {"never settles", [](FakePage&) {}, "The script did not finish within 90 s"},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.setup(rig.page);
    const auto answer = run(rig);
    EXPECT_EQ(answer.error, c.error) << c.name;
    EXPECT_EQ(answer.result, std::nullopt) << c.name;
    EXPECT_EQ(rig.forget_labels.size(), c.forgets ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.loop.runs(), 0u) << c.name;
  }
}

TEST(TabEval, TimeLimitCountsWholeSecondsFromTheStartReply) {
  Rig rig;
  run(rig);
  // 90 s at 100 ms a poll: the poll that sees 90 whole seconds ends the run.
  EXPECT_EQ(rig.page.polls, 901);
  EXPECT_EQ(rig.now - Clock::time_point{}, 90s);
}

TEST(TabEval, StartWithoutReplyIsGivenUpOnAndItsLateReplyChangesNothing) {
  Rig rig;
  rig.page.drop_start = true;
  rig.page.on_poll = [](FakePage& p, int poll) {
    if (poll == 1) p.settle_value("[1,2]");
  };
  rig.request("1");
  // Nothing is polled while the start is out.
  EXPECT_EQ(rig.page.polls, 0);
  rig.run_until_answered();
  ASSERT_EQ(rig.answers.size(), 1u);
  EXPECT_EQ(rig.answers[0].result, "[1,2]");
  // Given up on after 5 s; then the polls found the outcome.
  EXPECT_EQ(rig.now - Clock::time_point{}, kEvalReplyWait + 100ms);
  rig.page.drop_start = false;
  rig.release_kept();
  EXPECT_EQ(rig.answers.size(), 1u);
}

TEST(TabEval, AbsentPollRepliesCountTowardTheLimitAndAreNotAskedAgain) {
  // A poll that stays out is waited for, never sent again; each 5 s of
  // waiting counts as an absent reply and looks whether the window is there.
  Rig rig;
  rig.request("1");
  rig.page.drop_polls = true;
  rig.run_until_answered(1, 5);
  EXPECT_EQ(rig.kept.size(), 1u);
  EXPECT_EQ(rig.probes.size(), 4u);
  EXPECT_TRUE(rig.answers.empty());
  // Its late reply is still read.
  rig.page.drop_polls = false;
  rig.page.settle_value("7");
  rig.release_kept();
  ASSERT_EQ(rig.answers.size(), 1u);
  EXPECT_EQ(rig.answers[0].result, "7");
  EXPECT_EQ(rig.page.forgotten, std::vector<std::string>{kKey});

  // Without any reply the run ends at the time limit.
  Rig silent;
  silent.request("1");
  silent.page.drop_polls = true;
  silent.run_until_answered();
  ASSERT_EQ(silent.answers.size(), 1u);
  EXPECT_EQ(silent.answers[0].error, "The script did not finish within 90 s");
  EXPECT_EQ(silent.kept.size(), 1u);
  EXPECT_EQ(silent.probes.size(), 18u);
  EXPECT_EQ(silent.forget_labels.size(), 1u);
}

TEST(TabEval, ProbeOfAWindowThatWentAwayEndsTheRun) {
  Rig rig;
  rig.request("1");
  rig.page.drop_polls = true;
  rig.page.window = false;
  rig.run_until_answered();
  ASSERT_EQ(rig.answers.size(), 1u);
  EXPECT_EQ(rig.answers[0].error, kEvalTabClosed);
  EXPECT_EQ(rig.probes.size(), 1u);
  EXPECT_EQ(rig.now - Clock::time_point{}, kEvalPollPause + kEvalReplyWait);
  EXPECT_TRUE(rig.forget_labels.empty());
  // The poll's late reply finds no run.
  rig.page.window = true;
  rig.page.drop_polls = false;
  rig.release_kept();
  EXPECT_EQ(rig.answers.size(), 1u);
}

TEST(TabEval, AnswerWaitsForRoomInTheWritersQueue) {
  Rig rig;
  rig.queue_full = true;
  rig.page.on_poll = [](FakePage& p, int) { p.settle_value("1"); };
  rig.request("1");
  for (int i = 0; i < 10; ++i) rig.tick();
  EXPECT_TRUE(rig.answers.empty());
  EXPECT_EQ(rig.loop.runs(), 1u);
  // Offered again every round, not every poll: the page was polled once.
  EXPECT_EQ(rig.page.polls, 1);
  EXPECT_EQ(rig.loop.due(rig.now), rig.now + EvalLoop::kRetry);
  rig.queue_full = false;
  rig.tick();
  ASSERT_EQ(rig.answers.size(), 1u);
  EXPECT_EQ(rig.answers[0].result, "1");
  EXPECT_EQ(rig.page.forgotten.size(), 1u);
}

TEST(TabEval, SettledResultsWaitInTheirPagesUntilTheHostHasRoom) {
  // Four results of 30 MiB each: the host reads one out of its page only
  // when it fits beside the answers it holds, which it holds until the
  // relay's writer has taken them.
  constexpr std::size_t kSize = std::size_t{30} << 20;
  Rig rig;
  rig.writer_takes = false;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(rig.slots->take("1"), std::nullopt);
    rig.loop.on_request(ipc::IpcEvent::BrowserEvalScript{fmt::format("r{}", i), "1", "v"}, rig.now);
  }
  rig.round();
  rig.page.settle_value("\"" + std::string(kSize - 2, 'x') + "\"");
  for (int i = 0; i < 100 && rig.answers.size() < 3; ++i) rig.tick();
  ASSERT_EQ(rig.answers.size(), 3u);
  // The fourth waits in its page, unpolled, long after the time limit: a
  // settled result is not late.
  const int polls = rig.page.polls;
  while (rig.now - Clock::time_point{} < kEvalTimeLimit + 10s) rig.tick();
  EXPECT_EQ(rig.answers.size(), 3u);
  EXPECT_EQ(rig.page.polls, polls);
  EXPECT_EQ(rig.slots->bytes_held(), 3 * kSize);
  rig.sent.front()();
  rig.tick();
  rig.tick();
  ASSERT_EQ(rig.answers.size(), 4u);
  for (const auto& answer : rig.answers) {
    EXPECT_EQ(answer.error, std::nullopt);
    EXPECT_EQ(answer.result.value_or("").size(), kSize);
  }
  EXPECT_LE(rig.most_bytes, kEvalBytesHeld);
  // One read at a time, a slice at a time, though three would fit.
  EXPECT_EQ(rig.page.most_reading, 1u);
  EXPECT_LE(rig.page.largest_reply, kEvalSliceBytes + 64);
  for (std::size_t i = 1; i < rig.sent.size(); ++i) rig.sent[i]();
  EXPECT_EQ(rig.slots->bytes_held(), 0u);
  EXPECT_EQ(rig.page.forgotten.size(), 4u);
}

TEST(TabEval, ResultsThatFitThePollsRoomComeBackWithThePollThatFindsThem) {
  // The first poll out takes the open room: a result of up to a slice comes
  // back with it; one byte more is found held and read at once (not a pause
  // later), with the room of its own size, in two slices.
  const auto string_of = [](std::size_t bytes) { return "\"" + std::string(bytes - 2, 'a') + "\""; };
  struct Case {
    std::size_t size;
    std::vector<std::size_t> rooms;
  };
  const Case cases[] = {
      {kEvalOpenRoom, {kEvalOpenRoom, kEvalOpenRoom}},
      {kEvalOpenRoom + 1, {kEvalOpenRoom, kEvalOpenRoom, kEvalOpenRoom + 1, kEvalOpenRoom + 1}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.page.on_poll = [&](FakePage& p, int poll) {
      if (poll == 1) p.settle_value(string_of(c.size));
    };
    EXPECT_EQ(run(rig).result.value_or("").size(), c.size);
    EXPECT_EQ(rig.page.rooms, c.rooms) << c.size;
    EXPECT_EQ(rig.now - Clock::time_point{}, kEvalPollPause) << c.size;
    EXPECT_EQ(rig.slots->bytes_held(), 0u) << c.size;
  }
  // One poll at a time holds the open room: while another run's poll holds
  // it (its page is busy), a poll takes the quick room, and a result of one
  // byte more than that is held.
  for (const std::size_t size : {kEvalQuickRoom, kEvalQuickRoom + 1}) {
    Rig rig;
    rig.page.silent.insert(kKey);
    rig.request("busy", "r1");
    rig.page.on_poll = [&](FakePage& p, int) { p.store[fmt::format("{:032x}", 2)] = {"done", p.doc, string_of(size), ""}; };
    rig.request("quick", "r2");
    ASSERT_EQ(rig.answers.size(), 1u) << size;
    EXPECT_EQ(rig.answers[0].result.value_or("").size(), size);
    const std::vector<std::size_t> quick{kEvalOpenRoom, kEvalQuickRoom};
    const std::vector<std::size_t> held{kEvalOpenRoom, kEvalQuickRoom, size};
    EXPECT_EQ(rig.page.rooms, size == kEvalQuickRoom ? quick : held) << size;
    EXPECT_EQ(rig.now - Clock::time_point{}, 0ms) << size;
    // The busy page answers at last: the open room is free for the next.
    rig.page.silent.clear();
    rig.page.on_poll = nullptr;
    rig.release_kept();
    EXPECT_EQ(rig.slots->bytes_held(), 0u) << size;
    rig.request("next", "r3");
    EXPECT_EQ(rig.page.rooms.back(), kEvalOpenRoom) << size;
  }
}

TEST(TabEval, AHeldResultTakesTheRoomThatComesFreeBeforeOtherRunsPolls) {
  // Answers that the relay's writer has not taken yet leave one quick room
  // free when a 1 MiB result settles, so it waits in its page. Another run's
  // poll goes out meanwhile and stays out (its page is busy). Had that poll
  // taken the quick room, the room that comes free next would fall short of
  // the waiting result by that much for as long as the poll stayed out.
  constexpr std::size_t kSize = std::size_t{1} << 20;
  Rig rig;
  rig.slots->hold_bytes(kEvalBytesHeld - kEvalQuickRoom);
  rig.page.on_poll = [](FakePage& p, int poll) {
    if (poll == 0) p.store[kKey] = FakePage::Entry{"done", p.doc, "\"" + std::string(kSize - 2, 'w') + "\"", ""};
  };
  rig.request("w", "r1");
  ASSERT_EQ(rig.loop.runs(), 1u);
  rig.page.silent.insert(fmt::format("{:032x}", 2));
  rig.request("p", "r2");
  EXPECT_EQ(rig.kept.size(), 1u);
  // The writer takes answers: the room for the result and half a quick
  // room more come free.
  rig.slots->give_back_bytes(kSize - kEvalQuickRoom / 2);
  rig.tick();
  rig.tick();
  ASSERT_EQ(rig.answers.size(), 1u);
  EXPECT_EQ(rig.answers[0].request_id, "r1");
  EXPECT_EQ(rig.answers[0].result.value_or("").size(), kSize);
  // The other run's poll went out with no room of its own.
  EXPECT_EQ(rig.page.rooms, (std::vector<std::size_t>{kEvalQuickRoom, 0, kSize}));
  EXPECT_LE(rig.most_bytes, kEvalBytesHeld);
}

TEST(TabEval, AHeldRecordLargerThanAnyOutcomeIsUnreadableAndReservesNothing) {
  // No outcome of the runtime's is larger than kEvalHeldLimit: a record
  // that says so is not the runtime's, and its room is never taken.
  for (const std::uint64_t size : {std::uint64_t{kEvalHeldLimit} + 1, std::uint64_t{1} << 62}) {
    Rig rig;
    const std::string held = fmt::format(R"({{"state":"held","doc":"d1","size":{}}})", size);
    rig.page.poll_override = held;
    rig.request("1");
    // Taken for a result, it would be polled for again and again.
    rig.run_until_answered(1, 100);
    ASSERT_EQ(rig.answers.size(), 1u) << size;
    EXPECT_EQ(rig.answers[0].error, "Unreadable script result from the page: " + quoted_text(held)) << size;
    EXPECT_LE(rig.most_bytes, kEvalOpenRoom) << size;
    EXPECT_EQ(rig.page.polls, 1) << size;
    EXPECT_EQ(rig.slots->bytes_held(), 0u) << size;
  }
}

TEST(TabEval, LargeOutcomesComeInSlicesAndArriveWhole) {
  // A settled outcome larger than a slice is read in several polls, each in
  // the room taken for the whole, and arrives exactly as one reply would
  // have carried it; the page forgets it only after the last slice.
  const std::size_t s = kEvalSliceBytes;
  const std::string smiley = "\xF0\x9F\x98\x80";
  // A four-byte character across the first slice's end, and another
  // across the second's.
  const std::string value = "\"" + std::string(s - 3, 'a') + smiley + std::string(s - 2, 'b') + smiley +
                            std::string(s / 2, 'c') + "\"";
  // Escapes across the ends of the slices: decoded once whole.
  const std::string literal = "\"" + std::string(s - 2, 'x') + "\\n" + std::string(s - 3, 'y') +
                              "\\ud83d\\ude00" + "\\\"" + "\"";
  const std::string message = std::string(s - 2, 'x') + "\n" + std::string(s - 3, 'y') + smiley + "\"";
  struct Case {
    const char* name;
    std::function<void(FakePage&)> settle;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::size_t slices;
  };
  const std::string too_large = "\"" + std::string(kEvalResultLimit - 1, 'z') + "\"";
  const Case cases[] = {
      {"value", [&](FakePage& p) { p.settle_value(value); }, value, std::nullopt, 3},
      {"failure", [&](FakePage& p) { p.settle_error_literal(literal); }, std::nullopt, message, 3},
      // The host counts the bytes of the whole again.
      {"value past the limit", [&](FakePage& p) { p.settle_value(too_large); }, std::nullopt,
       kEvalResultTooLarge, 13},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::size_t most_bytes = 0;
    rig.page.on_poll = [&](FakePage& p, int poll) {
      if (poll == 0) c.settle(p);
      // Every slice before the last finds the outcome still in the page.
      if (poll > 1) {
        EXPECT_TRUE(p.forgotten.empty()) << c.name;
      }
      most_bytes = std::max(most_bytes, rig.slots->bytes_held());
    };
    const auto answer = run(rig);
    EXPECT_TRUE(answer.result == c.result) << c.name;
    EXPECT_TRUE(answer.error == c.error) << c.name;
    // The quick poll finds it held, then one poll a slice.
    ASSERT_EQ(rig.page.polls, static_cast<int>(1 + c.slices)) << c.name;
    const std::size_t size = rig.page.rooms[1];
    EXPECT_GT(size, s) << c.name;
    for (std::size_t i = 1; i < rig.page.rooms.size(); ++i) EXPECT_EQ(rig.page.rooms[i], size) << c.name;
    EXPECT_EQ(rig.page.froms[1], 0u) << c.name;
    for (std::size_t i = 2; i < rig.page.froms.size(); ++i) EXPECT_GT(rig.page.froms[i], rig.page.froms[i - 1]);
    EXPECT_LE(rig.page.largest_reply, s + 64) << c.name;
    EXPECT_EQ(most_bytes, size) << c.name;
    EXPECT_EQ(rig.page.forgotten, std::vector<std::string>{kKey}) << c.name;
    EXPECT_EQ(rig.slots->bytes_held(), 0u) << c.name;
  }
  // The room was free: the first slice went out with the poll that found
  // the outcome held, and the others after it, without the pause between
  // polls.
  Rig timed;
  timed.page.on_poll = [&](FakePage& p, int poll) {
    if (poll == 0) p.settle_value(value);
  };
  run(timed);
  EXPECT_EQ(timed.now - Clock::time_point{}, 0ms);
}

TEST(TabEval, TheNextSliceIsAskedForBeforeThisOneIsTakenIn) {
  // The poll for the next slice goes out with the reply that brings this
  // one, not in the loop's round after it is taken in.
  Rig rig;
  rig.page.on_poll = [](FakePage& p, int poll) {
    if (poll == 0) p.settle_value("\"" + std::string(2 * kEvalSliceBytes, 'v') + "\"");
  };
  ASSERT_EQ(rig.slots->take("1"), std::nullopt);
  rig.loop.on_request(ipc::IpcEvent::BrowserEvalScript{"r1", "1", "x"}, rig.now);
  // Answers the evaluation that is out; true when it was a poll.
  auto answer = [&rig] {
    Rig::Out o = rig.out.front();
    rig.out.erase(rig.out.begin());
    auto reply = rig.page.answer(o.script, o.call);
    if (o.call == Call::Start) {
      rig.loop.on_started(o.run, std::move(*reply), rig.now);
    } else {
      rig.loop.on_polled(o.run, std::move(*reply), rig.now);
    }
  };
  answer();  // the start
  // The poll that finds the result held, then the poll with its room, each
  // sent by the loop's round.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(rig.out.size(), 0u) << i;
    rig.loop.advance(rig.now);
    ASSERT_EQ(rig.out.size(), 1u) << i;
    answer();
  }
  // That poll brought the first slice: the second is out already.
  ASSERT_EQ(rig.out.size(), 1u);
  answer();
  ASSERT_EQ(rig.out.size(), 1u);
  answer();
  EXPECT_EQ(rig.page.froms, (std::vector<std::size_t>{0, 0, kEvalSliceBytes, 2 * kEvalSliceBytes}));
  // The last slice: nothing more is asked for, and the answer is whole.
  EXPECT_TRUE(rig.out.empty());
  rig.loop.advance(rig.now);
  ASSERT_EQ(rig.answers.size(), 1u);
  EXPECT_EQ(rig.answers[0].result.value_or("").size(), 2 * kEvalSliceBytes + 2);
  EXPECT_EQ(rig.slots->bytes_held(), 0u);
}

TEST(TabEval, ASlicedReadEndsWhenItsDocumentOrTabGoes) {
  // Between two slices the page may navigate or the tab close: the run ends
  // as it would have without slices, and gives back the room it took.
  struct Case {
    const char* name;
    std::function<void(FakePage&, int)> at;
    std::string error;
    bool forgets = true;
  };
  const Case cases[] = {
      {"slice from another document", [](FakePage& p, int poll) {
         if (poll == 2) p.store.begin()->second.doc = "d2";
       }, "The page navigated or reloaded before the script finished"},
      {"navigated", [](FakePage& p, int poll) { if (poll == 2) p.navigate("d2"); },
       "The page navigated or reloaded before the script finished"},
      {"runtime gone", [](FakePage& p, int poll) { if (poll == 2) p.runtime = false; },
       "The page navigated or reloaded before the script finished"},
      // The first slice is answered; the next finds no window.
      {"tab closed", [](FakePage& p, int poll) { if (poll == 1) p.window = false; }, kEvalTabClosed, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.page.on_poll = [&c](FakePage& p, int poll) {
      if (poll == 0) p.settle_value("\"" + std::string(3 * kEvalSliceBytes, 'v') + "\"");
      c.at(p, poll);
    };
    const auto answer = run(rig);
    EXPECT_EQ(answer.error, c.error) << c.name;
    EXPECT_EQ(answer.result, std::nullopt) << c.name;
    // It ended between slices.
    EXPECT_EQ(rig.page.froms.back(), c.forgets ? kEvalSliceBytes : 0u) << c.name;
    EXPECT_EQ(rig.forget_labels.size(), c.forgets ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.slots->bytes_held(), 0u) << c.name;
    EXPECT_EQ(rig.loop.runs(), 0u) << c.name;
  }
}

TEST(TabEval, FailureTextsArriveWhole) {
  // The page writes its message as a JSON string: a NUL and a lone
  // surrogate come through it, and so does what follows them.
  struct Case {
    std::string literal;
    std::string message;
  };
  const Case cases[] = {
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("x\ud800y")", "x\xEF\xBF\xBDy"},
      {R"("x\udc00")", "x\xEF\xBF\xBD"},
      {R"("\ud83d\ude00 \u00e9\n\"\\\/\t")", "\xF0\x9F\x98\x80 \xC3\xA9\n\"\\/\t"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.page.on_poll = [&c](FakePage& p, int) { p.settle_error_literal(c.literal); };
    EXPECT_EQ(run(rig).error, c.message) << c.literal;
  }
  for (const std::string bad : {"a", R"("a)", R"("a\x")", R"("\u12")", "\"a\nb\"", R"("a"b")"}) {
    EXPECT_EQ(parse_eval_reply("error\nd\n" + bad).kind, EvalReply::Kind::Unreadable) << bad;
  }
}

TEST(TabEval, ResultLimitIsTheBytesTheRelayReceives) {
  // A value's JSON text of exactly 48 MiB goes; one byte more does not; and
  // whatever fits must also fit the relay's line once escaped again there.
  // Each refusal names the limit the text is past.
  struct Case {
    std::string value;
    const char* refusal;  // nullptr: it fits
  };
  const Case cases[] = {
      {"\"" + std::string(kEvalResultLimit - 2, 'a') + "\"", nullptr},
      {"\"" + std::string(kEvalResultLimit - 1, 'a') + "\"", kEvalResultTooLarge},
      {std::string(kEvalLineRoom / 2 - 1, '"'), nullptr},
      {std::string(kEvalLineRoom / 2, '"'), kEvalResultLineTooLong},  // 31.5 MiB of text, past the line
  };
  // The bytes, not the characters: 24 Mi two-byte characters are 48 MiB.
  std::string two_byte;
  for (std::size_t i = 0; i < kEvalResultLimit / 2; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(eval_result_too_large(two_byte), nullptr);
  EXPECT_STREQ(eval_result_too_large(two_byte + "a"), kEvalResultTooLarge);
  const auto t0 = Clock::time_point{};
  for (const auto& c : cases) {
    const char* refusal = eval_result_too_large(c.value);
    EXPECT_EQ(refusal == nullptr ? "" : std::string(refusal), c.refusal == nullptr ? "" : c.refusal) << c.value.size();
    EvalRun run(kKey, "1");
    run.on_start(EvalAnswer{true, R"({"state":"started","doc":"d"})"}, t0);
    run.on_poll(EvalAnswer{true, "done\nd\n" + c.value}, t0 + 1s);
    ASSERT_TRUE(run.done());
    EXPECT_TRUE(run.forgets());
    if (c.refusal == nullptr) {
      EXPECT_EQ(run.outcome().error, std::nullopt) << c.value.size();
      EXPECT_EQ(run.outcome().result.value_or("").size(), c.value.size());
    } else {
      EXPECT_EQ(run.outcome().error, c.refusal) << c.value.size();
      EXPECT_EQ(run.outcome().result, std::nullopt);
    }
  }
}

TEST(TabEval, PageMessagesAboveTheLimitFailAsTooLarge) {
  // The page's message goes to the relay like a value: within the same
  // limits it is carried whole, past them the answer is the size error,
  // also when the reply is a record too long to be worth reading at all.
  enum class Form { Line, Record };
  struct Case {
    std::string message;
    Form form;
    const char* refusal;  // nullptr: carried whole
  };
  const Case cases[] = {
      {std::string(kEvalResultLimit, 'a'), Form::Line, nullptr},
      {std::string(kEvalResultLimit + 1, 'a'), Form::Line, kEvalResultTooLarge},
      {std::string(kEvalLineRoom / 2, '"'), Form::Line, kEvalResultLineTooLong},
      {std::string(kEvalResultLimit + kEvalRecordOverhead, 'a'), Form::Record, kEvalResultTooLarge},
  };
  const auto t0 = Clock::time_point{};
  for (const auto& c : cases) {
    EvalRun run(kKey, "1");
    run.on_start(EvalAnswer{true, R"({"state":"started","doc":"d"})"}, t0);
    std::string reply = c.form == Form::Line ? "error\nd\n" : R"({"state":"error","doc":"d","error":)";
    json_string::append_quoted(reply, c.message);
    if (c.form == Form::Record) reply += "}";
    run.on_poll(EvalAnswer{true, std::move(reply)}, t0 + 1s);
    ASSERT_TRUE(run.done());
    EXPECT_TRUE(run.forgets());
    EXPECT_EQ(run.outcome().result, std::nullopt);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(run.outcome().error == c.message) << c.message.size();
    } else {
      EXPECT_EQ(run.outcome().error, c.refusal) << c.message.size();
    }
  }
}

TEST(TabEval, RunFedOutOfOrderKeepsItsFirstOutcome) {
  // The poller hands replies over as they come: a closing that overtakes a
  // poll's reply decides, and nothing after the outcome changes it.
  EvalRun run(kKey, "1");
  const auto t0 = std::chrono::steady_clock::time_point{};
  run.on_start(EvalAnswer{true, R"({"state":"started","doc":"d"})"}, t0);
  run.on_poll(EvalAnswer{true, R"({"state":"pending","doc":"d"})"}, t0 + 1s);
  EXPECT_FALSE(run.done());
  run.on_closed();
  run.on_poll(EvalAnswer{true, R"({"state":"done","doc":"d","value":"1"})"}, t0 + 2s);
  ASSERT_TRUE(run.done());
  EXPECT_EQ(run.outcome().error, kEvalTabClosed);
  EXPECT_FALSE(run.forgets());
  // A start that never answered counts its time from when it was given up.
  EvalRun late(kKey, "1");
  late.on_start(EvalAnswer{true, std::nullopt}, t0 + 5s);
  late.on_poll(EvalAnswer{true, std::nullopt}, t0 + 94s);
  EXPECT_FALSE(late.done());
  late.on_poll(EvalAnswer{true, R"({"state":"pending","doc":"d"})"}, t0 + 95s);
  EXPECT_EQ(late.outcome().error, "The script did not finish within 90 s");
  EXPECT_TRUE(late.forgets());
}

TEST(TabEval, ReplyParsingTable) {
  using Kind = EvalReply::Kind;
  struct Case {
    std::optional<std::string> reply;
    Kind kind;
    std::optional<std::string> doc;
  };
  const Case cases[] = {
      {std::nullopt, Kind::NoReply, std::nullopt},
      {R"({"state":"pending","doc":"a"})", Kind::Pending, "a"},
      {R"({"state":"done","doc":"a","value":"1"})", Kind::Done, "a"},
      {R"({"state":"done","doc":"a","value":null})", Kind::Done, "a"},
      {R"({"state":"error","doc":"a","error":"x"})", Kind::Error, "a"},
      {R"({"state":"error","doc":"a","error":5})", Kind::Unreadable, std::nullopt},
      {"error\na\n\"x\"", Kind::Error, "a"},
      {"error\na\n\"\"", Kind::Error, "a"},
      {"error\na\nx", Kind::Unreadable, std::nullopt},
      {"error\na\n", Kind::Unreadable, std::nullopt},
      {"error\nnot-hex\n\"x\"", Kind::Unreadable, std::nullopt},
      {"error\na", Kind::Unreadable, std::nullopt},
      {R"({"state":"held","doc":"a","size":123})", Kind::Held, "a"},
      {fmt::format(R"({{"state":"held","doc":"a","size":{}}})", kEvalHeldLimit), Kind::Held, "a"},
      {fmt::format(R"({{"state":"held","doc":"a","size":{}}})", kEvalHeldLimit + 1), Kind::Unreadable, std::nullopt},
      {R"({"state":"held","doc":"a","size":18446744073709551615})", Kind::Unreadable, std::nullopt},
      {R"({"state":"held","doc":"a","size":1e6})", Kind::Unreadable, std::nullopt},
      {R"({"state":"held","doc":"a","size":-1})", Kind::Unreadable, std::nullopt},
      {R"({"state":"held","doc":"a"})", Kind::Unreadable, std::nullopt},
      {R"({"state":"missing","doc":"b"})", Kind::Missing, "b"},
      {R"("no-runtime")", Kind::Missing, std::nullopt},
      {"no-runtime", Kind::Missing, std::nullopt},
      {R"("other")", Kind::Unreadable, std::nullopt},
      {"not json", Kind::Unreadable, std::nullopt},
      {"[]", Kind::Unreadable, std::nullopt},
      {R"({"state":"started","doc":"a"})", Kind::Unreadable, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_eval_reply(c.reply);
    EXPECT_EQ(parsed.kind, c.kind) << c.reply.value_or("<none>");
    EXPECT_EQ(parsed.doc, c.doc) << c.reply.value_or("<none>");
  }
  EXPECT_EQ(parse_eval_reply(R"({"state":"done","doc":"a","value":7})").value, std::nullopt);
  EXPECT_EQ(parse_eval_reply(R"({"state":"held","doc":"a","size":123})").size, 123u);
  // A failure's message comes as a JSON string, line feeds and all.
  EXPECT_EQ(parse_eval_reply("error\nab\n\"two\\nlines\"").text, "two\nlines");
}

TEST(TabEval, SettledValuesReadBackExactly) {
  // A poll finds a settled value as "done", the document id and the value's
  // JSON text on lines of their own, taken as they are.
  const std::string values[] = {
      "\"plain\"", "[1,\"a\\\"b\\\\c\"]", "\"line\\nfeed\"", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", "\"a\nb\"",
  };
  for (const auto& v : values) {
    const auto parsed = parse_eval_reply("done\nd1\n" + v);
    EXPECT_EQ(parsed.kind, EvalReply::Kind::Done) << v;
    EXPECT_EQ(parsed.doc, "d1") << v;
    EXPECT_EQ(parsed.value, v);
  }
  // Anything else of that start cannot be read, and says so with the text.
  for (const std::string text : {"done\n\n1", "done\nd1", "done\nd1\n", "done\nnot-hex\n1", "done\nd1\n\xff",
                                 "done\nd1\n\xed\xa0\x80", "done\nd1\n\xc3"}) {
    const auto parsed = parse_eval_reply(text);
    EXPECT_EQ(parsed.kind, EvalReply::Kind::Unreadable) << text;
    EXPECT_EQ(parsed.text, text);
  }
  // A value of none still comes as the record's JSON text.
  const auto none = parse_eval_reply(R"({"state":"done","doc":"d1","value":null})");
  EXPECT_EQ(none.kind, EvalReply::Kind::Done);
  EXPECT_EQ(none.value, std::nullopt);
}

TEST(TabEval, StepChecksTheTimeOnlyForPendingAndAbsentReplies) {
  EvalReply done{EvalReply::Kind::Done, "a", "1", ""};
  EXPECT_EQ(eval_step(done, true, 500).kind, EvalStep::Kind::Done);
  EvalReply pending{EvalReply::Kind::Pending, "a", std::nullopt, ""};
  EXPECT_EQ(eval_step(pending, true, 89).kind, EvalStep::Kind::Pending);
  EXPECT_EQ(eval_step(pending, true, 90).message, "The script did not finish within 90 s");
  EXPECT_EQ(eval_step(pending, false, 10).message, "The page navigated or reloaded before the script finished");
  EvalReply none;
  EXPECT_EQ(eval_step(none, true, 89).kind, EvalStep::Kind::Pending);
  EXPECT_EQ(eval_step(none, true, 90).message, "The script did not finish within 90 s");
}

TEST(TabEval, ScriptTexts) {
  EXPECT_EQ(build_eval_start_script(kKey, "document.title // note"),
            "(function(){var R=window.__velmorEval;if(!R)return 'no-runtime';return R.begin(\"" + kKey +
                "\",(async function(){return (document.title // note\n);})());})()");
  EXPECT_EQ(build_eval_poll_script(kKey, 65536),
            "(function(){var R=window.__velmorEval;return R?R.read(\"" + kKey + "\",65536,0):'no-runtime';})()");
  EXPECT_EQ(build_eval_poll_script(kKey, 65536, 1234),
            "(function(){var R=window.__velmorEval;return R?R.read(\"" + kKey + "\",65536,1234):'no-runtime';})()");
  EXPECT_EQ(build_eval_forget_script(kKey),
            "(function(){var R=window.__velmorEval;if(R)R.forget(\"" + kKey + "\");})()");
  const std::string a = eval_key(), b = eval_key();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
}

TEST(TabEval, QuotedTextEscapes) {
  static constexpr char kRaw[] = "a\"b\\c\td\re\nf\0g\x01h\x7f" "é";
  EXPECT_EQ(quoted_text(std::string(kRaw, sizeof kRaw - 1)),
            "\"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{1}h\\u{7f}é\"");
}

TEST(TabEval, AnswersKeepTheirRunsPlaceUntilTheirLinesAreInTheRelaysPipe) {
  using Result = EvalResult;
  const std::string tab_full = fmt::format("Too many scripts are running in this tab (the limit is {})", kEvalRunsPerTab);
  EvalSlots slots;
  for (std::size_t i = 0; i < kEvalRunsPerTab; ++i) ASSERT_EQ(slots.take("1"), std::nullopt);
  EXPECT_EQ(slots.take("1"), tab_full);
  // The relay's queue with the test as its writer, full of bounded commands
  // as behind a relay that does not read.
  const ipc::IpcCommand filler = ipc::IpcCommand::BrowserTabClosed{.tab_id = "f"};
  sidecar::CommandQueue queue(sidecar::queued_bytes(filler));
  ASSERT_TRUE(queue.push(filler));
  ASSERT_FALSE(queue.push(filler));
  auto give_back = [&slots] { slots.give_back("1"); };
  auto answer = [](const std::string& id) { return ipc::IpcCommand(outcome_reply(id, "1", Outcome::success("1"))); };

  // An answer is never dropped for want of room: its bytes are the
  // results' room, not the queue's.
  ASSERT_TRUE(queue.push(answer("a"), give_back, sidecar::Room::Reserved));
  // Queued is not written: the run still holds its place.
  EXPECT_EQ(slots.take("1"), tab_full);
  queue.written(std::move(*queue.next()));  // the filler
  auto taken = queue.next();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->command.get_if<Result>()->request_id, "a");
  // Taken by the writer is not written either.
  EXPECT_EQ(slots.take("1"), tab_full);
  queue.written(std::move(*taken));
  EXPECT_EQ(slots.take("1"), std::nullopt);
  EXPECT_EQ(slots.take("1"), tab_full);
  // An answer the relay never reads gives its place back when the relay is
  // let go.
  ASSERT_TRUE(queue.push(answer("b"), give_back, sidecar::Room::Reserved));
  queue.close();
  EXPECT_EQ(slots.take("1"), std::nullopt);

  // The limit in all tabs together.
  EvalSlots all;
  for (std::size_t i = 0; i < kEvalRunsInAll; ++i) ASSERT_EQ(all.take(std::to_string(i % 8)), std::nullopt);
  EXPECT_EQ(all.take("9"),
            fmt::format("Too many scripts are running in the built-in browser (the limit is {})", kEvalRunsInAll));
  all.give_back("3");
  EXPECT_EQ(all.take("9"), std::nullopt);

  // Bytes: room when it fits beside what is held, or when nothing is.
  EvalSlots bytes;
  EXPECT_TRUE(bytes.take_bytes(2 * kEvalBytesHeld));
  EXPECT_FALSE(bytes.take_bytes(1));
  bytes.give_back_bytes(2 * kEvalBytesHeld);
  EXPECT_TRUE(bytes.take_bytes(kEvalBytesHeld - 10));
  EXPECT_FALSE(bytes.take_bytes(11));
  EXPECT_TRUE(bytes.take_bytes(10));
  ASSERT_EQ(bytes.take("1"), std::nullopt);
  bytes.give_back("1", kEvalBytesHeld);
  EXPECT_EQ(bytes.bytes_held(), 0u);
}

}  // namespace
}  // namespace velmor::browser
