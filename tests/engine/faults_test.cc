// faults_test.cc - every file-system call failing or coming short, through
// the seam, and what each failure becomes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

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
