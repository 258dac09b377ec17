// The tool against the scripted engine: dispatch, every message, comments,
// sizes, the calling order and the exit status.

#include <gtest/gtest.h>

#include "scripted_fixture.h"

namespace {

// The scripted engine's record of a clean run over one entry.
std::string OneEntryLog(const std::string& openFields, const std::string& registrations,
                        const std::string& commentBuffer, const std::string& entryCalls) {
  // Both header reads ask with the same buffer, so one prefix serves twice: the first read returns
  // 0 for the entry, the second returns 10, the script's default end, and the close must follow at
  // once.
  std::string read = "read-header comment-buffer=" + commentBuffer + " -> ";
  return "open a.vsk " + openFields + " -> 0\n" + registrations + read + "0\n" + entryCalls + read +
         "10\nclose\n";
}

// The letter counts in either case and the rest of the word is ignored, so "list" and "xtract"
// work. Empty arguments are skipped before and after the command: {"", "L", "a.vsk"} lists, while
// {"", "L"} has no archive name left and gets the usage text. A third argument changes nothing.
TEST_F(ScriptedTool, DispatchesOnTheFirstLetterOfTheFirstNonEmptyArgument) {
  const std::string script = "entry e\nsize 7\nentry-comment EC\ndata hi\n";
  const std::string listing = TableHead + "\r\ne 7 " + CommentBlock("EC");
  // Listing differs from the other commands in three logged values: open mode 0, a comment buffer
  // of 16384 bytes that is also passed to each header read, and operation 0. The others use mode
  // 1, 16385 bytes and a null buffer at the header read.
  const std::string listingLog =
      OneEntryLog("mode=0 buffer=16384", "set-change-volume\n", "set", "process op=0 -> 0\n");
  const std::string extracting = "\r\nExtracting " + NameField("e") + " Ok";
  const std::string extractLog =
      OneEntryLog("mode=1 buffer=16385", "set-change-volume\n", "null", "process op=2 -> 0\n");
  const std::string testing = "\r\nTesting " + NameField("e") + " Ok";
  const std::string testLog =
      OneEntryLog("mode=1 buffer=16385", "set-change-volume\n", "null", "process op=1 -> 0\n");
  const std::string printing = "\r\nPrinting " + NameField("e") + "\r\nhi Ok";
  // Printing runs the same operation 1 as testing; only the process-data callback sets it apart.
  // "data 2 -> 1" is the two bytes of "hi" and the callback's answer. Without that callback
  // FireEvent returns before it logs, so the same data directive leaves no line in the other logs.
  const std::string printLog = OneEntryLog("mode=1 buffer=16385", "set-change-volume\nset-process-data\n",
                                           "null", "data 2 -> 1\nprocess op=1 -> 0\n");
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
    // Empty when the tool must show its usage without calling the engine, since even a failed open
    // would be logged.
    std::string log;
  } cases[] = {
      {{}, Usage, ""},
      {{"x"}, Usage, ""},
      {{"L"}, Usage, ""},
      {{"", ""}, Usage, ""},
      {{"", "L"}, Usage, ""},
      {{"-x", "a.vsk"}, Usage, ""},
      {{"q", "a.vsk"}, Usage, ""},
      {{"l", "a.vsk"}, listing, listingLog},
      {{"L", "a.vsk"}, listing, listingLog},
      {{"list", "a.vsk"}, listing, listingLog},
      {{"", "L", "a.vsk"}, listing, listingLog},
      {{"L", "", "a.vsk"}, listing, listingLog},
      {{"X", "a.vsk"}, extracting, extractLog},
      {{"xtract", "a.vsk"}, extracting, extractLog},
      {{"t", "a.vsk", "third"}, testing, testLog},
      {{"P", "a.vsk"}, printing, printLog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ExpectRun(Run(script, c.arguments), c.output, 0);
    // Comparing the whole log also catches a broken calling order, because Breach adds a line of
    // its own to it.
    EXPECT_EQ(CallLog(), c.log);
  }
}

// The code 10 is a clean end only for a header read; as the result of an open it is a failure like
// the others, silent but with status 1.
TEST_F(ScriptedTool, FailedOpenIsToldOrSilentAndEndsTheCommandWithStatusOne) {
  struct Case {
    std::string command;
    int code;
    std::string output;
  } cases[] = {
      {"L", 11, "\r\nNot enough memory"},
      {"X", 12, "\r\nmy arc.vsk: archive header broken"},
      {"T", 13, "\r\nmy arc.vsk is not VESK archive"},
      {"P", 15, "\r\nCannot open my arc.vsk"},
      {"L", 14, ""},
      {"X", 16, ""},
      {"T", 21, ""},
      {"L", 10, ""},
      {"P", -1, ""},
  };
  // Only OpenResult tells the failure: a handle returned with it is no open
  // archive either.
  for (const std::string handle : {"", "failed-open-handle\n"}) {
    // With a handle returned, a tool that tests the handle instead of OpenResult would go on to
    // register callbacks, read or close. IsOpenHandle would then log a breach, and the log would
    // have more than one line.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command + " " + std::to_string(c.code) + " " + handle);
      ExpectRun(Run("open " + std::to_string(c.code) + "\n" + handle + "entry e\n",
                    {c.command, "my arc.vsk"}),
                c.output, 1);
      // The open is the only call: no callback, no read, no close.
      std::string log = CallLog();
      // With start position 0, rfind can match only at the beginning, so this is a prefix test.
      EXPECT_EQ(log.rfind("open my arc.vsk ", 0), 0u) << log;
      // The first newline being the last character means exactly one line. On an empty log both
      // sides would be npos and compare equal, so it is the prefix test above that proves the open
      // was logged.
      EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    }
  }
}

// Texts depend on the call as well as on the code: 12 is a CRC error here, but a broken archive
// header at the open and a broken file header at a header read. Codes without a text still give
// status 1.
TEST_F(ScriptedTool, FailedEntryOperationIsToldAfterTheNameAndEndsTheWalk) {
  struct Case {
    int code;
    std::string text;
  } cases[] = {
      {12, "CRC error"},        {13, "Bad volume"},        {14, "Unknown archive format"},
      {15, "Volume open error"}, {16, "File create error"}, {17, "File close error"},
      {18, "Read error"},       {19, "Write error"},       {11, ""},
      {20, ""},                 {99, ""},
  };
  for (const Case& c : cases) {
    std::string code = std::to_string(c.code);
    SCOPED_TRACE(code);
    // The second entry is there to show that the walk stops: its name must not appear in the
    // output, and the log must go from the failed operation straight to the close, with no further
    // header read.
    ExpectRun(Run("entry e\nresult " + code + "\nentry never\n", {"T", "a.vsk"}),
              "\r\nTesting " + NameField("e") + c.text, 1);
    EXPECT_EQ(CallLog(),
              "open a.vsk mode=1 buffer=16385 -> 0\nset-change-volume\n"
              "read-header comment-buffer=null -> 0\nprocess op=1 -> " + code + "\nclose\n");
  }
}

// The failure text brings no line break or space of its own, so it follows directly whatever the
// command wrote last: the size and its space, the comment block, the name field or the printed
// data.
TEST_F(ScriptedTool, FailureTextContinuesTheEntryLineOfEachCommand) {
  struct Case {
    std::string command;
    std::string script;
    std::string output;
  } cases[] = {
      {"L", "entry e\nsize 3\nresult 12\n", TableHead + "\r\ne 3 CRC error"},
      {"L", "entry e\nsize 3\nentry-comment EC\nresult 19\n",
       TableHead + "\r\ne 3 " + CommentBlock("EC") + "Write error"},
      {"X", "entry e\nresult 16\n", "\r\nExtracting " + NameField("e") + "File create error"},
      {"P", "entry e\ndata abc\nresult 12\n", "\r\nPrinting " + NameField("e") + "\r\nabcCRC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + ": " + c.script);
    ExpectRun(Run(c.script, {c.command, "a.vsk"}), c.output, 1);
  }
}

// Of the codes tried, only 12 has a message at a header read; 13 and 18 end the walk silently, yet
// with status 1. A listing writes its table head even when the first read fails, and after the
// archive comment when there is one.
TEST_F(ScriptedTool, HeaderReadEndsTheWalkAndOnlyTheEndRecordCountsAsClean) {
  const std::string oneTested = "\r\nTesting " + NameField("e") + " Ok";
  struct Case {
    std::string command;
    std::string script;
    std::string output;
    int exitStatus;
  } cases[] = {
      {"L", "end 12\n", TableHead + "\r\nFile header broken", 1},
      {"X", "end 12\n", "\r\nFile header broken", 1},
      {"L", "entry e\nsize 1\nend 12\n", TableHead + "\r\ne 1 \r\nFile header broken", 1},
      {"T", "entry e\nend 12\n", oneTested + "\r\nFile header broken", 1},
      {"T", "entry e\nend 18\n", oneTested, 1},
      {"L", "end 13\n", TableHead, 1},
      {"T", "entry e\n", oneTested, 0},
      {"L", "comment C\n", CommentBlock("C") + TableHead, 0},
      {"X", "comment C\n", CommentBlock("C"), 0},
      {"T", "", "", 0},
      {"P", "comment C\n", CommentBlock("C"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + ": " + c.script);
    ExpectRun(Run(c.script, {c.command, "a.vsk"}), c.output, c.exitStatus);
    std::string log = CallLog();
    // The last six characters are "close\n": the archive must be closed after a failed header read
    // too. A log shorter than that makes substr throw, which also fails the test.
    EXPECT_EQ(log.substr(log.size() - 6), "close\n");
  }
}

// The engine hands the size over in two 32-bit halves. 4294967296 arrives as high 1 and low 0, and
// 5000000000 as high 1 and low 705032704, so dropping the high half shows at once. 2147483648 and
// the largest value would turn negative if either were taken as signed at its width.
TEST_F(ScriptedTool, ListingShowsTheWholeUnsignedSize) {
  const char* sizes[] = {"0", "2147483648", "4294967295", "4294967296", "5000000000",
                         "18446744073709551615"};
  for (const char* size : sizes) {
    SCOPED_TRACE(size);
    ExpectRun(Run(std::string("entry e\nsize ") + size + "\n", {"L", "a.vsk"}),
              TableHead + "\r\ne " + size + " ", 0);
  }
}

TEST_F(ScriptedTool, ProgressNamesAreRightAlignedInFortyFiveColumnsAndNeverCut) {
  // One below, at and above the width: 44 characters get one space of padding, 45 none, and 46
  // push the line one column further. The expected lines are spelled out rather than built with
  // NameField, so the width is checked independently of that helper.
  const std::string name44(44, 'n'), name45(45, 'n'), name46(46, 'n');
  ExpectRun(Run("entry " + name44 + "\nentry " + name45 + "\nentry " + name46 + "\nentry e\n",
                {"T", "a.vsk"}),
            "\r\nTesting  " + name44 + " Ok\r\nTesting " + name45 + " Ok\r\nTesting " + name46 +
                " Ok\r\nTesting                                             e Ok",
            0);
}

// StoreComment keeps one byte of the capacity for the NUL. The listing's 16384 bytes therefore
// show 16383 characters, while the 16385 of the other commands hold 16384 in full and cut only the
// comment of 16385.
TEST_F(ScriptedTool, ArchiveCommentIsCutOnlyByTheCommandsBuffer) {
  struct Case {
    std::string command;
    size_t commentLength;
    size_t shownLength;
  } cases[] = {
      {"L", 16384, 16383}, {"X", 16384, 16384}, {"T", 16384, 16384},
      {"P", 16384, 16384}, {"T", 16385, 16384}, {"L", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.commentLength));
    std::string tail = c.command == "L" ? TableHead : "";
    ExpectRun(Run("comment-bytes " + std::to_string(c.commentLength) + "\n", {c.command, "a.vsk"}),
              CommentBlock(Digits(c.shownLength)) + tail, 0);
  }
}

// The listing reads entry comments into the archive comment's buffer; the
// engine checks that its size is announced the same for both.
TEST_F(ScriptedTool, EntryCommentIsCutByTheListingsBuffer) {
  // 16383 is the longest comment that fits, 16384 is the first to lose a character, and 20000 is
  // cut to the same length.
  for (size_t length : {16383, 16384, 20000}) {
    SCOPED_TRACE(length);
    ExpectRun(Run("comment C\nentry e\nentry-comment-bytes " + std::to_string(length) + "\n",
                  {"L", "a.vsk"}),
              CommentBlock("C") + TableHead + "\r\ne 0 " + CommentBlock(Digits(16383)), 0);
  }
}

TEST_F(ScriptedTool, PrintModeFramesEachEntrysDataWithItsLineAndOk) {
  // The two spaces before "world" matter: LoadScript splits at the first one, so the second
  // belongs to the data and separates the words. Entry c has no data and still gets the line break
  // before its Ok.
  const std::string script = "entry a\ndata hello\ndata  world\nentry b\ndata-bytes 300\nentry c\n";
  ExpectRun(Run(script, {"P", "a.vsk"}),
            "\r\nPrinting " + NameField("a") + "\r\nhello world Ok" +
                "\r\nPrinting " + NameField("b") + "\r\n" + std::string(300, 'd') + " Ok" +
                "\r\nPrinting " + NameField("c") + "\r\n Ok",
            0);
}

// On a pipe the text goes out 128 bytes at a time, and what is pending
// with each block of printed data, in one write; not message by message.
TEST_F(ScriptedTool, OnAPipeTextGoesOutInWritesOf128Bytes) {
  // Each line has 58 bytes: 10 up to the name, 45 for the name field and 3 for " Ok". Eight of
  // them make 464, expected as three writes of 128 and a last one of 80, cut without regard to
  // line ends.
  std::string tested;
  std::string script;
  for (int i = 0; i < 8; ++i) {
    script += "entry e" + std::to_string(i) + "\n";
    tested += "\r\nTesting " + NameField("e" + std::to_string(i)) + " Ok";
  }
  std::vector<std::string> testWrites;
  for (size_t start = 0; start < tested.size(); start += 128) testWrites.push_back(tested.substr(start, 128));
  // The first block takes the waiting name line along, the second finds nothing pending and goes
  // out alone. The remaining text, " Ok" and the whole second entry, is 64 bytes, below the 128
  // limit, so it waits for the end of the run.
  const std::string printLine = "\r\nPrinting " + NameField("p") + "\r\n";
  struct Case {
    std::string command;
    std::string script;
    std::vector<std::string> writes;
  } cases[] = {
      {"T", script, testWrites},
      {"P", "entry p\ndata abc\ndata de\nentry p\n", {printLine + "abc", "de", " Ok" + printLine + " Ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult result = Run(c.script, {c.command, "a.vsk"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(OutputWrites(), c.writes);
  }
}

// Asking shows the prompt, then answers stop, which FireEvent turns into result 15 and thus
// "Volume open error". A notification only breaks the line and the entry goes on, even between two
// blocks of printed data.
TEST_F(ScriptedTool, VolumeCallbacksWithoutATerminalGiveUpAtOnce) {
  const std::string prompt = PromptFor("v.v01") + "\r\n";
  struct Case {
    std::string command;
    std::string script;
    StandardInput input;
    std::string output;
    int exitStatus;
  } cases[] = {
      {"T", "entry e\nask v.v01\n", StandardInput::DevNull,
       "\r\nTesting " + NameField("e") + prompt + "Volume open error", 1},
      {"X", "entry e\nask v.v01\n", StandardInput::HeldOpenPipe,
       "\r\nExtracting " + NameField("e") + prompt + "Volume open error", 1},
      {"L", "entry e\nsize 2\nask v.v01\n", StandardInput::HeldOpenPipe,
       TableHead + "\r\ne 2 " + prompt + "Volume open error", 1},
      {"T", "entry e\nnotify v.v01\n", StandardInput::HeldOpenPipe,
       "\r\nTesting " + NameField("e") + "\r\n Ok", 0},
      {"P", "entry e\ndata ab\nnotify v.v01\ndata cd\n", StandardInput::DevNull,
       "\r\nPrinting " + NameField("e") + "\r\nab\r\ncd Ok", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + ": " + c.script);
    RunOptions options;
    options.input = c.input;
    // A tool that waited for an answer on the pipe held open would run into this limit instead of
    // hanging the whole test run.
    options.timeoutSeconds = 5;
    ExpectRun(Run(c.script, {c.command, "a.vsk"}, options), c.output, c.exitStatus);
  }
}

// The exit status is the errno value, 28 for a full device and 9 for a bad descriptor, and it
// replaces the command's own status: 0 for the usage, 1 for the failed open. When input and output
// both fail, the input is the one reported.
TEST_F(ScriptedTool, FailingStandardChannelStopsWithTheErrorsNumber) {
  std::string longListing;
  for (int i = 0; i < 40; ++i) longListing += "entry entry-" + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string script;
    std::string outputFile;
    int exitStatus;
    std::string errors;
    StandardInput input = StandardInput::DevNull;
    std::string output = "";
  } cases[] = {
      {"full disk while listing", {"L", "a.vsk"}, longListing, "/dev/full", 28,
       "dvkdll: standard output: No space left on device\n"},
      {"full disk at the last flush", {"L", "a.vsk"}, "open 15\n", "/dev/full", 28,
       "dvkdll: standard output: No space left on device\n"},
      {"full disk for the usage", {}, "", "/dev/full", 28,
       "dvkdll: standard output: No space left on device\n"},
      {"closed output", {"L", "a.vsk"}, longListing, "-", 9,
       "dvkdll: standard output: Bad file descriptor\n"},
      // The report goes to standard output while that can take it.
      {"closed input", {"L", "a.vsk"}, longListing, "", 9, "", StandardInput::Closed,
       "dvkdll: standard input: Bad file descriptor\n"},
      {"closed input on a full disk", {"L", "a.vsk"}, longListing, "/dev/full", 9,
       "dvkdll: standard input: Bad file descriptor\n", StandardInput::Closed},
      {"both closed", {"L", "a.vsk"}, longListing, "-", 9,
       "dvkdll: standard input: Bad file descriptor\n", StandardInput::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.outputFile = c.outputFile;
    options.input = c.input;
    RunResult result = Run(c.script, c.arguments, options);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST_F(ScriptedTool, ClosedPipeDuringPrintEndsWithEpipesNumber) {
  std::string script = "entry big\n";
  // 64 blocks of 262144 bytes make 16 MiB, far more than a pipe holds, so the tool is still
  // writing when the reader goes away.
  for (int i = 0; i < 64; ++i) script += "data-bytes 262144\n";
  script += "entry second\ndata-bytes 10\n";
  RunOptions options;
  options.outputReadLimit = 10;
  options.timeoutSeconds = 10;
  RunResult result = Run(script, {"P", "big.vsk"}, options);
  EXPECT_FALSE(result.timedOut);
  // These are exactly the 10 bytes the reader takes, line break included.
  EXPECT_EQ(result.output, "\r\nPrinting");
  // Status 32 and the message below require the failed write to be handled as an error; a process
  // killed by SIGPIPE would give neither.
  EXPECT_EQ(result.exitStatus, 32);
  EXPECT_EQ(result.errors, "dvkdll: standard output: Broken pipe\n");
}

}  // namespace
