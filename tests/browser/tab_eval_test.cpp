// The evaluation protocol against a stand-in web view that plays the page
// runtime: a document id, a store of outcomes by key, and a clock that moves
// only when the protocol sleeps.
#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_string.hpp"
#include "browser/tab_eval.hpp"

namespace velmor::browser {
namespace {

using namespace std::chrono_literals;

class FakeTab {
 public:
  // What the page does with the script, per poll: nothing yet, or settle.
  std::function<void(FakeTab&, int poll)> on_poll;
  bool window = true;
  bool runtime = true;
  std::optional<std::string> start_override;  // a start reply other than the runtime's
  bool drop_start_reply = false;
  std::optional<std::string> poll_override;
  std::string doc = "d1";
  std::map<std::string, nlohmann::json> store;
  std::vector<std::string> forgotten;
  std::chrono::steady_clock::time_point clock{};
  int polls = 0;

  void settle(const nlohmann::json& record) {
    for (auto& [key, value] : store) value = record;
  }
  void navigate(std::string new_doc) {
    doc = std::move(new_doc);
    store.clear();
  }

  EvalOps ops() {
    EvalOps ops;
    ops.evaluate = [this](const std::string& script) -> EvalAnswer {
      if (!window) return {false, std::nullopt};
      const std::smatch key = find_key(script);
      if (script.find("R.begin(") != std::string::npos) {
        if (drop_start_reply) {
          store[key[1]] = record("pending");
          return {true, std::nullopt};
        }
        if (start_override) return {true, start_override};
        if (!runtime) return {true, "\"no-runtime\""};
        if (store.contains(key[1])) return {true, record("taken").dump()};
        store[key[1]] = record("pending");
        return {true, record("started").dump()};
      }
      if (on_poll) on_poll(*this, polls);
      ++polls;
      if (poll_override) return {true, poll_override};
      // A poll's reply is the page's text as it is.
      if (!runtime) return {true, "no-runtime"};
      auto it = store.find(key[1]);
      return {true, (it == store.end() ? record("missing") : it->second).dump()};
    };
    ops.evaluate_without_reply = [this](const std::string& script) {
      if (!window) return;
      const std::smatch key = find_key(script);
      forgotten.push_back(key[1]);
      store.erase(key[1]);
    };
    ops.sleep = [this](std::chrono::milliseconds pause) { clock += pause; };
    ops.now = [this] { return clock; };
    return ops;
  }

  nlohmann::json record(const std::string& state) const { return {{"state", state}, {"doc", doc}}; }

 private:
  std::smatch find_key(const std::string& script) {
    static const std::regex key_pattern("\"([0-9a-f]{32})\"");
    std::smatch match;
    scripts_.push_back(script);
    EXPECT_TRUE(std::regex_search(scripts_.back(), match, key_pattern)) << script;
    return match;
  }
  std::deque<std::string> scripts_;
};

const std::string kKey = "00112233445566778899aabbccddeeff";

struct Run {
  Outcome outcome;
  FakeTab tab;
};

Run run(FakeTab tab, const std::string& script = "1+1") {
  Run r{Outcome::success(), std::move(tab)};
  auto ops = r.tab.ops();
  r.outcome = run_eval(ops, kKey, script);
  return r;
}

TEST(TabEval, ValueArrivesAfterSomePolls) {
  FakeTab tab;
  tab.on_poll = [](FakeTab& t, int poll) {
    if (poll == 3) t.settle({{"state", "done"}, {"doc", t.doc}, {"value", "\"abc\""}});
  };
  auto r = run(std::move(tab));
  EXPECT_EQ(r.outcome.result, "\"abc\"");
  EXPECT_EQ(r.outcome.error, std::nullopt);
  EXPECT_EQ(r.tab.polls, 4);
  EXPECT_EQ(r.tab.forgotten, std::vector<std::string>{kKey});
  EXPECT_TRUE(r.tab.store.empty());
}

TEST(TabEval, UndefinedValueAnswersNeitherResultNorError) {
  FakeTab tab;
  tab.on_poll = [](FakeTab& t, int) { t.settle({{"state", "done"}, {"doc", t.doc}, {"value", nullptr}}); };
  auto r = run(std::move(tab));
  EXPECT_EQ(r.outcome.result, std::nullopt);
  EXPECT_EQ(r.outcome.error, std::nullopt);
}

TEST(TabEval, FailuresByCase) {
  struct Case {
    const char* name;
    std::function<void(FakeTab&)> setup;
    std::string error;
    bool forgets = true;
  };
  const std::vector<Case> cases = {
      {"page error", [](FakeTab& t) {
         t.on_poll = [](FakeTab& t, int) { t.settle({{"state", "error"}, {"doc", t.doc}, {"error", "boom"}}); };
       }, "boom"},
      {"reload during the run", [](FakeTab& t) {
         t.on_poll = [](FakeTab& t, int poll) { if (poll == 2) t.navigate("d2"); };
       }, "The page navigated or reloaded before the script finished"},
      {"new document settled under the same key", [](FakeTab& t) {
         t.on_poll = [](FakeTab& t, int poll) {
           if (poll != 1) return;
           t.doc = "d2";
           t.settle({{"state", "done"}, {"doc", t.doc}, {"value", "1"}});
         };
       }, "The page navigated or reloaded before the script finished"},
      {"runtime gone", [](FakeTab& t) { t.on_poll = [](FakeTab& t, int) { t.runtime = false; }; },
       "The page navigated or reloaded before the script finished"},
      {"window closed", [](FakeTab& t) { t.on_poll = [](FakeTab& t, int poll) { if (poll == 2) t.window = false; }; },
       "The tab closed before the script finished", false},
      {"no window", [](FakeTab& t) { t.window = false; }, "Tab not found", false},
      {"no runtime", [](FakeTab& t) { t.runtime = false; },
       "The script could not start: the tab's page has no eval runtime"},
      {"key taken", [](FakeTab& t) { t.store[kKey] = t.record("pending"); },
       "The script could not start: its key was already in use on the page"},
      {"script did not parse", [](FakeTab& t) { t.start_override = "null"; },
       "The script could not run (is it a valid JavaScript expression?): completion \"null\""},
      {"started without doc", [](FakeTab& t) { t.start_override = R"({"state":"started"})"; },
       "The script could not run (is it a valid JavaScript expression?): completion \"{\\\"state\\\":\\\"started\\\"}\""},
      {"unreadable poll", [](FakeTab& t) { t.poll_override = "42\n"; },
       "Unreadable script result from the page: \"42\\n\""},
      {"unknown state", [](FakeTab& t) { t.poll_override = R"({"state":"weird","doc":"d1"})"; },
       "Unreadable script result from the page: \"{\\\"state\\\":\\\"weird\\\",\\\"doc\\\":\\\"d1\\\"}\""},
      {"never settles", [](FakeTab&) {}, "The script did not finish within 90 s"},
  };
  for (const auto& c : cases) {
    FakeTab tab;
    c.setup(tab);
    auto r = run(std::move(tab));
    EXPECT_EQ(r.outcome.error, c.error) << c.name;
    EXPECT_EQ(r.outcome.result, std::nullopt) << c.name;
    EXPECT_EQ(r.tab.forgotten.size(), c.forgets ? 1u : 0u) << c.name;
  }
}

TEST(TabEval, TimeLimitCountsWholeSecondsFromTheStartReply) {
  FakeTab tab;
  auto r = run(std::move(tab));
  // 90 s at 100 ms a poll: the poll that sees 90 whole seconds ends the run.
  EXPECT_EQ(r.tab.polls, 901);
  EXPECT_EQ(r.tab.clock - std::chrono::steady_clock::time_point{}, 90s);
}

TEST(TabEval, MissingStartReplyStillFindsTheOutcome) {
  FakeTab tab;
  tab.drop_start_reply = true;
  tab.on_poll = [](FakeTab& t, int poll) {
    if (poll == 1) t.settle({{"state", "done"}, {"doc", t.doc}, {"value", "[1,2]"}});
  };
  auto r = run(std::move(tab));
  EXPECT_EQ(r.outcome.result, "[1,2]");
}

TEST(TabEval, ResultsAboveTheLimitFailAsTheRelayWouldSeeThem) {
  // The limit counts the bytes of the value's JSON text once it is escaped
  // again for the relay's line: quotes and backslashes take two.
  struct Case {
    std::string value;
    bool fits;
  };
  const Case cases[] = {
      {std::string(kEvalResultLimit - 2, 'a'), true},
      {std::string(kEvalResultLimit / 2, '"'), false},
  };
  EXPECT_EQ(json_string_size(std::string(kEvalResultLimit - 1, 'a')), kEvalResultLimit + 1);
  EXPECT_EQ(json_string_size(std::string(kEvalResultLimit / 2 - 1, '"')), kEvalResultLimit);
  for (const auto& c : cases) {
    FakeTab tab;
    tab.on_poll = [&c](FakeTab& t, int) { t.settle({{"state", "done"}, {"doc", t.doc}, {"value", c.value}}); };
    auto r = run(std::move(tab));
    if (c.fits) {
      EXPECT_EQ(r.outcome.error, std::nullopt) << c.value.size();
      EXPECT_EQ(r.outcome.result.value_or("").size(), c.value.size());
    } else {
      EXPECT_EQ(r.outcome.error, kEvalResultTooLarge) << c.value.size();
      EXPECT_EQ(r.outcome.result, std::nullopt);
    }
    EXPECT_EQ(r.tab.forgotten.size(), 1u);
  }
  EXPECT_EQ(json_string_size(""), 2u);
  EXPECT_EQ(json_string_size("a\"\\\n\x01\x7f\xc3\xa9"), 2u + 1 + 2 + 2 + 2 + 6 + 1 + 2);
}

TEST(TabEval, PageMessagesAboveTheLimitFailAsTooLarge) {
  // The page's message goes into the relay's line like a value: within the
  // same limit it is carried whole, past it the answer is the size error,
  // also when the reply is too long to be worth reading at all.
  struct Case {
    std::string message;
    bool fits;
  };
  // The runtime's form, "error", the document id and the message on lines
  // of their own; the last case as a record in JSON, which is not parsed.
  const Case cases[] = {
      {std::string(kEvalResultLimit - 2, 'a'), true},
      {std::string(kEvalResultLimit - 1, 'a'), false},
      {std::string(kEvalResultLimit / 2, '"'), false},
      {std::string(kEvalResultLimit + kEvalRecordOverhead, 'a'), false},
  };
  const auto t0 = std::chrono::steady_clock::time_point{};
  for (const auto& c : cases) {
    EvalRun run(kKey, "1");
    run.on_start(EvalAnswer{true, R"({"state":"started","doc":"d"})"}, t0);
    std::string reply = "error\nd\n" + c.message;
    if (&c == &cases[3]) {
      reply = R"({"state":"error","doc":"d","error":)";
      json_string::append_quoted(reply, c.message);
      reply += "}";
    }
    run.on_poll(EvalAnswer{true, std::move(reply)}, t0 + 1s);
    ASSERT_TRUE(run.done());
    EXPECT_TRUE(run.forgets());
    EXPECT_EQ(run.outcome().result, std::nullopt);
    if (c.fits) {
      EXPECT_TRUE(run.outcome().error == c.message) << c.message.size();
    } else {
      EXPECT_EQ(run.outcome().error, kEvalResultTooLarge) << c.message.size();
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
      {"error\na\nx", Kind::Error, "a"},
      {"error\na\n", Kind::Error, "a"},
      {"error\nnot-hex\nx", Kind::Unreadable, std::nullopt},
      {"error\na", Kind::Unreadable, std::nullopt},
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
  // A failure's message is taken as the page wrote it, line feeds and all.
  EXPECT_EQ(parse_eval_reply("error\nab\ntwo\nlines").text, "two\nlines");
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
  EXPECT_EQ(build_eval_poll_script(kKey),
            "(function(){var R=window.__velmorEval;return R?R.read(\"" + kKey + "\"):'no-runtime';})()");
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

TEST(TabEval, AnswersKeepTheirRunsPlaceUntilTheRelaysWriterHasThem) {
  using Result = ipc::IpcCommand::BrowserEvalResult;
  const std::string tab_full = fmt::format("Too many scripts are running in this tab (the limit is {})", kEvalRunsPerTab);
  EvalSlots slots;
  for (std::size_t i = 0; i < kEvalRunsPerTab; ++i) ASSERT_EQ(slots.take("1"), std::nullopt);
  EXPECT_EQ(slots.take("1"), tab_full);
  // A stand-in for the report sender that takes nothing off its queue.
  auto [queue, writer] = make_channel<OutgoingCommand>(1);
  std::vector<std::string> sent_directly;
  auto directly = [&sent_directly](ipc::IpcCommand command) {
    sent_directly.push_back(command.get_if<Result>()->request_id);
  };
  auto give_back = [&slots] { slots.give_back("1"); };
  auto answer = [](const std::string& id) {
    return std::optional<ipc::IpcCommand>(outcome_reply(id, "1", Outcome::success("1")));
  };

  auto first = answer("a");
  EXPECT_TRUE(hand_over_answer(queue, first, give_back, directly));
  EXPECT_FALSE(first.has_value());
  // Queued is not written: the run still holds its place.
  EXPECT_EQ(slots.take("1"), tab_full);
  // The queue is full: nothing waits, and the answer stays for a later try.
  auto second = answer("b");
  EXPECT_FALSE(hand_over_answer(queue, second, give_back, directly));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get_if<Result>()->request_id, "b");
  // The writer takes the first answer: its place comes free, and the second
  // finds room.
  auto taken = writer.try_recv();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->command.get_if<Result>()->request_id, "a");
  taken->sent();
  EXPECT_EQ(slots.take("1"), std::nullopt);
  EXPECT_TRUE(hand_over_answer(queue, second, give_back, directly));
  // Without a writer the answer goes to the relay at once, never lost, and
  // gives its place back.
  writer.close();
  auto third = answer("c");
  EXPECT_TRUE(hand_over_answer(queue, third, give_back, directly));
  EXPECT_EQ(sent_directly, std::vector<std::string>{"c"});
  EXPECT_EQ(slots.take("1"), std::nullopt);
  EXPECT_EQ(slots.take("1"), tab_full);

  // The limit in all tabs together.
  EvalSlots all;
  for (std::size_t i = 0; i < kEvalRunsInAll; ++i) ASSERT_EQ(all.take(std::to_string(i % 8)), std::nullopt);
  EXPECT_EQ(all.take("9"),
            fmt::format("Too many scripts are running in the built-in browser (the limit is {})", kEvalRunsInAll));
  all.give_back("3");
  EXPECT_EQ(all.take("9"), std::nullopt);
}

}  // namespace
}  // namespace velmor::browser
