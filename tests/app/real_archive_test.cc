// The tool on archives that mkvesk made, through the real engine.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "data.h"
#include "directory_fixture.h"
#include "expected_output.h"
#include "process.h"
#include "writer.h"

namespace {

namespace fs = std::filesystem;

// Packs small trees into archives and runs the tool on them as a separate process, comparing its
// output, exit status and extracted files with what was packed. MakeFile lays out the inputs in
// the test's scratch directory, MakeArchive runs the packer there, and Tool runs the tool there or
// in a subdirectory; ExpectRun then judges the result. gtest builds a new fixture for each test,
// so tests share no files, but the cases inside one test do, and archives must be made before the
// loops that read them.
class RealArchive : public InTemporaryDirectory {
 protected:
  // Plain joining: an empty name gives the scratch directory itself with a trailing slash, which
  // is what Tool's default subdirectory relies on.
  std::string PathOf(const std::string& name) const { return directory_ + "/" + name; }

  void MakeFile(const std::string& name, const std::string& contents) {
    // For a name without a slash the parent is the scratch directory, which exists already, so
    // nothing is created.
    fs::create_directories(fs::path(PathOf(name)).parent_path());
    WriteFile(PathOf(name), contents);
  }

  // Arguments are taken relative to the scratch directory. The assertion needs a void function and
  // leaves only this helper, so a caller continues after a failed packing with the failure
  // recorded.
  void MakeArchive(const std::vector<std::string>& arguments) {
    std::vector<std::string> quiet = {"-q"};
    quiet.insert(quiet.end(), arguments.begin(), arguments.end());
    RunOptions options;
    options.workingDirectory = directory_;
    RunResult made = RunTool(MKVESK, quiet, options);
    ASSERT_EQ(made.exitStatus, 0) << made.errors;
  }

  // The options come by value, so setting the working directory leaves the caller's copy alone; a
  // working directory the caller put there is overwritten. Tests that extract pass "out" and name
  // the archive as "../a.vsk".
  RunResult Tool(const std::vector<std::string>& arguments, RunOptions options = RunOptions(),
                 const std::string& subdirectory = "") {
    options.workingDirectory = PathOf(subdirectory);
    return RunTool(REAL_TOOL, arguments, options);
  }

  // Flips one byte of a file in place.
  void FlipByte(const std::string& name, size_t offset) {
    std::string bytes = ReadFile(PathOf(name));
    ASSERT_LT(offset, bytes.size());
    // XOR with a nonzero value changes the byte whatever it was, so the damage is certain; a
    // second flip at the same offset would undo it.
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x55);
    WriteFile(PathOf(name), bytes);
  }
};

// A directory is expected after its contents, so "docs" comes last with size 0. An entry's comment
// follows its own size in the listing only; T and P are expected to show just the archive comment.
TEST_F(RealArchive, EachCommandShowsCommentsEntriesAndData) {
  MakeFile("docs/a.txt", "hello\n");
  MakeFile("docs/b.txt", "xyz");
  MakeArchive({"-c", "Made for the test", "--entry-comment", "docs/a.txt=About a", "a.vsk", "docs"});
  const std::string archiveComment = CommentBlock("Made for the test");
  struct Case {
    std::string command;
    std::string output;
  } cases[] = {
      {"L", archiveComment + TableHead + "\r\ndocs/a.txt 6 " + CommentBlock("About a") +
                "\r\ndocs/b.txt 3 \r\ndocs 0 "},
      {"T", archiveComment + "\r\nTesting " + NameField("docs/a.txt") + " Ok\r\nTesting " +
                NameField("docs/b.txt") + " Ok\r\nTesting " + NameField("docs") + " Ok"},
      {"P", archiveComment + "\r\nPrinting " + NameField("docs/a.txt") + "\r\nhello\n Ok" +
                "\r\nPrinting " + NameField("docs/b.txt") + "\r\nxyz Ok" + "\r\nPrinting " +
                NameField("docs") + "\r\n Ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ExpectRun(Tool({c.command, "a.vsk"}), c.output, 0);
  }
}

// Blocks of text and of bytes that do not shrink, files of one frame and
// stored whole between them, chunked ones, in either layout: T and P give
// the same bytes for any number of decoding threads, P each entry's data
// whole in the archive's order.
TEST_F(RealArchive, EveryThreadCountTestsAndPrintsTheSameBytes) {
  std::vector<std::pair<std::string, std::string>> files;
  for (unsigned i = 0; i < 400; ++i) {
    // Sizes run from 1000 to 1000 + 399 * 53 = 22147 bytes, and every fourth file, from i = 1 on,
    // holds random bytes instead of text.
    const size_t size = 1000 + i * 53;
    // Starting at 1000 keeps four digits in each name, so alphabetical and numeric order agree and
    // the expected print can be built in the order of this list.
    files.push_back({"t/f" + std::to_string(1000 + i),
                     i % 4 == 1 ? vesk::test::RandomBytes(size, i) : vesk::test::TextBytes(size, i)});
  }
  files.push_back({"t/g1", vesk::test::TextBytes(3 << 20, 1)});
  files.push_back({"t/g2", vesk::test::RandomBytes(2 << 20, 2)});
  files.push_back({"t/g3", vesk::test::TextBytes((5 << 20) + 7, 3)});
  files.push_back({"t/g4", vesk::test::RandomBytes((5 << 20) + 9, 4)});
  // A short entry behind the large ones shows whether order and data still hold after them.
  files.push_back({"t/h", "after the large ones"});
  std::string printed;
  for (const auto& [name, data] : files) {
    MakeFile(name, data);
    printed += "\r\nPrinting " + NameField(name) + "\r\n" + data + " Ok";
  }
  // The directory itself closes the output: it has no data, so its outcome follows the line end
  // directly.
  printed += "\r\nPrinting " + NameField("t") + "\r\n Ok";
  // Both archives hold the same tree, so a single expected print serves for the two layouts.
  MakeArchive({"--solid-size", "256K", "blocks.vsk", "t"});
  MakeArchive({"--solid-size", "0", "frames.vsk", "t"});
  for (const std::string archive : {"blocks.vsk", "frames.vsk"}) {
    for (const std::string command : {"T", "P"}) {
      RunOptions options;
      options.environment = {{"DEVESK_THREADS", "1"}};
      // The run on one thread is the reference for the others. For P it is also checked against
      // the packed data; for T only the status and the agreement between thread counts are
      // checked.
      const RunResult one = Tool({command, archive}, options);
      EXPECT_EQ(one.exitStatus, 0);
      // Compared as a bool because the print is about 20 MB, and a gtest diff of such strings
      // would take far too much memory.
      if (command == "P") EXPECT_TRUE(one.output == printed) << archive;
      for (const std::string threads : {"2", "4", "8"}) {
        options.environment = {{"DEVESK_THREADS", threads}};
        const RunResult more = Tool({command, archive}, options);
        EXPECT_EQ(more.exitStatus, 0);
        EXPECT_TRUE(more.output == one.output) << archive << " " << command << " on " << threads;
      }
    }
  }
}

TEST_F(RealArchive, ExtractionWritesTheEntriesBelowTheCurrentDirectory) {
  MakeFile("docs/a.txt", "hello\n");
  MakeFile("docs/deeper/b.bin", RandomBytes(300000, 1));
  MakeArchive({"a.vsk", "docs"});
  fs::create_directory(PathOf("out"));
  // Running in "out" keeps the extracted tree apart from the sources, so the reads below cannot
  // find the original files by mistake.
  ExpectRun(Tool({"X", "../a.vsk"}, RunOptions(), "out"),
            "\r\nExtracting " + NameField("docs/a.txt") + " Ok\r\nExtracting " +
                NameField("docs/deeper/b.bin") + " Ok\r\nExtracting " + NameField("docs/deeper") +
                " Ok\r\nExtracting " + NameField("docs") + " Ok",
            0);
  EXPECT_EQ(ReadFile(PathOf("out/docs/a.txt")), "hello\n");
  EXPECT_EQ(ReadFile(PathOf("out/docs/deeper/b.bin")), RandomBytes(300000, 1));
}

TEST_F(RealArchive, SymbolicLinksExtractAsLinksHoldingTheirTargets) {
  MakeFile("docs/a.txt", "hello\n");
  // A link's data is its target text, so its listed size is the target's length:
  // "/nonexistent/abs" gives 16, "a.txt" 5, "../nowhere" 10 and ".." 2. Targets need not exist for
  // the links to be made.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"docs/abs", "/nonexistent/abs"}, {"docs/rel", "a.txt"}, {"docs/sub/dangling", "../nowhere"}, {"docs/up", ".."}};
  for (const auto& [name, target] : links) {
    fs::create_directories(fs::path(PathOf(name)).parent_path());
    fs::create_symlink(target, PathOf(name));
  }
  MakeArchive({"a.vsk", "docs"});
  ExpectRun(Tool({"L", "a.vsk"}), TableHead + "\r\ndocs/a.txt 6 \r\ndocs/abs 16 \r\ndocs/rel 5 \r\ndocs/sub/dangling 10 "
                                   "\r\ndocs/sub 0 \r\ndocs/up 2 \r\ndocs 0 ", 0);
  ExpectRun(Tool({"P", "a.vsk"}),
            "\r\nPrinting " + NameField("docs/a.txt") + "\r\nhello\n Ok\r\nPrinting " + NameField("docs/abs") +
                "\r\n/nonexistent/abs Ok\r\nPrinting " + NameField("docs/rel") + "\r\na.txt Ok\r\nPrinting " +
                NameField("docs/sub/dangling") + "\r\n../nowhere Ok\r\nPrinting " + NameField("docs/sub") +
                "\r\n Ok\r\nPrinting " + NameField("docs/up") + "\r\n.. Ok\r\nPrinting " + NameField("docs") + "\r\n Ok",
            0);
  fs::create_directory(PathOf("out"));
  EXPECT_EQ(Tool({"X", "../a.vsk"}, RunOptions(), "out").exitStatus, 0);
  for (const auto& [name, target] : links) {
    EXPECT_TRUE(fs::is_symlink(PathOf("out/" + name))) << name;
    EXPECT_EQ(fs::read_symlink(PathOf("out/" + name)).string(), target) << name;
  }
  // Reading follows the extracted link to the a.txt extracted beside it, so the relative target
  // works in the new place too.
  EXPECT_EQ(ReadFile(PathOf("out/docs/rel")), "hello\n");
}

// The leading directories of a PATH are followed as given, so mkvesk can
// store a link and then a file "below" it: the tool refuses the file.
TEST_F(RealArchive, AnEntryBelowALinkIsRefusedAndNothingIsWrittenOutside) {
  MakeFile("docs/a.txt", "original\n");
  // With "docs/up" leading to the scratch directory, "docs/up/docs/a.txt" names the original
  // docs/a.txt when packing. Extracted in "out", the same path would lead through the new link to
  // out/docs/a.txt.
  fs::create_symlink("..", PathOf("docs/up"));
  MakeArchive({"a.vsk", "docs/up", "docs/up/docs/a.txt"});
  // The directory that a write through the link would land in exists beforehand, so a missing
  // directory cannot be what stops the file, and the last check would see it.
  fs::create_directories(PathOf("out/docs"));
  ExpectRun(Tool({"X", "../a.vsk"}, RunOptions(), "out"),
            "\r\nExtracting " + NameField("docs/up") + " Ok\r\nExtracting " + NameField("docs/up/docs/a.txt") +
                "File create error",
            1);
  EXPECT_EQ(fs::read_symlink(PathOf("out/docs/up")).string(), "..");
  EXPECT_EQ(ReadFile(PathOf("docs/a.txt")), "original\n");
  EXPECT_FALSE(fs::exists(PathOf("out/docs/a.txt")));
}

TEST_F(RealArchive, DereferencedLinksAreStoredAsWhatTheyPointTo) {
  MakeFile("outside/data.txt", "pointed to\n");
  MakeFile("tree/own.txt", "own\n");
  fs::create_symlink("../outside/data.txt", PathOf("tree/file-link"));
  fs::create_symlink("../outside", PathOf("tree/dir-link"));
  fs::create_symlink("nowhere", PathOf("tree/dangling"));
  fs::create_symlink(".", PathOf("tree/loop"));
  RunOptions options;
  options.workingDirectory = directory_;
  // Run directly instead of through MakeArchive, which does not hand back the error text. Both
  // messages are expected along with status 0, so they are warnings and the archive is still made.
  const RunResult made = RunTool(MKVESK, {"-q", "-h", "a.vsk", "tree"}, options);
  EXPECT_EQ(made.exitStatus, 0);
  EXPECT_EQ(made.errors,
            "mkvesk: storing 'tree/dangling' as a symbolic link: what it points to cannot be reached\n"
            "mkvesk: skipping 'tree/loop': a directory it is in, reached again through a symbolic link\n");
  ExpectRun(Tool({"L", "a.vsk"}), TableHead + "\r\ntree/dangling 7 \r\ntree/dir-link/data.txt 11 \r\ntree/dir-link 0 "
                                   "\r\ntree/file-link 11 \r\ntree/own.txt 4 \r\ntree 0 ", 0);
  fs::create_directory(PathOf("out"));
  EXPECT_EQ(Tool({"X", "../a.vsk"}, RunOptions(), "out").exitStatus, 0);
  EXPECT_EQ(ReadFile(PathOf("out/tree/file-link")), "pointed to\n");
  EXPECT_FALSE(fs::is_symlink(PathOf("out/tree/file-link")));
  // symlink_status looks at the entry itself; a plain is_directory on the path would follow a link
  // and accept one to a directory as well.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(PathOf("out/tree/dir-link"))));
  EXPECT_EQ(fs::read_symlink(PathOf("out/tree/dangling")).string(), "nowhere");
}

TEST_F(RealArchive, NamesAroundTheFieldWidth) {
  // The field is 45 wide: 44 characters get one space of padding, 45 get none, and 46 stand whole,
  // neither cut nor padded. The expected text spells the spaces out instead of using NameField.
  const std::string name44(44, 'a'), name45(45, 'b'), name46(46, 'c');
  for (const std::string& name : {name44, name45, name46}) MakeFile(name, "x");
  MakeArchive({"a.vsk", name44, name45, name46});
  ExpectRun(Tool({"T", "a.vsk"}),
            "\r\nTesting  " + name44 + " Ok\r\nTesting " + name45 + " Ok\r\nTesting " + name46 + " Ok",
            0);
}

TEST_F(RealArchive, ArchiveWithoutEntriesShowsOnlyItsComment) {
  vesk::WriteOptions options;
  options.comment = "Nothing inside";
  // The archive is written through the library with an empty entry list. Only L prints more than
  // the comment, since its table head does not wait for a first entry.
  ASSERT_EQ(vesk::WriteArchive(PathOf("empty.vsk"), {}, options).status, vesk::WriteOk);
  struct Case {
    std::string command;
    std::string output;
  } cases[] = {
      {"L", CommentBlock("Nothing inside") + TableHead},
      {"X", CommentBlock("Nothing inside")},
      {"T", CommentBlock("Nothing inside")},
      {"P", CommentBlock("Nothing inside")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ExpectRun(Tool({c.command, "empty.vsk"}), c.output, 0);
  }
}

TEST_F(RealArchive, LongestCommentIsWholeExceptInTheListing) {
  // The repeated digits make a lost character visible: the whole comment ends in 3 (index 16383),
  // while the listing, one character shorter, ends in 2.
  MakeFile("comment.txt", Digits(16384));
  MakeFile("e", "");
  MakeArchive({"--comment-file", "comment.txt", "a.vsk", "e"});
  struct Case {
    std::string command;
    std::string output;
  } cases[] = {
      {"L", CommentBlock(Digits(16383)) + TableHead + "\r\ne 0 "},
      {"X", CommentBlock(Digits(16384)) + "\r\nExtracting " + NameField("e") + " Ok"},
      {"T", CommentBlock(Digits(16384)) + "\r\nTesting " + NameField("e") + " Ok"},
      {"P", CommentBlock(Digits(16384)) + "\r\nPrinting " + NameField("e") + "\r\n Ok"},
  };
  fs::create_directory(PathOf("out"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ExpectRun(Tool({c.command, "../a.vsk"}, RunOptions(), "out"), c.output, 0);
  }
}

TEST_F(RealArchive, DamagedOrMissingArchivesAreToldAndEndWithStatusOne) {
  const std::string stored = "stored data that the test damages";
  MakeFile("s.txt", stored);
  // Level 0 leaves the data as plain bytes in the archive, so the search below can find where it
  // starts. good.vsk is only the source of the damaged copies.
  MakeArchive({"-l", "0", "-c", "a comment", "good.vsk", "s.txt"});
  std::string archive = ReadFile(PathOf("good.vsk"));
  size_t dataAt = archive.find(stored);
  ASSERT_NE(dataAt, std::string::npos);
  for (const char* copy : {"header.vsk", "data.vsk", "cut.vsk"}) fs::copy_file(PathOf("good.vsk"), PathOf(copy));
  FlipByte("header.vsk", 40 + 12 + 2);  // inside the archive comment
  FlipByte("data.vsk", dataAt + 5);
  // The entry stays whole, so T still reports it Ok and L still lists its 33 bytes before the
  // broken end is told.
  fs::resize_file(PathOf("cut.vsk"), archive.size() - 24);  // no end record
  MakeFile("notes.txt", "just text, long enough to hold a volume header and more");
  const std::string comment = CommentBlock("a comment");
  const std::string testingLine = "\r\nTesting " + NameField("s.txt");
  struct Case {
    std::string command;
    std::string archive;
    std::string output;
  } cases[] = {
      {"L", "missing.vsk", "\r\nCannot open missing.vsk"},
      {"T", "notes.txt", "\r\nnotes.txt is not VESK archive"},
      {"X", "header.vsk", "\r\nheader.vsk: archive header broken"},
      {"T", "data.vsk", comment + testingLine + "CRC error"},
      {"T", "cut.vsk", comment + testingLine + " Ok\r\nFile header broken"},
      {"L", "cut.vsk", comment + TableHead + "\r\ns.txt 33 \r\nFile header broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.archive);
    ExpectRun(Tool({c.command, c.archive}), c.output, 1);
  }
}

TEST_F(RealArchive, FileSizeLimitDuringExtractionIsAWriteErrorNotAKill) {
  MakeFile("big", RandomBytes(200000, 1));
  MakeArchive({"a.vsk", "big"});
  fs::create_directory(PathOf("out"));
  RunOptions options;
  // The limit goes to the tool's run only; the archive was packed without it. A write past the
  // limit raises SIGXFSZ, which kills a process by default, so an ending signal of 0 is checked
  // before the error text.
  options.fileSizeLimit = 65536;
  RunResult result = Tool({"X", "../a.vsk"}, options, "out");
  EXPECT_EQ(result.endingSignal, 0);
  ExpectRun(result, "\r\nExtracting " + NameField("big") + "Write error", 1);
}

TEST_F(RealArchive, VolumeChangesShowBetweenTheEntryLineAndItsOutcome) {
  MakeFile("big", RandomBytes(100000, 1));
  MakeArchive({"-v", "30K", "a.vsk", "big"});
  // Random data does not shrink, so 100000 bytes at 30K a volume need four: a.vsk and a.v01 to
  // a.v03. Pinning that count justifies the three line ends expected below, one for each change of
  // volume.
  ASSERT_TRUE(fs::exists(PathOf("a.v03")));
  ASSERT_FALSE(fs::exists(PathOf("a.v04")));
  ExpectRun(Tool({"T", "a.vsk"}), "\r\nTesting " + NameField("big") + "\r\n\r\n\r\n Ok", 0);
  // Now the change to a.v01 still gives its line end, and the prompt comes for the next one.
  fs::remove(PathOf("a.v02"));
  ExpectRun(Tool({"T", "a.vsk"}),
            "\r\nTesting " + NameField("big") + "\r\n" + PromptFor("a.v02") + "\r\nVolume open error", 1);
}

TEST_F(RealArchive, FailingStandardOutputEndsWithTheErrorsNumber) {
  MakeFile("a.txt", "a");
  MakeFile("zeros", "");
  // Growing the empty file fills it with 64 MiB of zeros without writing them out here.
  fs::resize_file(PathOf("zeros"), 64 << 20);
  MakeArchive({"a.vsk", "a.txt"});
  MakeArchive({"big.vsk", "zeros"});
  RunOptions full;
  // Linux's /dev/full fails writes with ENOSPC, which is 28, and the tool is expected to exit with
  // that number.
  full.outputFile = "/dev/full";
  RunResult listed = Tool({"L", "a.vsk"}, full);
  EXPECT_EQ(listed.exitStatus, 28);
  EXPECT_EQ(listed.errors, "dvkdll: standard output: No space left on device\n");
  RunOptions head;
  // Ten bytes are exactly "\r\nPrinting". The entry is far larger than a pipe holds, so the tool
  // is still writing when the reader stops, and must end with EPIPE, 32, rather than by SIGPIPE.
  // The timeout catches a tool that never ends.
  head.outputReadLimit = 10;
  head.timeoutSeconds = 30;
  RunResult printed = Tool({"P", "big.vsk"}, head);
  EXPECT_FALSE(printed.timedOut);
  EXPECT_EQ(printed.output, "\r\nPrinting");
  EXPECT_EQ(printed.exitStatus, 32);
  EXPECT_EQ(printed.errors, "dvkdll: standard output: Broken pipe\n");
}

}  // namespace
