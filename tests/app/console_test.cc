// The tool at a real terminal: each message in one write; at the volume
// prompt the answer keys, silent key-at-a-time input during the wait, and
// the terminal put back afterwards, also when a signal ends the tool.

#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scripted_fixture.h"
#include "terminal.h"

namespace {

using vesk::test::Finish;
using vesk::test::ReadAvailable;
using vesk::test::TerminalRun;

// Key mode: no line editing, no echo, and no flow control taking Ctrl+S
// and Ctrl+Q.
bool InKeyMode(const TerminalRun& run) {
  struct termios settings;
  return tcgetattr(run.slave, &settings) == 0 && (settings.c_lflag & (ICANON | ECHO)) == 0 &&
         (settings.c_iflag & IXON) == 0;
}

bool Restored(const TerminalRun& run) {
  struct termios settings;
  return tcgetattr(run.slave, &settings) == 0 &&
         (settings.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO) && (settings.c_iflag & IXON) != 0;
}

// Waits until the prompt is shown and the terminal is in key mode, so that
// a key sent now cannot be echoed or held for a line end.
bool AwaitPrompt(TerminalRun& run, const std::string& volume = "v.v01") {
  for (int tries = 0; tries < 500; ++tries) {
    ReadAvailable(run, 10);
    if (run.output.find(PromptFor(volume)) != std::string::npos && InKeyMode(run)) return true;
  }
  return false;
}

// Bytes typed at the terminal that nobody has read.
int UnreadInput(const TerminalRun& run) {
  int count = -1;
  return ioctl(run.slave, FIONREAD, &count) == 0 ? count : -1;
}

class ToolAtTerminal : public ScriptedTool {
 protected:
  TerminalRun Start(const std::string& script, const std::vector<std::string>& arguments = {"T", "a.vsk"}) {
    PrepareScript(script);
    vesk::test::TerminalOptions options;
    options.workingDirectory = directory_;
    options.environment = ScriptEnvironment();
    return vesk::test::StartOnTerminal(SCRIPTED_TOOL, arguments, options);
  }

  void TearDown() override {
    vesk::test::CloseTerminal(run_);
    ScriptedTool::TearDown();
  }

  TerminalRun run_;
};

TEST_F(ToolAtTerminal, EachMessageGoesOutInOneWrite) {
  const std::string failedOpen = "\r\nmy arc.vsk: archive header broken";
  struct Case {
    std::vector<std::string> arguments;
    std::string script;
    std::vector<std::string> writes;
  } cases[] = {
      {{}, "", {Usage}},
      {{"X", "my arc.vsk"}, "open 12\n", {failedOpen}},
      {{"L", "a.vsk"}, "comment C\nentry e\nsize 3\nentry-comment EC\nentry f\nend 12\n",
       {CommentBlock("C"), TableHead, "\r\ne 3 ", CommentBlock("EC"), "\r\nf 0 ", "\r\nFile header broken"}},
      {{"T", "a.vsk"}, "entry a\nentry b\nnotify v.v01\nentry c\nresult 12\n",
       {"\r\nTesting " + NameField("a"), " Ok", "\r\nTesting " + NameField("b"), "\r\n", " Ok",
        "\r\nTesting " + NameField("c"), "CRC error"}},
      {{"P", "a.vsk"}, "entry e\ndata abc\ndata de\n",
       {"\r\nPrinting " + NameField("e") + "\r\n", "abc", "de", " Ok"}},
      {{"T", "a.vsk"}, "comment-bytes 16384\n", {CommentBlock(Digits(16384))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + " " + c.script);
    run_ = Start(c.script, c.arguments);
    int status = Finish(run_);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(OutputWrites(), c.writes);
    vesk::test::CloseTerminal(run_);
    run_ = TerminalRun();
  }
}

// Each key press is one answer, whatever the bytes the terminal sends for
// it; all of them are read, and a byte that cannot continue a key is the
// next key. As at the console, a modifier's own key-down comes first, so
// that Alt+q goes on; a capital Q stops like q.
TEST_F(ToolAtTerminal, EachKeyPressIsOneAnswerAndOnlyQStops) {
  struct Case {
    std::string name;
    std::vector<std::string> typed;  // each at the next prompt
    std::vector<int> answers;
  } cases[] = {
      {"q", {"q"}, {0}},
      {"Q", {"Q"}, {0}},
      {"Enter", {"\r", "q"}, {1, 0}},
      {"x", {"x", "q"}, {1, 0}},
      {"Up", {"\x1b[A", "q"}, {1, 0}},
      {"Ctrl+Left", {"\x1b[1;5D", "q"}, {1, 0}},
      {"F1", {"\x1bOP", "q"}, {1, 0}},
      {"F5", {"\x1b[15~", "q"}, {1, 0}},
      {"F1 on the Linux console", {"\x1b[[A", "q"}, {1, 0}},
      {"F5 on the Linux console", {"\x1b[[E", "q"}, {1, 0}},
      {"Ctrl+S", {"\x13", "q"}, {1, 0}},
      {"Ctrl+Q", {"\x11", "q"}, {1, 0}},
      {"Alt+q", {"\x1bq", "q"}, {1, 0}},
      {"Alt+Q", {"\x1bQ", "q"}, {1, 0}},
      {"Ctrl+A", {"\x01", "Q"}, {1, 0}},
      {"Alt+Up", {"\x1b\x1b[A", "q"}, {1, 0}},
      {"lone ESC", {"\x1b", "q"}, {1, 0}},
      {"e acute", {"\xc3\xa9", "q"}, {1, 0}},
      {"emoji", {"\xf0\x9f\x98\x80", "q"}, {1, 0}},
      {"cut character, then q", {"\xc3q"}, {1, 0}},
      {"two plain keys", {"xy"}, {1, 1}},
  };
  const std::vector<std::string> volumes = {"v.v01", "v.v02"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_ = Start("entry e\nask v.v01\nask v.v02\n");
    for (size_t i = 0; i < c.typed.size(); ++i) {
      ASSERT_TRUE(AwaitPrompt(run_, volumes[i])) << run_.output;
      ASSERT_EQ(write(run_.master, c.typed[i].data(), c.typed[i].size()), static_cast<ssize_t>(c.typed[i].size()));
    }
    int status = Finish(run_);
    std::vector<std::string> writes = {"\r\nTesting " + NameField("e")};
    std::string log = "open a.vsk mode=1 buffer=16385 -> 0\nset-change-volume\nread-header comment-buffer=null -> 0\n";
    for (size_t i = 0; i < c.answers.size(); ++i) {
      writes.insert(writes.end(), {PromptFor(volumes[i]), "\r\n"});
      log += "ask " + volumes[i] + " -> " + std::to_string(c.answers[i]) + "\n";
    }
    bool stopped = c.answers.back() == 0;
    writes.push_back(stopped ? "Volume open error" : " Ok");
    log += stopped ? "process op=1 -> 15\nclose\n" : "process op=1 -> 0\nread-header comment-buffer=null -> 10\nclose\n";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), stopped ? 1 : 0);
    EXPECT_EQ(CallLog(), log);
    EXPECT_EQ(OutputWrites(), writes);
    std::string output;
    for (const std::string& piece : writes) output += piece;
    EXPECT_EQ(run_.output, output);  // no key echoed
    EXPECT_EQ(UnreadInput(run_), 0);
    EXPECT_TRUE(Restored(run_));
    vesk::test::CloseTerminal(run_);
    run_ = TerminalRun();
  }
}

TEST_F(ToolAtTerminal, SignalDuringTheWaitRestoresTheTerminalAndEndsTheTool) {
  struct Case {
    int signalNumber;
    std::string typed;  // empty: the signal is sent with kill
  } cases[] = {{SIGINT, "\x03"}, {SIGTERM, ""}, {SIGHUP, ""}, {SIGQUIT, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signalNumber));
    run_ = Start("entry e\nask v.v01\n");
    ASSERT_TRUE(AwaitPrompt(run_)) << run_.output;
    if (c.typed.empty())
      kill(run_.child, c.signalNumber);
    else
      ASSERT_EQ(write(run_.master, c.typed.data(), c.typed.size()), 1);
    int status = Finish(run_);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.signalNumber);
    EXPECT_TRUE(Restored(run_));
    vesk::test::CloseTerminal(run_);
    run_ = TerminalRun();
  }
}

}  // namespace
