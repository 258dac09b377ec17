// faults_test.cc - every file-system call failing or coming short, through
// the seam, and what each failure becomes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <iterator>
#include <map>

#include "engine_fixture.h"
#include "fault_file_system.h"

namespace vesk::test {
namespace {

// Arms one kind of file-system call to fail, opens and walks an archive through that file system,
// and compares the code that comes back with the one the table expects. The code is taken from the
// walk, or from the open record when opening has already failed. Where the row asks for it, the
// destination must also look as it did before the run. The remaining tests use the same fixture
// for short reads and for read errors in an archive opened for extraction.
struct FaultCase {
  const char* what;
  Call call;
  int error;
  int passing;  // calls of that kind that succeed first
  int32_t operation;
  int32_t expected;
  // When false only the result code is compared, since the fault may strike after d/f has been
  // replaced.
  bool oldFileKept;
};

// The TEST_F tests below share this SetUp but have no parameter, so they must not call GetParam.
class Faults : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    // With d already there, the first directory that extraction has to make is e. By then d/f has
    // been extracted, so the row that fails MakeDirectory cannot ask for the old file.
    ASSERT_EQ(mkdir((out + "/d").c_str(), 0755), 0);
    WriteFile(out + "/d/f", "old");
    // Data of three blocks, so that reads and writes fail midway too.
    WriteVolumes(archive,
                 Stream("", {File("d/f", data, MethodZstd), File("e/g", "second"), Directory("e")}),
                 {500});
  }

  // Must stay the first member: archive and out are built from it, and members are initialised in
  // order of declaration.
  ScratchDirectory dir;
  const std::string archive = dir / "a.vsk";
  const std::string out = dir / "out";
  const std::string data = RandomBytes(600000, 9);
};

TEST_P(Faults, BecomeTheDocumentedCode) {
  const FaultCase c = GetParam();
  for (TemporaryFiles temporaryFiles : {TemporaryFiles::NamelessWhereSupported, TemporaryFiles::Named}) {
    // The tree is shared by both passes, and a row that does not keep the old file may have
    // replaced it in the first.
    WriteFile(out + "/d/f", "old");
    // A new object for each pass, so that the count of calls allowed to succeed starts afresh.
    FaultFileSystem fileSystem({temporaryFiles});
    fileSystem.Fail(c.call, c.error, c.passing);
    // A umask that takes bits away, so that permissions are set after creation.
    const mode_t oldMask = umask(077);
    SeamArchive opened(fileSystem, archive);
    const int32_t result = opened.archive ? opened.Walk(c.operation, nullptr, out.c_str())
                                          : opened.record.OpenResult;
    // The mask belongs to the whole process, so it is put back before any check can leave the
    // test.
    umask(oldMask);
    EXPECT_EQ(result, c.expected);
    if (c.oldFileKept) {
      EXPECT_EQ(ReadFile(out + "/d/f"), "old");
      // The exact listing also shows that no temporary name is left and that e was never made.
      EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.v01", "a.vsk", "out", "out/d", "out/d/f"}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(
        FaultCase{"open of the archive", Call::OpenForRead, EACCES, 0, OperationTest, ResultOpenError, true},
        FaultCase{"open of a later volume", Call::OpenForRead, ENOENT, 1, OperationSkip, ResultOpenError, true},
        FaultCase{"size of the archive", Call::Size, EIO, 0, OperationTest, ResultReadError, true},
        FaultCase{"read at open", Call::Read, EIO, 0, OperationTest, ResultReadError, true},
        FaultCase{"read of a header", Call::Read, EIO, 3, OperationSkip, ResultReadError, true},
        FaultCase{"read of data", Call::Read, EIO, 5, OperationTest, ResultReadError, true},
        FaultCase{"read of data being extracted", Call::Read, EIO, 5, OperationExtract, ResultReadError, true},
        FaultCase{"seek while skipping", Call::Seek, EIO, 0, OperationSkip, ResultReadError, true},
        FaultCase{"destination directory", Call::OpenDirectory, EACCES, 0, OperationExtract, ResultCreateError, true},
        FaultCase{"parent directory", Call::OpenBelow, EACCES, 0, OperationExtract, ResultCreateError, true},
        FaultCase{"looking at the target", Call::StatusAt, EACCES, 0, OperationExtract, ResultCreateError, true},
        FaultCase{"longest name", Call::NameLimit, EIO, 0, OperationExtract, ResultCreateError, true},
        FaultCase{"bits under the umask", Call::ExtractedMode, EIO, 0, OperationExtract, ResultCreateError, true},
        FaultCase{"making a directory", Call::MakeDirectory, EROFS, 0, OperationExtract, ResultCreateError, false},
        FaultCase{"temporary file", Call::CreateTemporary, EACCES, 0, OperationExtract, ResultCreateError, true},
        FaultCase{"disk full at once", Call::Write, ENOSPC, 0, OperationExtract, ResultWriteError, true},
        FaultCase{"disk full midway", Call::Write, ENOSPC, 1, OperationExtract, ResultWriteError, true},
        FaultCase{"file too large", Call::Write, EFBIG, 2, OperationExtract, ResultWriteError, true},
        FaultCase{"permissions", Call::SetPermissions, EPERM, 0, OperationExtract, ResultCloseError, true},
        FaultCase{"modification time", Call::SetModificationTime, EPERM, 0, OperationExtract, ResultCloseError, true},
        // The directory entry e comes after the files d/f and e/g.
        FaultCase{"directory attributes", Call::SetModificationTime, EPERM, 2, OperationExtract, ResultCloseError, false},
        FaultCase{"publishing", Call::Publish, EIO, 0, OperationExtract, ResultCloseError, true},
        FaultCase{"closing the output", Call::Close, EIO, 0, OperationExtract, ResultCloseError, false}),
    CaseName<FaultCase>);

// Blocks whose members' files are made ahead on the engine's workers, and
// entries decoded ahead whole whose files are too, with every call of the
// seam failing in turn, from its first to its last, once or for good: each
// entry extracts whole or fails with the call's code and keeps what stood
// there, files made ahead for entries never reached never appear, nothing
// is left under another name and no descriptor stays open.
struct AheadFaultCase {
  const char* what;
  Call call;
  int error;
  // Of an entry the fault reaches; ResultSuccess: the fault costs no more
  // than the files made ahead.
  int32_t expected;
  int32_t ofDirectory = -1;     // of a directory entry, where that is another code
  bool failsPublished = false;  // the file failing stands whole: its close fails after it is published
};

class AheadFaults : public ::testing::TestWithParam<AheadFaultCase> {
 protected:
  struct Outcome {
    std::map<std::string, int32_t> results;
    int32_t end = 0;
  };

  void SetUp() override {
    // Larger than the entries decoded ahead, so that its extraction names
    // the directory before the worker reads the blocks after it.
    std::vector<Entry> entries = {File("first", RandomBytes(1200000, 1))};
    for (const std::string directory : {"b", "c"}) {
      std::vector<Entry> members;
      for (int i = 0; i < 5; ++i) {
        members.push_back(File(directory + "/m" + std::to_string(i), TextBytes(3000 + 700 * i, i)));
        // Under the umask below, one has its bits at once, the other after.
        members.back().permissions = i % 2 == 0 ? 0664 : 0644;
      }
      members.push_back(Directory(directory));
      entries.push_back(Block(members));
    }
    // Entries of their own, decoded ahead whole, stored or compressed.
    for (int i = 0; i < 4; ++i) {
      entries.push_back(File("d/w" + std::to_string(i), TextBytes(2000 + 900 * i, 10 + i),
                             i % 2 == 0 ? MethodStored : MethodZstd));
      entries.back().permissions = i % 2 == 0 ? 0664 : 0644;
    }
    entries.push_back(Directory("d"));
    // The umask below takes its bits from an ordinary user's files.
    const uint32_t umasked = geteuid() == 0 ? 0 : 022;
    for (const Entry& entry : entries)
      for (const Entry& member : entry.members.empty() ? std::vector<Entry>{entry} : entry.members)
        stored[member.name] = {member.kind == KindDirectory, member.data, member.permissions & ~umasked};
    WriteVolumes(archive, Stream("", entries));
  }

  // Extracts every entry, whatever each returns, into a fresh `out` holding
  // an older b/m2.
  Outcome Extract(FaultFileSystem& fileSystem, const std::string& out) {
    EXPECT_EQ(mkdir((out + "/b").c_str(), 0755), 0);
    WriteFile(out + "/b/m2", "old");
    const mode_t oldMask = umask(022);
    Outcome outcome;
    {
      SeamArchive opened(fileSystem, archive, OpenForExtract);
      outcome.end = opened.record.OpenResult;
      EntryHeaderRecord header{};
      while (opened.archive && (outcome.end = opened.archive->ReadHeader(header)) == ResultSuccess)
        outcome.results[header.FileName] = opened.archive->ProcessFile(OperationExtract, out.c_str(), nullptr);
    }
    umask(oldMask);
    return outcome;
  }

  // What stands below `out`: <dir>, "old", or the bytes (the entry's or
  // others) with their bits.
  std::map<std::string, std::string> Tree(const ScratchDirectory& out) const {
    std::map<std::string, std::string> tree;
    for (const std::string& name : out.List()) {
      struct stat status {};
      EXPECT_EQ(lstat((out / name).c_str(), &status), 0);
      std::string& described = tree[name];
      if (S_ISDIR(status.st_mode)) {
        described = "<dir>";
        continue;
      }
      const std::string bytes = ReadFile(out / name);
      if (bytes == "old") {
        described = "old";
        continue;
      }
      const auto entry = stored.find(name);
      const bool same = entry != stored.end() && entry->second.bytes == bytes;
      described = (same ? "stored" : std::to_string(bytes.size()) + " other bytes") + " " +
                  std::to_string(status.st_mode & 07777);
    }
    return tree;
  }

  static size_t OpenDescriptors() {
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                std::filesystem::directory_iterator()));
  }

  struct Stored {
    bool directory;
    std::string bytes;
    uint32_t mode;  // as extracted
  };

  ScratchDirectory dir;
  const std::string archive = dir / "a.vsk";
  std::map<std::string, Stored> stored;

  // How Tree describes the entry `name` extracted.
  std::string Extracted(const std::string& name) const {
    const Stored& entry = stored.at(name);
    return entry.directory ? "<dir>" : "stored " + std::to_string(entry.mode);
  }
};

TEST_P(AheadFaults, EveryCallInTurnKeepsTheEntriesWholeOrAsTheyWere) {
  const AheadFaultCase c = GetParam();
  ScratchDirectory cleanOut;
  FaultFileSystem clean;
  const Outcome unfaulted = Extract(clean, cleanOut.path());
  ASSERT_EQ(unfaulted.end, ResultEndOfArchive);
  ASSERT_EQ(unfaulted.results.size(), stored.size());
  // Files were made ahead, and most of them were the ones published.
  ASSERT_GT(clean.calls(Call::CreateNamelessAhead), 0);
  ASSERT_LT(clean.calls(Call::CreateTemporary), 5);
  const int calls = clean.calls(c.call);
  ASSERT_GT(calls, 0) << "extraction makes no such call";
  for (int passing = 0; passing < 2 * calls; ++passing) {
    const bool once = passing >= calls;
    SCOPED_TRACE((once ? "once after " : "for good after ") + std::to_string(passing % calls) + " of " +
                 std::to_string(calls) + " calls");
    const size_t descriptors = OpenDescriptors();
    ScratchDirectory out;
    FaultFileSystem fileSystem;
    fileSystem.Fail(c.call, c.error, passing % calls, once ? 1 : INT_MAX);
    const Outcome outcome = Extract(fileSystem, out.path());
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_TRUE(outcome.end == ResultEndOfArchive || outcome.end == c.expected) << outcome.end;
    std::map<std::string, std::string> expected = {{"b", "<dir>"}, {"b/m2", "old"}};
    const std::map<std::string, std::string> tree = Tree(out);
    for (const auto& [name, result] : outcome.results) {
      const int32_t failure = stored.at(name).directory && c.ofDirectory >= 0 ? c.ofDirectory : c.expected;
      EXPECT_TRUE(result == ResultSuccess || result == failure) << name << ": " << result;
      const bool whole = tree.count(name) && tree.at(name) == Extracted(name);
      if (result == ResultSuccess || (c.failsPublished && whole)) expected[name] = Extracted(name);
    }
    // A file's directory may have been made for it before the file failed.
    for (const char* directory : {"c", "d"})
      if (tree.count(directory) && !expected.count(directory)) expected[directory] = "<dir>";
    EXPECT_EQ(tree, expected);
    if (c.expected == ResultSuccess) {
      EXPECT_EQ(tree, Tree(cleanOut));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AheadFaults,
    ::testing::Values(
        AheadFaultCase{"open of the archive", Call::OpenForRead, EACCES, ResultOpenError},
        AheadFaultCase{"size of the archive", Call::Size, EIO, ResultReadError},
        AheadFaultCase{"read", Call::Read, EIO, ResultReadError},
        AheadFaultCase{"destination directory", Call::OpenDirectory, EACCES, ResultCreateError},
        AheadFaultCase{"parent directory", Call::OpenBelow, EACCES, ResultCreateError},
        AheadFaultCase{"looking at the target", Call::StatusAt, EACCES, ResultCreateError},
        AheadFaultCase{"longest name", Call::NameLimit, EIO, ResultCreateError},
        AheadFaultCase{"bits under the umask", Call::ExtractedMode, EIO, ResultCreateError, ResultCloseError},
        AheadFaultCase{"making a directory", Call::MakeDirectory, EROFS, ResultCreateError},
        AheadFaultCase{"temporary file", Call::CreateTemporary, EACCES, ResultCreateError},
        AheadFaultCase{"disk full", Call::Write, ENOSPC, ResultWriteError},
        AheadFaultCase{"permissions", Call::SetPermissions, EPERM, ResultCloseError},
        AheadFaultCase{"modification time", Call::SetModificationTime, EPERM, ResultCloseError},
        AheadFaultCase{"publishing", Call::Publish, EIO, ResultCloseError},
        AheadFaultCase{"closing", Call::Close, EIO, ResultCloseError, -1, true},
        AheadFaultCase{"how many files ahead", Call::FilesAheadLimit, EMFILE, ResultSuccess},
        AheadFaultCase{"file made ahead", Call::CreateNamelessAhead, EMFILE, ResultSuccess},
        AheadFaultCase{"directories alike", Call::NewFilesAlike, EIO, ResultSuccess}),
    CaseName<AheadFaultCase>);

// Reads that return a little at a time change nothing.
TEST_F(Faults, ShortReadsStillExtractEverything) {
  for (int32_t openMode : {OpenForList, OpenForExtract}) {
    // Each limit caps what a single read may return, so with 1 every larger request comes back
    // short and has to be continued.
    for (size_t limit : {1, 7, 4096}) {
      FaultFileSystem fileSystem;
      fileSystem.LimitReadsTo(limit);
      SeamArchive opened(fileSystem, archive, openMode);
      EXPECT_EQ(opened.Walk(OperationExtract, nullptr, out.c_str()), ResultEndOfArchive) << limit;
      EXPECT_EQ(ReadFile(out + "/d/f"), data);
      EXPECT_EQ(ReadFile(out + "/e/g"), "second");
    }
  }
}

TEST_F(Faults, ReadErrorWhileReadingAheadIsReadError) {
  for (int passing : {1, 2, 3}) {
    FaultFileSystem fileSystem;
    fileSystem.Fail(Call::Read, EIO, passing);
    SeamArchive opened(fileSystem, archive, OpenForExtract);
    // The error may surface while opening or only during the walk, depending on how many reads
    // succeed first; either way it must be the same code.
    const int32_t result = opened.archive ? opened.Walk(OperationTest) : opened.record.OpenResult;
    EXPECT_EQ(result, ResultReadError) << passing;
  }
}

}  // namespace
}  // namespace vesk::test
