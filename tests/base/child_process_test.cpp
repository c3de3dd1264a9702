/*
 * Tests spawning a child process from a ProcessSpec, which holds the program, arguments, working
 * directory, an optional replacement environment and a mode for each standard stream. The returned
 * handle is used to take its pipes, wait and kill. The shell helper builds specs that run /bin/sh
 * -c, all_lines drains a taken pipe line by line until end of file, and finish waits within a
 * generous bound and kills the child if it does not end. The tests check exit reporting, spawn
 * errors, that no extra descriptors or ignored signals reach the child, EPIPE on writing to a gone
 * reader, and the process-group and end-with-us options, the last by re-running this test binary
 * as a helper that kills itself.
 */
#include "base/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/line_reader.hpp"
#include "support/temp_dir.hpp"

namespace velmor {
namespace {

using namespace std::chrono_literals;

// Generous bound for "the child ended at all", never a timing claim.
constexpr auto kChildNoHang = std::chrono::milliseconds(30s);

// With sh -c the script is the first argument, and any arguments pushed after it become $0, $1 and
// so on inside the script.
ProcessSpec shell(std::string script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

// Reading ends only when next_line reports end of file, which requires every copy of the pipe's
// write end to be closed.
std::vector<std::string> all_lines(UniqueFd fd) {
  LineReader reader(std::move(fd));
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) lines.push_back(*line);
  return lines;
}

ExitStatus finish(ChildProcess& child) {
  auto status = child.wait_for(kChildNoHang);
  EXPECT_TRUE(status.has_value()) << status.error().text();
  // A failed wait, or one that timed out with no status, ends up here; kill and wait reap the
  // child so it does not outlive the test, and a default ExitStatus is returned.
  if (!status || !*status) {
    (void)child.kill();
    (void)child.wait();
    ADD_FAILURE() << "child did not end";
    return {};
  }
  return **status;
}

TEST(ChildProcess, RunsWithArgumentsDirectoryAndExplicitEnvironment) {
  velmor::testing::TempDir dir;
  // grep -c prints 0 but exits with 1 when nothing matches, so || true keeps the script's status
  // at success.
  ProcessSpec spec = shell("printf '%s|%s\\n' \"$GREETING\" \"$1\"; pwd; env | grep -c '^HOME=' || true");
  spec.args.push_back("argv0");
  spec.args.push_back("first arg");
  spec.cwd = dir.path();
  // The given environment replaces ours entirely rather than adding to it, so HOME is absent in
  // the child.
  spec.env = std::vector<std::string>{"GREETING=hello world", "PATH=/usr/bin:/bin"};

  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_GT(child->pid(), 0);
  const auto lines = all_lines(child->take_stdout());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "hello world|first arg");
  // Both sides are canonicalised because the temporary path may pass through symlinks.
  EXPECT_EQ(std::filesystem::canonical(lines[1]), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(lines[2], "0");  // nothing inherited beyond what was given
  EXPECT_TRUE(finish(*child).success());
}

TEST(ChildProcess, ReportsExitCodeAndSignal) {
  auto exits = ChildProcess::spawn(shell("exit 3"));
  ASSERT_TRUE(exits);
  const ExitStatus code = finish(*exits);
  EXPECT_EQ(code.code, 3);
  EXPECT_FALSE(code.signal);
  EXPECT_FALSE(code.success());
  EXPECT_EQ(code.text(), "exit status: 3");
  // Collected once, reported again.
  EXPECT_EQ(exits->try_wait().value(), code);
  EXPECT_TRUE(exits->kill());  // nothing left to kill

  // exec replaces the shell with sleep, so the pid that gets killed is sleep itself and nothing is
  // left running.
  auto sleeper = ChildProcess::spawn(shell("exec sleep 60"));
  ASSERT_TRUE(sleeper);
  auto still_running = sleeper->wait_for(10ms);
  ASSERT_TRUE(still_running);
  EXPECT_FALSE(*still_running);
  ASSERT_TRUE(sleeper->kill());
  const ExitStatus killed = finish(*sleeper);
  EXPECT_FALSE(killed.code);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(killed.text(), "signal: 9 (SIGKILL)");
}

TEST(ChildProcess, MissingProgramOrDirectoryIsNotFound) {
  ProcessSpec missing;
  missing.program = "/nonexistent/velmor-no-such-program";
  auto r = ChildProcess::spawn(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().not_found());
  // Exec failures reach the caller as a spawn error carrying the errno text, not as a child exit
  // status.
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");

  ProcessSpec no_dir = shell("true");
  no_dir.cwd = "/nonexistent/velmor-no-such-dir";
  auto d = ChildProcess::spawn(no_dir);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().not_found());

  velmor::testing::TempDir dir;
  ProcessSpec not_executable;
  not_executable.program = dir.write("plain.txt", "not a program\n");
  std::filesystem::permissions(not_executable.program,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto e = ChildProcess::spawn(not_executable);
  ASSERT_FALSE(e);
  EXPECT_FALSE(e.error().not_found());
  // A file without execute permission fails with EACCES, which is not classed as not found.
  EXPECT_EQ(e.error().error_number, EACCES);
}

TEST(ChildProcess, ProgramWithoutSlashIsLookedUpInPath) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "echo found"};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(all_lines(child->take_stdout()), std::vector<std::string>{"found"});
  EXPECT_TRUE(finish(*child).success());
}

TEST(ChildProcess, StdinEndsWhenWeCloseItSoNoPipeEndLeaked) {
  // If a copy of our write end had leaked into the child, cat would never
  // see the end of its input and would not exit.
  ProcessSpec spec;
  spec.program = "/bin/cat";
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child);
  UniqueFd in = child->take_stdin();
  ASSERT_TRUE(in);
  ASSERT_TRUE(write_all(in.get(), "one\ntwo\n"));
  in.reset();
  // cat exits only after end of input, so both lines plus a clean exit show that our end was the
  // last open copy.
  EXPECT_EQ(all_lines(child->take_stdout()), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(finish(*child).success());
}

TEST(ChildProcess, StderrIsItsOwnPipeAndModesAreHonoured) {
  auto child = ChildProcess::spawn(shell("echo out; echo err >&2"));
  ASSERT_TRUE(child);
  // stderr is drained before stdout; this only works because each output is small enough to sit in
  // its pipe buffer.
  EXPECT_EQ(all_lines(child->take_stderr()), std::vector<std::string>{"err"});
  EXPECT_EQ(all_lines(child->take_stdout()), std::vector<std::string>{"out"});
  EXPECT_FALSE(child->take_stdout());  // taken already
  finish(*child);

  ProcessSpec quiet = shell("read x; echo \"got[$x]\" >&2");
  quiet.stdin_mode = StdioMode::Null;
  quiet.stdout_mode = StdioMode::Null;
  auto q = ChildProcess::spawn(quiet);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->take_stdin());
  EXPECT_FALSE(q->take_stdout());
  // With stdin null the read sees end of file at once and x stays empty; streams set to Null yield
  // no descriptor to take.
  EXPECT_EQ(all_lines(q->take_stderr()), std::vector<std::string>{"got[]"});
  finish(*q);
}

TEST(ChildProcess, ChildGetsDefaultSigpipeEvenWhenWeIgnoreIt) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  // Ignored signals stay ignored across exec, so spawn must reset SIGPIPE in the child. The
  // previous action is restored right after spawning, before any assertion can return early.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);

  ProcessSpec spec;
  spec.program = "/bin/cat";
  spec.args = {"/proc/self/status"};
  auto child = ChildProcess::spawn(spec);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(child);

  std::string ignored_mask;
  for (const auto& line : all_lines(child->take_stdout())) {
    // cat reads its own status file, because /proc/self resolves in the reading process; the
    // SigIgn line holds the ignored-signal set in hex.
    if (line.rfind("SigIgn:", 0) == 0) ignored_mask = line.substr(7);
  }
  finish(*child);
  ASSERT_FALSE(ignored_mask.empty());
  const unsigned long long mask = std::stoull(ignored_mask, nullptr, 16);
  // Bit SIGPIPE - 1 of the mask stands for SIGPIPE, and it must be clear.
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored_mask;
}

TEST(ChildProcess, WriteToVanishedReaderIsAnErrorNotADeath) {
  // SIGPIPE keeps its default action in this test program: write_all must
  // still come back with EPIPE.
  auto child = ChildProcess::spawn(shell("exit 0"));
  ASSERT_TRUE(child);
  UniqueFd in = child->take_stdin();
  finish(*child);
  // The child has already been reaped, so the pipe has no reader left and the write must fail.
  const std::string chunk(1 << 16, 'x');
  Status written = write_all(in.get(), chunk);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "Broken pipe (os error 32)");
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // No SIGPIPE remains pending afterwards, and the test process is still alive to check.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ChildProcess, DroppedHandleDoesNotKill) {
  velmor::testing::TempDir dir;
  ProcessSpec spec = shell("read x; echo \"$x\" > \"$0\"");
  spec.args.push_back((dir / "marker").string());
  UniqueFd in;
  {
    auto child = ChildProcess::spawn(spec);
    ASSERT_TRUE(child);
    in = child->take_stdin();
  }
  // The handle is gone; the child still runs and still reads its input.
  ASSERT_TRUE(write_all(in.get(), "alive\n"));
  in.reset();
  std::string marker;
  // Polls every 10 ms for up to 3000 tries, about 30 seconds, since nothing reports when the
  // orphaned shell has written the file.
  for (int i = 0; i < 3000 && marker != "alive\n"; ++i) {
    std::this_thread::sleep_for(10ms);
    marker = dir.read("marker");
  }
  EXPECT_EQ(marker, "alive\n");
}

TEST(ChildProcess, ChildSeesOnlyItsThreeStandardStreams) {
  // Descriptors of ours that a careless spawn would leak: one without
  // close-on-exec among them.
  int fds[2];
  // pipe() sets no close-on-exec flag, so these descriptors would reach the child unless spawn
  // closes every descriptor above 2.
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd leaky_read(fds[0]);
  UniqueFd leaky_write(fds[1]);
  // Both modes are tried, so that neither the pipe path nor the /dev/null path leaves extra
  // descriptors open.
  for (StdioMode mode : {StdioMode::Pipe, StdioMode::Null}) {
    ProcessSpec spec = shell("ls /proc/self/fd");
    spec.stdin_mode = mode;
    spec.stderr_mode = mode;
    auto child = ChildProcess::spawn(spec);
    ASSERT_TRUE(child) << child.error().message;
    // `ls` itself opens one descriptor for the directory it lists: 3.
    EXPECT_EQ(all_lines(child->take_stdout()), (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_TRUE(finish(*child).success());
  }
}

TEST(ChildProcess, OwnProcessGroupAndAChildOfAnEndedThreadLivesOn) {
  ProcessSpec spec = shell("exec sleep 60");
  spec.end_with_us = true;
  spec.own_process_group = true;
  std::optional<ChildProcess> child;
  // The thread that asked for the child ends at once; the child must not
  // take that for its parent's death.
  std::thread([&] {
    auto spawned = ChildProcess::spawn(spec);
    ASSERT_TRUE(spawned) << spawned.error().message;
    child.emplace(std::move(*spawned));
  }).join();
  ASSERT_TRUE(child);
  // A process-group id equal to the child's pid shows that the child leads a new group, distinct
  // from ours.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getpgid(child->pid()), ::getpgid(0));
  // 300 ms is long enough to catch the child ending along with its spawning thread; a timeout
  // yields an empty optional.
  auto still = child->wait_for(300ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "the child ended with the thread that spawned it";
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(finish(*child).signal, SIGKILL);
}

// Run as its own process by the next test: spawns a sleeper that must end
// with us, reports its pid, then dies the hardest way.
TEST(ChildProcessHelper, SpawnsAndIsKilled) {
  // Only the next test sets this variable, so a normal run skips this helper.
  const char* out = std::getenv("VELMOR_CHILD_HELPER_OUT");
  if (out == nullptr) GTEST_SKIP() << "only run by EndsWhenThisProcessIsKilled";
  ProcessSpec spec = shell("exec sleep 60");
  spec.end_with_us = true;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child);
  const std::string pid = std::to_string(child->pid()) + "\n";
  FILE* file = std::fopen(out, "w");
  ASSERT_NE(file, nullptr);
  std::fputs(pid.c_str(), file);
  // Closing flushes the pid to disk before SIGKILL ends the process, and SIGKILL lets no
  // destructor or handler run.
  std::fclose(file);
  ::raise(SIGKILL);
}

TEST(ChildProcess, EndsWhenThisProcessIsKilled) {
  velmor::testing::TempDir dir;
  const std::string out = (dir / "pid").string();
  ProcessSpec helper;
  // The helper is this same test binary, limited by the filter to the helper test.
  helper.program = std::filesystem::read_symlink("/proc/self/exe");
  helper.args = {"--gtest_filter=ChildProcessHelper.SpawnsAndIsKilled"};
  helper.env = std::vector<std::string>{"VELMOR_CHILD_HELPER_OUT=" + out, "PATH=/usr/bin:/bin"};
  helper.stdout_mode = StdioMode::Null;
  auto process = ChildProcess::spawn(helper);
  ASSERT_TRUE(process) << process.error().message;
  // The helper must end by SIGKILL, so it died without running any cleanup of its own.
  EXPECT_EQ(finish(*process).signal, SIGKILL);
  const std::string text = dir.read("pid");
  ASSERT_FALSE(text.empty());
  const pid_t sleeper = std::stoi(text);
  // The sleeper was our grandchild: once it is gone, kill() finds nothing
  // (or a zombie that init has yet to reap, whose state is Z).
  auto gone = [&] {
    std::ifstream file("/proc/" + std::to_string(sleeper) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The state field follows ") " after the command name; rfind is used because the name may
    // itself contain a parenthesis.
    const auto close = stat.rfind(')');
    // An empty read means the /proc entry is gone, and state Z means the sleeper has died and
    // awaits reaping.
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    ended = gone();
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the child outlived its killed parent";
  // A surviving sleeper is killed here so that a failing run does not leave it behind.
  if (!ended) ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace velmor
