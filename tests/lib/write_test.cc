// write_test.cc - the writing operations of the C ABI, read back through
// the reading ones.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <climits>
#include <list>
#include <memory>

#include "abi_walker.h"
#include "data.h"
#include "devesk.h"
#include "files.h"
#include "scratch.h"

namespace vesk::test {
namespace {

// The callbacks carry no context pointer: the tests share these.
std::vector<std::pair<int32_t, std::string>> told;  // kind, text
// The text GiveData serves. AddData replaces it for each entry, so a writer has to take all data
// within the VESKAddData call.
std::string dataToGive;
// How much of dataToGive is handed out. It must go back to 0 whenever dataToGive changes, or the
// subtraction in GiveData could wrap.
size_t dataGiven = 0;
// The buffer size of each GiveData call, the last one that returns 0 included, so its length
// counts calls and not filled blocks.
std::vector<int32_t> dataBlocksAsked;
// While it is empty the callbacks skip it. When set, it has to answer ResultBadCall, which
// GiveData and OnProgress both check.
std::function<int32_t()> duringCallback;  // a call made from inside one
int32_t progressAnswer = AnswerContinue;
// Copies of the records, so the tests can look at them after the callback has returned.
std::vector<WriteProgressRecord> progressSeen;

void VESK_CALL OnMessage(int32_t kind, char* text) { told.emplace_back(kind, text); }

// Serves dataToGive piece by piece and returns 0 once it is used up, which ends the entry. Empty
// data therefore ends at the first call.
int32_t VESK_CALL GiveData(unsigned char* buffer, int32_t size) {
  if (duringCallback) {
    EXPECT_EQ(duringCallback(), ResultBadCall);
  }
  dataBlocksAsked.push_back(size);
  // A buffer of 300 bytes gets at most 101. The added 1 keeps the piece above 0 while data is
  // left, since 0 would end the entry early.
  const size_t piece = std::min(dataToGive.size() - dataGiven, size_t(size) / 3 + 1);  // short blocks too
  std::memcpy(buffer, dataToGive.data() + dataGiven, piece);
  dataGiven += piece;
  return int32_t(piece);
}

// A negative answer gives the entry up, which the writer reports as ResultAborted.
int32_t VESK_CALL GiveUp(unsigned char*, int32_t) { return -1; }
// Claims one byte more than the buffer holds without writing anything, so only the returned count
// can give it away.
int32_t VESK_CALL GiveTooMuch(unsigned char*, int32_t size) { return size + 1; }

int32_t VESK_CALL OnProgress(WriteProgressRecord* progress) {
  if (duringCallback) {
    EXPECT_EQ(duringCallback(), ResultBadCall);
  }
  progressSeen.push_back(*progress);
  return progressAnswer;
}

// The record keeps the pointer and not a copy of the name, so the name must outlive the record's
// use. The cast is needed because the field is a plain char*, and the times are fixed so that
// extraction can be compared with them.
WriteEntryRecord EntryRecord(const char* name, uint32_t permissions = 0640) {
  WriteEntryRecord record{};
  record.EntryName = const_cast<char*>(name);
  record.Permissions = permissions;
  record.MTimeSeconds = 1600000000;
  record.MTimeNanoseconds = 123456789;
  return record;
}

// Inputs and the archive live in separate scratch directories, so a walk of the inputs cannot meet
// the archive, and a listing of the outputs shows exactly what the writer left behind.
class Writing : public ::testing::Test {
 protected:
  // The callbacks' globals outlive each test, so all of them are reset here. A leftover
  // duringCallback would be the worst: it may hold references to locals of a finished test.
  void SetUp() override {
    told.clear();
    dataToGive.clear();
    dataGiven = 0;
    dataBlocksAsked.clear();
    duringCallback = nullptr;
    progressAnswer = AnswerContinue;
    progressSeen.clear();
  }

  ArchiveCreateRecord Settings() {
    ArchiveCreateRecord record{};
    // Points into archive_, so a test that wants another path must assign archive_ before it calls
    // Settings or Create.
    record.ArchiveName = &archive_[0];
    record.Level = LevelByEntry;
    // Preset to a value no test expects, so a result checked afterwards was really written by
    // VESKCreateArchive.
    record.CreateResult = -1;
    record.MessageProc = OnMessage;
    record.ProgressProc = OnProgress;
    return record;
  }

  // The create record is a local that is gone on return, while the handle is used on. A failed
  // creation is reported here, but the handle is still returned, so callers that go on need a good
  // one.
  WriterHandle Create() {
    ArchiveCreateRecord record = Settings();
    WriterHandle handle = VESKCreateArchive(&record);
    EXPECT_EQ(record.CreateResult, ResultSuccess);
    return handle;
  }

  // Rewinds the shared source before the call. The name and the record only have to live until
  // VESKAddData returns, as both end with this method.
  int32_t AddData(WriterHandle handle, const char* name, const std::string& data) {
    dataToGive = data;
    dataGiven = 0;
    WriteEntryRecord record = EntryRecord(name);
    return VESKAddData(handle, &record, GiveData);
  }

  // Every entry, tested, with its data.
  std::vector<WalkedEntry> ReadBack(std::string* archiveComment = nullptr) {
    Opened opened(archive_);
    EXPECT_EQ(opened.result(), ResultSuccess);
    if (archiveComment != nullptr) *archiveComment = opened.comment();
    // The recorder is shared by all walks, so it is replaced before each one to keep out what an
    // earlier walk left in it.
    recorder = CallbackRecorder();
    int32_t end = ResultSuccess;
    // OperationTest reads each entry's data without extracting it. The walk must end with
    // ResultEndOfArchive, so an archive cut short fails here even if its first entries are good.
    const std::vector<WalkedEntry> entries = opened.Entries(OperationTest, &end);
    EXPECT_EQ(end, ResultEndOfArchive);
    for (const WalkedEntry& entry : entries) EXPECT_EQ(entry.result, ResultSuccess) << entry.name;
    return entries;
  }

  std::string Input(const std::string& name) const { return inputs_ / name; }

  ScratchDirectory outputs_;
  ScratchDirectory inputs_;
  // Built from outputs_, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  std::string archive_ = outputs_ / "out.vsk";
};

std::vector<std::string> NamesOf(const std::vector<WalkedEntry>& entries) {
  std::vector<std::string> names;
  for (const WalkedEntry& entry : entries) names.push_back(entry.name);
  return names;
}

TEST_F(Writing, EveryKindOfAddRoundTrips) {
  // The parent comes first in the list, since mkdir does not create the directories above.
  for (const char* directory : {"tree", "tree/sub"}) ASSERT_EQ(mkdir(Input(directory).c_str(), 0755), 0);
  WriteFile(Input("tree/b.txt"), "bee\n");
  WriteFile(Input("tree/sub/a.bin"), RandomBytes(70000, 1));
  ASSERT_EQ(symlink("b.txt", Input("tree/link").c_str()), 0);
  WriteFile(Input("single"), "one file\n");
  const std::string generated = RandomBytes(600000, 2);  // several blocks of the callback

  ArchiveCreateRecord settings = Settings();
  std::string archiveComment = "made through the C ABI";
  settings.Comment = &archiveComment[0];
  // The size leaves out the terminating NUL: a comment is its bytes and their count.
  settings.CommentSize = int32_t(archiveComment.size());
  // Random data hardly compresses, so the roughly 670000 bytes of input must spread over several
  // volumes of this size.
  settings.VolumeSize = 100000;
  WriterHandle handle = VESKCreateArchive(&settings);
  ASSERT_EQ(settings.CreateResult, ResultSuccess);
  std::string inputs = inputs_.path();
  // The leading "./" and the trailing '/' are not part of the stored names: the entries read back
  // start with "tree".
  char tree[] = "./tree/";
  uint64_t added = 99;
  ASSERT_EQ(VESKAddPath(handle, &inputs[0], tree, &added), ResultSuccess);
  // Two files, the link and two directories: the directory named in the call counts as an entry
  // too.
  EXPECT_EQ(added, 5u);
  std::string single = Input("single");
  WriteEntryRecord renamed = EntryRecord("renamed/file", 0600);
  ASSERT_EQ(VESKAddFile(handle, &renamed, &single[0]), ResultSuccess);
  ASSERT_EQ(AddData(handle, "generated", generated), ResultSuccess);
  ASSERT_EQ(AddData(handle, "empty", ""), ResultSuccess);
  // Added after the file below it, as in the walked tree, where a directory follows its contents.
  WriteEntryRecord directory = EntryRecord("renamed", 0750);
  ASSERT_EQ(VESKAddDirectory(handle, &directory), ResultSuccess);
  WriteEntryRecord link = EntryRecord("renamed/to-etc", 0);
  // An absolute target with ".." in it is stored as given. The rules for entry names, which refuse
  // both, do not apply to what a link points to.
  char linkTarget[] = "/etc/../etc";
  ASSERT_EQ(VESKAddLink(handle, &link, linkTarget), ResultSuccess);
  // The name is given in the unnormalised form a caller may have typed, and must still find the
  // entry stored as "tree/sub".
  char subName[] = "./tree/sub/", subComment[] = "the sub directory";
  ASSERT_EQ(VESKSetEntryComment(handle, subName, subComment, int32_t(std::strlen(subComment))), ResultSuccess);
  ASSERT_EQ(VESKFinishArchive(handle), ResultSuccess);
  EXPECT_EQ(VESKCloseWriter(handle), ResultSuccess);

  // The calls of both AddData entries are counted together, the ones returning 0 as well. The
  // 600000 bytes cannot be served in one or two calls of this callback.
  EXPECT_GT(dataBlocksAsked.size(), 3u);
  EXPECT_TRUE(told.empty());
  ASSERT_FALSE(progressSeen.empty());
  // Five entries from the walk and five added singly. At the end the bytes done must have reached
  // the announced total.
  EXPECT_EQ(progressSeen.back().EntriesDone, 10u);
  EXPECT_EQ(progressSeen.back().BytesDone, progressSeen.back().BytesTotal);

  std::string readComment;
  const std::vector<WalkedEntry> entries = ReadBack(&readComment);
  EXPECT_EQ(readComment, archiveComment);
  // The walk's entries come in name order with each directory behind its contents, then the single
  // ones in the order of the calls.
  EXPECT_EQ(NamesOf(entries),
            (std::vector<std::string>{"tree/b.txt", "tree/link", "tree/sub/a.bin", "tree/sub", "tree", "renamed/file",
                                      "generated", "empty", "renamed", "renamed/to-etc"}));
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[0].data, "bee\n");
  // A link's data is its target, not the content of the file it points to.
  EXPECT_EQ(entries[1].data, "b.txt");
  EXPECT_EQ(entries[2].data, ReadFile(Input("tree/sub/a.bin")));
  EXPECT_EQ(entries[3].comment, subComment);
  EXPECT_EQ(entries[5].data, "one file\n");
  EXPECT_EQ(entries[6].size, generated.size());
  // Compared inside EXPECT_TRUE so that a failure does not print 600000 random bytes.
  EXPECT_TRUE(entries[6].data == generated);
  EXPECT_EQ(entries[7].data, "");
  EXPECT_EQ(entries[9].data, linkTarget);
  // Swaps the last three letters, so "out.vsk" becomes "out.v01", the second volume. Its presence
  // shows that the volume size took effect.
  EXPECT_TRUE(access((archive_.substr(0, archive_.size() - 3) + "v01").c_str(), F_OK) == 0) << "volumes";

  // Extracted, the records' attributes are there.
  Opened opened(archive_);
  std::string destination = outputs_ / "x";
  ASSERT_EQ(opened.Walk(OperationExtract, nullptr, destination.c_str()), ResultEndOfArchive);
  struct stat info;
  ASSERT_EQ(stat((destination + "/renamed/file").c_str(), &info), 0);
  // The mode and time come from the record and not from the source file "single", whose own
  // attributes differ from it at least in time.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_mtime, 1600000000);
  ASSERT_EQ(stat((destination + "/renamed").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  EXPECT_EQ(LinkTarget(destination + "/tree/link"), "b.txt");
  // ReadFile follows the link, so this also shows that the extracted link resolves inside the
  // extracted tree.
  EXPECT_EQ(ReadFile(destination + "/tree/link"), "bee\n");
  EXPECT_EQ(LinkTarget(destination + "/renamed/to-etc"), linkTarget);
  // lstat looks at the link itself. With stat the time checked would be that of /etc.
  ASSERT_EQ(lstat((destination + "/renamed/to-etc").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1600000000);
}

// The output directory itself is archived while an older archive already lies at the path to be
// written. The older one must be left out with a warning, or the new archive would contain the
// file it replaces.
TEST_F(Writing, WalkedTreesLeaveOutTheArchivesOwnVolumes) {
  WriteFile(archive_, "an earlier archive");
  WriteFile(outputs_ / "kept", "kept");
  WriterHandle handle = Create();
  std::string outputs = outputs_.path();
  uint64_t added = 99;
  // Without a base directory the absolute path is used as it is. Its leading '/' cannot be stored,
  // which causes the first of the two warnings checked below.
  ASSERT_EQ(VESKAddPath(handle, nullptr, &outputs[0], &added), ResultSuccess);
  // The file "kept" and the directory itself. The earlier archive is not among them.
  EXPECT_EQ(added, 2u);
  ASSERT_EQ(VESKFinishArchive(handle), ResultSuccess);
  VESKCloseWriter(handle);
  const std::vector<WalkedEntry> entries = ReadBack();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].data, "kept");
  // The absolute path's leading '/', then the volume.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].first, MessageWarning);
  EXPECT_NE(told[0].second.find("without its leading '/'"), std::string::npos) << told[0].second;
  EXPECT_EQ(told[1].first, MessageWarning);
}

// Each case starts from a fresh handle in an empty archive directory.
struct ErrorCase {
  const char* what;
  // Makes the call under test on the given handle and returns its answer. It may first prepare
  // files below `inputs` or make other calls on the handle.
  std::function<int32_t(WriterHandle, const std::string& inputs)> call;
  // Also decides whether a message is due: the loop over the cases expects none for ResultSuccess
  // and ResultBadCall, and one for the other codes.
  int32_t expected;
};

// A char* copy of `text` that lives to the end of the test program.
char* Text(const std::string& text) {
  static std::list<std::string> held;
  held.push_back(text);
  return &held.back()[0];
}

// Runs the same tree against several sets of patterns and compares names, order and both counts. A
// pattern matches a whole stored name or one component of it, and leaving out a directory leaves
// out all below it.
TEST_F(Writing, ExclusionPatternsLeaveOutNamesAndTheirComponentsAndAreCounted) {
  for (const char* directory : {"tree", "tree/build", "tree/src", "tree/src/build", "tree/src/gen"})
    ASSERT_EQ(mkdir(Input(directory).c_str(), 0755), 0);
  // Listed in the order the walk stores them, so removing names from this list gives the expected
  // order for each case without sorting.
  const std::vector<std::string> all = {
      "tree/.hidden.o", "tree/a.o",         "tree/b.txt",   "tree/build/x.txt", "tree/build", "tree/src/build/y.txt",
      "tree/src/build", "tree/src/gen/g.c", "tree/src/gen", "tree/src/main.c",  "tree/src",   "tree"};
  // The names with a dot are the files. The others are the directories made above.
  for (const std::string& name : all)
    if (name.find('.') != std::string::npos) WriteFile(Input(name), name);
  test::MakeSocket(Input("tree/src/gen/socket"));  // skipped, unless excluded first
  // Filters `all` by exact name and keeps its order, so each case lists only what it loses.
  const auto allBut = [&all](const std::vector<std::string>& leftOut) {
    std::vector<std::string> names;
    for (const std::string& name : all)
      if (std::find(leftOut.begin(), leftOut.end(), name) == leftOut.end()) names.push_back(name);
    return names;
  };
  const struct {
    std::vector<std::string> patterns;
    std::vector<std::string> leftOut;
    // Only the socket can be skipped, so this is 1 where the walk reaches it and 0 where a pattern
    // catches it or a directory above it first.
    uint64_t skipped;
    uint64_t excluded;  // a directory once, what it holds not at all
  } cases[] = {
      {{}, {}, 1, 0},
      {{"*.o"}, {"tree/.hidden.o", "tree/a.o"}, 1, 2},
      {{"build"}, {"tree/build/x.txt", "tree/build", "tree/src/build/y.txt", "tree/src/build"}, 1, 2},
      {{"tree/src"},
       {"tree/src/build/y.txt", "tree/src/build", "tree/src/gen/g.c", "tree/src/gen", "tree/src/main.c", "tree/src"},
       0, 1},
      {{"tree/src/*"},
       {"tree/src/build/y.txt", "tree/src/build", "tree/src/gen/g.c", "tree/src/gen", "tree/src/main.c"}, 0, 3},
      {{"src/gen"}, {}, 1, 0},  // a whole name matches from its start only
      {{"socket"}, {}, 0, 1},
      {{"?.o", "[b-c].*", "*/gen/*"}, {"tree/a.o", "tree/b.txt", "tree/src/gen/g.c"}, 0, 4},
      {{"TREE"}, {}, 1, 0},
      {{"*"}, all, 0, 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.patterns.empty() ? "no pattern" : test.patterns[0]);
    WriterHandle handle = Create();
    for (const std::string& pattern : test.patterns)
      EXPECT_EQ(VESKExcludePattern(handle, Text(pattern)), ResultSuccess);
    // Preset to a number no case expects, so a count the call failed to write cannot pass.
    uint64_t added = 99, skipped = 99, excluded = 99;
    ASSERT_EQ(VESKAddPath(handle, Text(inputs_.path()), Text("tree"), &added), ResultSuccess);
    EXPECT_EQ(VESKGetLeftOut(handle, &skipped, &excluded), ResultSuccess);
    EXPECT_EQ(skipped, test.skipped);
    EXPECT_EQ(excluded, test.excluded);
    const std::vector<std::string> expected = allBut(test.leftOut);
    EXPECT_EQ(added, expected.size());
    // The "*" case leaves out even the tree itself and adds nothing, so there is no archive to
    // read back.
    if (added != 0) {
      ASSERT_EQ(VESKFinishArchive(handle), ResultSuccess);
      EXPECT_EQ(NamesOf(ReadBack()), expected);
    }
    VESKCloseWriter(handle);
  }
}

// The excluded path does not exist, so a success proves that the patterns are applied before the
// file system is asked. The same handle then collects counts over several VESKAddPath calls.
TEST_F(Writing, AnExcludedPathIsLeftOutBeforeItIsLookedForAndCountsAddUp) {
  WriteFile(Input("file"), "data");
  WriterHandle handle = Create();
  ASSERT_EQ(VESKExcludePattern(handle, Text("missing")), ResultSuccess);
  uint64_t added = 99, excluded = 0;
  // The pattern matches the component "missing", although the path goes on below it. This is the
  // first of the three exclusions counted at the end.
  EXPECT_EQ(VESKAddPath(handle, Text(inputs_.path()), Text("missing/below"), &added), ResultSuccess);
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(VESKAddPath(handle, Text(inputs_.path()), Text("./missing"), &added), ResultSuccess);
  // A pattern given later counts for later paths only.
  EXPECT_EQ(VESKAddPath(handle, Text(inputs_.path()), Text("file"), &added), ResultSuccess);
  EXPECT_EQ(added, 1u);
  // The entry "file" added just before stays stored, which gives the finish something to write.
  // Only the next call for the same path is excluded.
  ASSERT_EQ(VESKExcludePattern(handle, Text("f*")), ResultSuccess);
  EXPECT_EQ(VESKAddPath(handle, Text(inputs_.path()), Text("file"), &added), ResultSuccess);
  EXPECT_EQ(added, 0u);
  // A path that fails adds nothing to the counts either.
  EXPECT_EQ(VESKAddPath(handle, Text(inputs_.path()), Text("gone"), &added), ResultReadError);
  ASSERT_EQ(VESKFinishArchive(handle), ResultSuccess);
  EXPECT_EQ(VESKGetLeftOut(handle, nullptr, &excluded), ResultSuccess);  // after the finish too
  // "missing/below", "./missing" and the second "file". The first "file" was stored and "gone"
  // failed, so neither adds to the count.
  EXPECT_EQ(excluded, 3u);
  EXPECT_EQ(VESKExcludePattern(handle, Text("x")), ResultBadCall);
  VESKCloseWriter(handle);
  EXPECT_EQ(VESKExcludePattern(nullptr, Text("x")), ResultBadCall);
  EXPECT_EQ(VESKGetLeftOut(nullptr, nullptr, nullptr), ResultBadCall);
}

// What cannot be stored is left out, each told as a warning and counted:
// below a path, at the finish, and a comment for a name left out.
TEST_F(Writing, LeavingOutWhatCannotBeStoredStoresTheRest) {
  ASSERT_EQ(mkdir(Input("tree").c_str(), 0755), 0);
  WriteFile(Input("tree/a"), "kept");
  // The name holds an ESC byte, which the file system accepts and the archive does not.
  WriteFile(Input("tree/bad\x1b"), "never stored");
  WriteFile(Input("added"), "gone at the finish");
  WriterHandle handle = Create();
  EXPECT_EQ(VESKSetLeaveOutUnstorable(handle, 2), ResultBadCall);
  // Set before the first add, since every VESKAddPath below relies on it: without it both the bad
  // name and the absent path would be errors.
  ASSERT_EQ(VESKSetLeaveOutUnstorable(handle, 1), ResultSuccess);
  uint64_t added = 0;
  ASSERT_EQ(VESKAddPath(handle, Text(inputs_.path()), Text("tree"), &added), ResultSuccess);
  // "tree/a" and "tree". The unstorable name is left out and the call still succeeds.
  EXPECT_EQ(added, 2u);
  ASSERT_EQ(VESKAddPath(handle, Text(inputs_.path()), Text("missing"), &added), ResultSuccess);
  EXPECT_EQ(added, 0u);
  WriteEntryRecord record = EntryRecord("added");
  // The file exists now and is deleted before the finish, so the add succeeds and the loss only
  // shows when the data is read.
  ASSERT_EQ(VESKAddFile(handle, &record, Text(Input("added"))), ResultSuccess);
  ASSERT_EQ(VESKSetEntryComment(handle, Text("tree/bad\x1b"), Text("x"), 1), ResultSuccess);
  // Only a name that was really left out may take a comment without an entry. A name the writer
  // never met is still an error, which catches typing mistakes.
  EXPECT_EQ(VESKSetEntryComment(handle, Text("tree/typo"), Text("x"), 1), ResultNotFound);
  ASSERT_EQ(unlink(Input("added").c_str()), 0);
  ASSERT_EQ(VESKFinishArchive(handle), ResultSuccess);
  uint64_t leftOut = 0, changed = 9;
  EXPECT_EQ(VESKGetUnstorable(handle, &leftOut, &changed), ResultSuccess);
  // The bad name, the absent path and the file deleted before the finish. The dropped comment is
  // told but not counted as an entry.
  EXPECT_EQ(leftOut, 3u);
  EXPECT_EQ(changed, 0u);
  EXPECT_EQ(VESKSetLeaveOutUnstorable(handle, 0), ResultBadCall);
  VESKCloseWriter(handle);
  std::vector<std::string> warnings;
  // The failed comment for "tree/typo" is also in `told`, but as an error. Filtering by kind keeps
  // it out of the comparison.
  for (const auto& [kind, text] : told) {
    if (kind == MessageWarning) warnings.push_back(text);
  }
  // The warnings name files by their full path where reading failed, and by the stored name, with
  // the control byte escaped, where the name is at fault.
  const std::string in = inputs_.path();
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "cannot store 'tree/bad\\x1b': the name holds the control byte \\x1b (left out)",
                          "cannot read '" + in + "/missing': No such file or directory (left out)",
                          "no comment for 'tree/bad\\x1b': it is left out, and its comment with it",
                          "cannot read '" + in + "/added': No such file or directory (left out)"}));
  EXPECT_EQ(NamesOf(ReadBack()), (std::vector<std::string>{"tree/a", "tree"}));
  EXPECT_EQ(VESKGetUnstorable(nullptr, nullptr, nullptr), ResultBadCall);
  EXPECT_EQ(VESKSetLeaveOutUnstorable(nullptr, 1), ResultBadCall);
}

// A table of single calls with the code each must answer. The loop at the end gives every case a
// new writer and also checks that a message comes exactly when the code calls for one.
TEST_F(Writing, OperationsAnswerTheirErrorCodes) {
  WriteFile(Input("file"), "data");
  ASSERT_EQ(mkdir(Input("dir").c_str(), 0755), 0);
  WriteEntryRecord nullName = EntryRecord(nullptr);
  // One byte over the limit, so the case fails at the boundary itself. The lambdas hold it by
  // reference, which works because it outlives the loop.
  const std::string longName(EntryNameMaximum + 1, 'n');
  const std::string longComment(CommentMaximum + 1, 'c');
  const std::vector<ErrorCase> cases = {
      {"null handle: add path", [](WriterHandle, const std::string&) { return VESKAddPath(nullptr, nullptr, Text("x"), nullptr); },
       ResultBadCall},
      {"null handle: add directory",
       [](WriterHandle, const std::string&) {
         WriteEntryRecord record = EntryRecord("d");
         return VESKAddDirectory(nullptr, &record);
       },
       ResultBadCall},
      {"null handle: comment", [](WriterHandle, const std::string&) { return VESKSetEntryComment(nullptr, Text("x"), nullptr, 0); },
       ResultBadCall},
      {"null handle: finish", [](WriterHandle, const std::string&) { return VESKFinishArchive(nullptr); }, ResultBadCall},
      {"null handle: close", [](WriterHandle, const std::string&) { return VESKCloseWriter(nullptr); }, ResultSuccess},
      {"null record", [](WriterHandle h, const std::string&) { return VESKAddDirectory(h, nullptr); }, ResultBadCall},
      {"null name", [&](WriterHandle h, const std::string&) { return VESKAddDirectory(h, &nullName); }, ResultBadCall},
      {"null path", [](WriterHandle h, const std::string&) { return VESKAddPath(h, nullptr, nullptr, nullptr); }, ResultBadCall},
      {"null source",
       [](WriterHandle h, const std::string&) {
         WriteEntryRecord record = EntryRecord("f");
         return VESKAddFile(h, &record, nullptr);
       },
       ResultBadCall},
      {"null data callback",
       [](WriterHandle h, const std::string&) {
         WriteEntryRecord record = EntryRecord("f");
         return VESKAddData(h, &record, nullptr);
       },
       ResultBadCall},
      {"unsafe name",
       [](WriterHandle h, const std::string&) {
         // A ".." in the middle is refused even though this name would resolve to a plain "b".
         WriteEntryRecord record = EntryRecord("a/../b");
         return VESKAddDirectory(h, &record);
       },
       ResultBadInput},
      {"absolute name",
       [](WriterHandle h, const std::string&) {
         WriteEntryRecord record = EntryRecord("/etc/x");
         return VESKAddData(h, &record, GiveData);
       },
       ResultBadInput},
      {"long name",
       [&](WriterHandle h, const std::string&) {
         WriteEntryRecord record = EntryRecord(longName.c_str());
         return VESKAddDirectory(h, &record);
       },
       ResultBadInput},
      {"name with ESC",
       [](WriterHandle h, const std::string&) {
         // The ESC starts a sequence that a terminal would act on if the name were printed as it
         // is.
         WriteEntryRecord record = EntryRecord("a\x1b[2Jb");
         return VESKAddData(h, &record, GiveData);
       },
       ResultBadInput},
      {"name with CR LF",
       [](WriterHandle h, const std::string&) {
         WriteEntryRecord record = EntryRecord("d\r\n Ok");
         return VESKAddDirectory(h, &record);
       },
       ResultBadInput},
      {"null link target",
       [](WriterHandle h, const std::string&) {
         WriteEntryRecord record = EntryRecord("l");
         return VESKAddLink(h, &record, nullptr);
       },
       ResultBadCall},
      {"empty link target",
       [](WriterHandle h, const std::string&) {
         WriteEntryRecord record = EntryRecord("l");
         return VESKAddLink(h, &record, Text(""));
       },
       ResultBadInput},
      {"link target past LinkTargetMaximum",
       [](WriterHandle h, const std::string&) {
         WriteEntryRecord record = EntryRecord("l");
         // One byte over the limit. Text keeps the string, as the temporary built here ends with
         // the statement.
         return VESKAddLink(h, &record, Text(std::string(LinkTargetMaximum + 1, 't')));
       },
       ResultBadInput},
      {"unsafe link name",
       [](WriterHandle h, const std::string&) {
         WriteEntryRecord record = EntryRecord("../l");
         return VESKAddLink(h, &record, Text("t"));
       },
       ResultBadInput},
      {"dereference neither 0 nor 1", [](WriterHandle h, const std::string&) { return VESKSetDereference(h, 2); },
       ResultBadCall},
      {"sync neither 0 nor 1", [](WriterHandle h, const std::string&) { return VESKSetSync(h, -1); }, ResultBadCall},
      {"nanoseconds out of range",
       [](WriterHandle h, const std::string&) {
         WriteEntryRecord record = EntryRecord("d");
         // A full second: the largest fraction that fits is 999999999.
         record.MTimeNanoseconds = 1000000000;
         return VESKAddDirectory(h, &record);
       },
       ResultBadInput},
      {"path below which a name holds ESC",
       [](WriterHandle h, const std::string& inputs) {
         // The file stays in "dir" for the rest of the test, so a later case that adds "dir" by
         // path would meet it as well.
         WriteFile(inputs + "/dir/ctl\x1b[8m", "");
         return VESKAddPath(h, Text(inputs), Text("dir"), nullptr);
       },
       ResultBadInput},
      {"missing path",
       [](WriterHandle h, const std::string& inputs) {
         uint64_t added = 99;
         const int32_t result = VESKAddPath(h, Text(inputs), Text("missing"), &added);
         // A failed call still writes the count: the 99 must have become 0, so a caller never
         // reads a stale number.
         EXPECT_EQ(added, 0u);
         return result;
       },
       ResultReadError},
      {"missing source",
       [](WriterHandle h, const std::string& inputs) {
         WriteEntryRecord record = EntryRecord("f");
         return VESKAddFile(h, &record, Text(inputs + "/missing"));
       },
       ResultReadError},
      {"source is a directory",
       [](WriterHandle h, const std::string& inputs) {
         WriteEntryRecord record = EntryRecord("f");
         return VESKAddFile(h, &record, Text(inputs + "/dir"));
       },
       ResultReadError},
      {"data given up",
       [](WriterHandle h, const std::string&) {
         WriteEntryRecord record = EntryRecord("f");
         return VESKAddData(h, &record, GiveUp);
       },
       ResultAborted},
      {"more data than the buffer",
       [](WriterHandle h, const std::string&) {
         WriteEntryRecord record = EntryRecord("f");
         // An impossible count is the caller's mistake, hence a bad call without a message, unlike
         // the data given up in the case before.
         return VESKAddData(h, &record, GiveTooMuch);
       },
       ResultBadCall},
      {"comment for no entry", [](WriterHandle h, const std::string&) { return VESKSetEntryComment(h, Text("nothing"), nullptr, 0); },
       ResultNotFound},
      {"comment size without comment",
       [](WriterHandle h, const std::string& inputs) {
         // The entry must exist first, or the answer would be ResultNotFound and the comment's
         // size would not be what is tested. The following comment cases add it for the same
         // reason.
         VESKAddPath(h, Text(inputs), Text("file"), nullptr);
         return VESKSetEntryComment(h, Text("file"), nullptr, 3);
       },
       ResultBadCall},
      {"comment too long",
       [&](WriterHandle h, const std::string& inputs) {
         VESKAddPath(h, Text(inputs), Text("file"), nullptr);
         return VESKSetEntryComment(h, Text("file"), longComment.data(),
                                    int32_t(longComment.size()));
       },
       ResultBadInput},
      {"comment with a NUL",
       [](WriterHandle h, const std::string& inputs) {
         VESKAddPath(h, Text(inputs), Text("file"), nullptr);
         // The size of 3 reaches past the NUL, so the check has to go by the count and not stop
         // where a C string would.
         return VESKSetEntryComment(h, Text("file"), "a\0b", 3);
       },
       ResultBadInput},
      {"comment with ESC",
       [](WriterHandle h, const std::string& inputs) {
         VESKAddPath(h, Text(inputs), Text("file"), nullptr);
         // Six bytes: ESC, the four characters "]0;t", and the closing control byte.
         return VESKSetEntryComment(h, Text("file"), "\x1b]0;t\x07", 6);
       },
       ResultBadInput},
      {"finish twice",
       [](WriterHandle h, const std::string&) {
         // No entry was added, so this also shows that an empty archive can be finished.
         EXPECT_EQ(VESKFinishArchive(h), ResultSuccess);
         return VESKFinishArchive(h);
       },
       ResultBadCall},
      {"add after finish",
       [](WriterHandle h, const std::string& inputs) {
         EXPECT_EQ(VESKFinishArchive(h), ResultSuccess);
         return VESKAddPath(h, Text(inputs), Text("file"), nullptr);
       },
       ResultBadCall},
  };
  for (const ErrorCase& test : cases) {
    SCOPED_TRACE(test.what);
    told.clear();
    WriterHandle handle = Create();
    ASSERT_NE(handle, nullptr);
    const int32_t result = test.call(handle, inputs_.path());
    EXPECT_EQ(result, test.expected);
    // A failure other than a bad call says why, once.
    const bool explained = result != ResultSuccess && result != ResultBadCall;
    EXPECT_EQ(told.size(), explained ? 1u : 0u);
    for (const auto& message : told) EXPECT_EQ(message.first, MessageError);
    EXPECT_EQ(VESKCloseWriter(handle), ResultSuccess);
    // The cases that finish publish an archive, so it is removed to give the next case an empty
    // directory. For the others the call fails harmlessly.
    unlink(archive_.c_str());
  }
}

// A record cleared to zero is mkvesk's defaults: compressed, in solid
// blocks (before, it stored everything in the 1.0 layout); storing and the
// 1.0 layout are asked for by name.
TEST_F(Writing, AZeroedCreateRecordIsMkveskDefaultsAndTheOthersAreAskedForByName) {
  // One repeated letter, so any compression makes the archive much smaller, while stored data
  // makes it larger than the input by its headers.
  const std::string data(200000, 'z');
  const struct {
    const char* what;
    int32_t level;
    int32_t solidSize;
    bool compressed;
    int minorVersion;  // 0: the 1.0 layout, one frame per file
  } cases[] = {
      {"zeroed", 0, 0, true, 1},
      {"the defaults by name", LevelByEntry, SolidSizeDefault, true, 1},
      {"stored", LevelStored, 0, false, 0},
      {"one frame per file", 0, SolidSizeNone, true, 0},
      {"level 1 in blocks", 1, SolidSizeMaximum, true, 1},
  };
  for (const auto& run : cases) {
    SCOPED_TRACE(run.what);
    // Unlike Settings, this starts from all zeros and sets no callbacks, because the zeroed record
    // itself is what the first case tests.
    ArchiveCreateRecord record{};
    record.ArchiveName = &archive_[0];
    record.Level = run.level;
    record.SolidSize = run.solidSize;
    WriterHandle handle = VESKCreateArchive(&record);
    ASSERT_EQ(record.CreateResult, ResultSuccess);
    EXPECT_EQ(AddData(handle, "zeros", data), ResultSuccess);
    EXPECT_EQ(VESKFinishArchive(handle), ResultSuccess);
    EXPECT_EQ(VESKCloseWriter(handle), ResultSuccess);
    const std::string written = test::ReadFile(archive_);
    // Compares the truth of "smaller than the data" with the case's flag, so the stored case fails
    // if anything was compressed.
    EXPECT_EQ(written.size() < data.size(), run.compressed) << written.size();
    // The archive header's minor version, after the 40 bytes of the volume's.
    ASSERT_GT(written.size(), 44u);
    // Two bytes, low one first. The shift binds tighter than the or, so the bytes 1 and 0 give 0
    // << 8 | 1 = 1.
    EXPECT_EQ(uint8_t(written[42]) | uint8_t(written[43]) << 8, run.minorVersion);
    EXPECT_EQ(NamesOf(ReadBack()), std::vector<std::string>{"zeros"});
    unlink(archive_.c_str());
  }
}

// Paths walked by the finish give the archive that paths walked at once
// give, byte for byte, and their entries go out as the walk finds them:
// progress comes before the walk has found them all.
TEST_F(Writing, PathsWalkedAtTheFinishGiveTheSameArchiveAndGoOutAsTheyAreFound) {
  ASSERT_EQ(mkdir(Input("tree").c_str(), 0755), 0);
  // Twelve directories of 40 files are 480 files and 12 directories. With "tree", "large" and
  // "link" that makes the 495 entries expected below.
  for (int d = 0; d < 12; ++d) {
    const std::string directory = "tree/d" + std::to_string(d);
    ASSERT_EQ(mkdir(Input(directory).c_str(), 0755), 0);
    for (int f = 0; f < 40; ++f) WriteFile(Input(directory + "/f" + std::to_string(f)), RandomBytes(900, d * 40 + f));
  }
  WriteFile(Input("tree/large"), RandomBytes(50000, 7));  // an entry of its own at this solid size
  ASSERT_EQ(symlink("large", Input("tree/link").c_str()), 0);
  WriteFile(Input("single"), "one file\n");
  // Writes one archive with the walk at once (0) or at the finish (1) and hands back its bytes. A
  // failed ASSERT in here leaves only the lambda, not the test.
  const auto write = [&](int32_t walk, std::string* bytes, uint64_t* skipped) {
    ArchiveCreateRecord settings = Settings();
    // The smallest blocks fill after a few files, so output can begin while most of the tree is
    // still unwalked.
    settings.SolidSize = SolidSizeMinimum;
    settings.Threads = 1;
    WriterHandle handle = VESKCreateArchive(&settings);
    ASSERT_EQ(settings.CreateResult, ResultSuccess);
    ASSERT_EQ(VESKSetWalkAtFinish(handle, walk), ResultSuccess);
    uint64_t added = 99;
    ASSERT_EQ(VESKAddPath(handle, Text(inputs_.path()), Text("tree"), &added), ResultSuccess);
    // With the walk put off nothing is known yet, so the count is 0 and not the 495 found later.
    EXPECT_EQ(added, walk == 1 ? 0u : 495u);
    ASSERT_EQ(AddData(handle, "between", "data given between two paths"), ResultSuccess);
    ASSERT_EQ(VESKAddPath(handle, Text(inputs_.path()), Text("single"), nullptr), ResultSuccess);
    // In the put-off walk this name has not been found yet. The comment is accepted all the same
    // and must be attached during the finish.
    ASSERT_EQ(VESKSetEntryComment(handle, Text("tree/d3/f7"), Text("walked"), 6), ResultSuccess);
    ASSERT_EQ(VESKSetEntryComment(handle, Text("between"), Text("given"), 5), ResultSuccess);
    // Cleared in each run, so after both calls the list holds only the finish of the second, the
    // one with the put-off walk.
    progressSeen.clear();
    ASSERT_EQ(VESKFinishArchive(handle), ResultSuccess);
    EXPECT_EQ(VESKGetLeftOut(handle, skipped, nullptr), ResultSuccess);
    VESKCloseWriter(handle);
    *bytes = ReadFile(archive_);
  };
  std::string atOnce, atFinish;
  uint64_t skippedAtOnce = 9, skippedAtFinish = 9;
  // Both runs write to the same path, so the second replaces the first and the bytes have to be
  // taken out in between.
  write(0, &atOnce, &skippedAtOnce);
  write(1, &atFinish, &skippedAtFinish);
  EXPECT_TRUE(atOnce == atFinish) << atOnce.size() << " and " << atFinish.size() << " bytes";
  EXPECT_EQ(skippedAtFinish, skippedAtOnce);
  ASSERT_FALSE(progressSeen.empty());
  const uint64_t total = progressSeen.back().EntriesTotal;
  // The 495 of the tree, the data given between the paths, and "single".
  EXPECT_EQ(total, 497u);
  // The tree's 495 entries were not all found when the first went out.
  EXPECT_LT(progressSeen.front().EntriesTotal, 495u) << "the walk's entries were held";
  const std::vector<WalkedEntry> entries = ReadBack();
  ASSERT_EQ(entries.size(), 497u);
  const auto comment = [&entries](const std::string& name) {
    // A name that is not found gives the text "no entry", which tells it apart from an entry whose
    // comment is empty.
    for (const WalkedEntry& entry : entries)
      if (entry.name == name) return entry.comment;
    return std::string("no entry");
  };
  EXPECT_EQ(comment("tree/d3/f7"), "walked");
  EXPECT_EQ(comment("between"), "given");
}

// What the walk meets late in the finish fails it as it would have failed
// VESKAddPath, after volumes were begun: nothing is published, no staging
// directory is left, the earlier archive stays.
TEST_F(Writing, WhatAWalkAtTheFinishCannotStoreFailsItAndPublishesNothing) {
  ASSERT_EQ(mkdir(Input("tree").c_str(), 0755), 0);
  // Numbers from 1000 to 1299 have the same width, so name order is number order and the name with
  // 'z' comes after all 300.
  for (int f = 0; f < 300; ++f) WriteFile(Input("tree/f" + std::to_string(1000 + f)), RandomBytes(900, f));
  WriteFile(Input("tree/z\x1b[8m"), "its name cannot be stored");  // the walk's last file
  WriteFile(archive_, "the earlier archive");
  const struct {
    const char* what;
    // With 0 the late name itself fails the finish. With 1 it is only left out, so the walk gets
    // to its end and the comment without an entry is what fails.
    int32_t leaveOut;
    const char* commentFor;
    int32_t expected;
    // A part of the last message only, so the rest of its wording is free to change.
    const char* told;
  } cases[] = {
      {"a name found late", 0, nullptr, ResultBadInput, "cannot store 'tree/z\\x1b[8m': the name holds"},
      {"a comment for no name", 1, "tree/nothing", ResultNotFound, "no entry is stored as 'tree/nothing'"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    told.clear();
    progressSeen.clear();
    ArchiveCreateRecord settings = Settings();
    settings.SolidSize = SolidSizeMinimum;
    settings.Threads = 1;
    WriterHandle handle = VESKCreateArchive(&settings);
    ASSERT_EQ(settings.CreateResult, ResultSuccess);
    ASSERT_EQ(VESKSetWalkAtFinish(handle, 1), ResultSuccess);
    ASSERT_EQ(VESKSetLeaveOutUnstorable(handle, test.leaveOut), ResultSuccess);
    ASSERT_EQ(VESKAddPath(handle, Text(inputs_.path()), Text("tree"), nullptr), ResultSuccess);
    if (test.commentFor != nullptr) {
      // Accepted although no such name exists: until the walk has run the writer cannot know, so
      // the error is left to the finish.
      ASSERT_EQ(VESKSetEntryComment(handle, Text(test.commentFor), Text("x"), 1), ResultSuccess);
    }
    EXPECT_EQ(VESKFinishArchive(handle), test.expected);
    // Progress was reported, so writing had begun before the failure. Without this the checks
    // below could pass because nothing was ever written.
    EXPECT_FALSE(progressSeen.empty()) << "nothing was written before";
    ASSERT_FALSE(told.empty());
    // The last message, since in the second case the warning about the left out name comes before
    // the error.
    EXPECT_EQ(told.back().first, MessageError);
    EXPECT_NE(told.back().second.find(test.told), std::string::npos) << told.back().second;
    VESKCloseWriter(handle);
    EXPECT_EQ(ReadFile(archive_), "the earlier archive");
    // The listing shows only the earlier archive, so any staging directory or begun volume left
    // behind would fail here.
    EXPECT_EQ(outputs_.List(), std::vector<std::string>{"out.vsk"});
  }
  // Left out, the name's comment goes with it, told.
  told.clear();
  WriterHandle handle = Create();
  ASSERT_EQ(VESKSetWalkAtFinish(handle, 1), ResultSuccess);
  ASSERT_EQ(VESKSetLeaveOutUnstorable(handle, 1), ResultSuccess);
  ASSERT_EQ(VESKAddPath(handle, Text(inputs_.path()), Text("tree"), nullptr), ResultSuccess);
  ASSERT_EQ(VESKSetEntryComment(handle, Text("tree/z\x1b[8m"), Text("x"), 1), ResultSuccess);
  ASSERT_EQ(VESKFinishArchive(handle), ResultSuccess);
  uint64_t leftOut = 0;
  EXPECT_EQ(VESKGetUnstorable(handle, &leftOut, nullptr), ResultSuccess);
  EXPECT_EQ(leftOut, 1u);
  VESKCloseWriter(handle);
  // First the warning for the name, then the one for its comment, which was accepted before the
  // walk had met the name.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].second, "no comment for 'tree/z\\x1b[8m': it is left out, and its comment with it");
  // The 300 files and "tree" itself, without the name left out.
  EXPECT_EQ(ReadBack().size(), 301u);
}

// Each case spoils one field of settings that are otherwise good, so the refusal can only come
// from that field. Values out of range are bad calls. Comments with unstorable content are bad
// input and explained by a message.
TEST_F(Writing, CreateRefusesSettingsOutOfRange) {
  // Built with an explicit length, since the NUL would end the literal for the usual constructor.
  const std::string nul("a\0b", 3);
  const std::string escape = "title \x1b]0;x\x07";
  const std::string longComment(CommentMaximum + 1, 'c');
  const std::vector<std::pair<const char*, std::function<void(ArchiveCreateRecord&)>>> cases = {
      {"null name", [](ArchiveCreateRecord& r) { r.ArchiveName = nullptr; }},
      {"empty name", [](ArchiveCreateRecord& r) { r.ArchiveName = const_cast<char*>(""); }},
      {"level above", [](ArchiveCreateRecord& r) { r.Level = LevelMaximum + 1; }},
      {"level below", [](ArchiveCreateRecord& r) { r.Level = LevelStored - 1; }},
      {"volume too small", [](ArchiveCreateRecord& r) { r.VolumeSize = VolumeSizeMinimum - 1; }},
      {"threads below", [](ArchiveCreateRecord& r) { r.Threads = -1; }},
      {"threads above", [](ArchiveCreateRecord& r) { r.Threads = ThreadsMaximum + 1; }},
      {"solid size below", [](ArchiveCreateRecord& r) { r.SolidSize = SolidSizeMinimum - 1; }},
      {"solid size above", [](ArchiveCreateRecord& r) { r.SolidSize = SolidSizeMaximum + 1; }},
      {"solid size negative", [](ArchiveCreateRecord& r) { r.SolidSize = SolidSizeNone - 1; }},
      {"negative comment size", [](ArchiveCreateRecord& r) { r.CommentSize = -1; }},
      {"size without comment", [](ArchiveCreateRecord& r) { r.CommentSize = 4; }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    ArchiveCreateRecord record = Settings();
    change(record);
    EXPECT_EQ(VESKCreateArchive(&record), nullptr);
    EXPECT_EQ(record.CreateResult, ResultBadCall);
  }
  // Pointers, so the three strings are not copied and each can be handed over with its own length,
  // the embedded NUL included.
  for (const std::string* comment : {&nul, &escape, &longComment}) {
    told.clear();
    ArchiveCreateRecord record = Settings();
    record.Comment = const_cast<char*>(comment->data());
    record.CommentSize = int32_t(comment->size());
    EXPECT_EQ(VESKCreateArchive(&record), nullptr);
    EXPECT_EQ(record.CreateResult, ResultBadInput);
    // The creation has failed and returned no handle, yet the message still arrives through the
    // callback in the record.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].second.find("archive comment"), std::string::npos) << told[0].second;
  }
  EXPECT_EQ(VESKCreateArchive(nullptr), nullptr);
}

// Each size of a comment the writing calls take, over a null buffer or one
// of 4 bytes: a size no comment has is a bad call, one over the format's
// limit is refused from the size alone, and no byte past the buffer is
// read (AddressSanitizer sees it, in make test-sanitize).
TEST_F(Writing, CommentSizesOutOfRangeAreRefusedBeforeAnyByteIsRead) {
  const struct {
    const char* what;
    // Whether the call gets the 4 byte buffer or a null pointer. The size is passed as it stands
    // in either case.
    bool withBuffer;
    int32_t size;
    int32_t expected;
  } cases[] = {
      {"negative", true, -1, ResultBadCall},
      {"most negative", true, INT32_MIN, ResultBadCall},
      {"negative without a buffer", false, -1, ResultBadCall},
      {"bytes without a buffer", false, 4, ResultBadCall},
      {"largest without a buffer", false, INT32_MAX, ResultBadCall},
      {"one over the limit", true, CommentMaximum + 1, ResultBadInput},
      {"largest", true, INT32_MAX, ResultBadInput},
      {"the whole buffer", true, 4, ResultSuccess},
      {"none", false, 0, ResultSuccess},
  };
  // Exactly 4 bytes on the heap, so that a read past them is caught.
  const std::unique_ptr<char[]> buffer(new char[4]{'t', 'e', 'x', 't'});
  WriteFile(Input("file"), "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char* comment = c.withBuffer ? buffer.get() : nullptr;
    // Built only for the accepted sizes. A negative size would turn into a huge size_t, and one
    // over 4 would read past the buffer in the test itself.
    const std::string given = c.expected == ResultSuccess ? std::string(comment ? comment : "", size_t(c.size)) : "";
    // Only a refused input says why, from the size alone.
    const auto expectToldWhy = [&] {
      ASSERT_EQ(told.size(), c.expected == ResultBadInput ? 1u : 0u);
      if (!told.empty()) {
        EXPECT_NE(told[0].second.find("at most 65535"), std::string::npos) << told[0].second;
      }
      told.clear();
    };
    ArchiveCreateRecord record = Settings();
    record.Comment = comment;
    record.CommentSize = c.size;
    told.clear();
    WriterHandle handle = VESKCreateArchive(&record);
    EXPECT_EQ(record.CreateResult, c.expected);
    EXPECT_EQ(handle != nullptr, c.expected == ResultSuccess);
    expectToldWhy();
    // For the refused sizes the handle is null, which VESKCloseWriter accepts.
    VESKCloseWriter(handle);

    // The second half repeats the size as the comment of an entry, which already has one, so a
    // refusal can be seen to change nothing.
    handle = Create();
    ASSERT_EQ(VESKAddPath(handle, Text(inputs_.path()), Text("file"), nullptr), ResultSuccess);
    ASSERT_EQ(VESKSetEntryComment(handle, Text("file"), Text("earlier"), 7), ResultSuccess);
    EXPECT_EQ(VESKSetEntryComment(handle, Text("file"), comment, c.size), c.expected);
    expectToldWhy();
    ASSERT_EQ(VESKFinishArchive(handle), ResultSuccess);
    EXPECT_EQ(VESKCloseWriter(handle), ResultSuccess);
    // A refused comment leaves the earlier one.
    const std::vector<WalkedEntry> entries = ReadBack();
    ASSERT_EQ(entries.size(), 1u);
    // In the case of size 0 `given` is empty, so an accepted empty comment has to remove "earlier"
    // and not keep it.
    EXPECT_EQ(entries[0].comment, c.expected == ResultSuccess ? given : "earlier");
    unlink(archive_.c_str());
  }
}

// An archive reaches its path only through a finish that succeeds. Each case ends the writer in
// another way, and the file already at that path must keep its content with nothing left beside
// it.
TEST_F(Writing, AFailedOrAbandonedArchiveLeavesNothingAndTheEarlierOneAlone) {
  WriteFile(Input("file"), "data");
  std::string file = Input("file");
  // Adds one entry read from disk and one given from memory. The file's content is read again at
  // the finish, which is why changing it after this point matters.
  const auto handleWithEntries = [&] {
    WriterHandle handle = Create();
    WriteEntryRecord record = EntryRecord("f");
    EXPECT_EQ(VESKAddFile(handle, &record, &file[0]), ResultSuccess);
    EXPECT_EQ(AddData(handle, "g", RandomBytes(100, 3)), ResultSuccess);
    return handle;
  };
  const std::vector<std::pair<const char*, std::function<void(WriterHandle)>>> cases = {
      {"abandoned", [](WriterHandle) {}},
      {"file grew",
       [&](WriterHandle handle) {
         // Nine bytes where the add saw four, so the size recorded then no longer holds.
         WriteFile(file, "more data");
         EXPECT_EQ(VESKFinishArchive(handle), ResultReadError);
       }},
      {"file gone",
       [&](WriterHandle handle) {
         unlink(file.c_str());
         EXPECT_EQ(VESKFinishArchive(handle), ResultReadError);
       }},
      {"stopped by the progress callback",
       [](WriterHandle handle) {
         // The answer takes effect at the first progress call of the finish, as nothing before it
         // in this case asks to stop.
         progressAnswer = AnswerStop;
         EXPECT_EQ(VESKFinishArchive(handle), ResultAborted);
       }},
  };
  for (const auto& [what, end] : cases) {
    SCOPED_TRACE(what);
    // The cases before may have changed or deleted the input and set the progress answer, so all
    // three are put back before the handle is made.
    WriteFile(file, "data");
    WriteFile(archive_, "the earlier archive");
    progressAnswer = AnswerContinue;
    WriterHandle handle = handleWithEntries();
    end(handle);
    EXPECT_EQ(VESKCloseWriter(handle), ResultSuccess);
    EXPECT_EQ(outputs_.List(), std::vector<std::string>{"out.vsk"});
    EXPECT_EQ(ReadFile(archive_), "the earlier archive");
  }
}

TEST_F(Writing, AnArchiveThatCannotBeWrittenIsAWriteError) {
  // Assigned before Create, because the record takes a pointer into this string. The directory
  // "missing" is never made, which only shows at the finish: creating the handle and adding data
  // still succeed.
  archive_ = outputs_ / "missing/out.vsk";
  WriterHandle handle = Create();
  ASSERT_EQ(AddData(handle, "f", "x"), ResultSuccess);
  EXPECT_EQ(VESKFinishArchive(handle), ResultWriteError);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].second.find("missing/"), std::string::npos) << told[0].second;
  VESKCloseWriter(handle);
}

// The writer is busy while it runs a callback, so each call made on its handle from there has to
// be refused, even closing it. The data callback tries this during the add, and the progress
// callback during the finish.
TEST_F(Writing, CallsFromInsideItsOwnCallbacksAreRefused) {
  WriteFile(Input("file"), "data");
  WriterHandle handle = Create();
  WriteEntryRecord directory = EntryRecord("d");
  duringCallback = [&] {
    // Every operation answers ResultBadCall; the first wrong one shows.
    for (const int32_t result :
         {VESKAddDirectory(handle, &directory), VESKAddPath(handle, nullptr, Text(Input("file")), nullptr),
          VESKAddData(handle, &directory, GiveData), VESKSetEntryComment(handle, Text("d"), nullptr, 0),
          VESKExcludePattern(handle, Text("d")), VESKGetLeftOut(handle, nullptr, nullptr),
          VESKSetLeaveOutUnstorable(handle, 1), VESKGetUnstorable(handle, nullptr, nullptr),
          VESKSetSync(handle, 0), VESKFinishArchive(handle), VESKCloseWriter(handle)}) {
      // All calls in the list have been made, in order, before the loop starts. Returning the
      // wrong answer makes the failed check in the callback print it.
      if (result != ResultBadCall) return result;
    }
    // Converted so that both returns have the same type, which the lambda needs to deduce its
    // result.
    return int32_t(ResultBadCall);
  };
  ASSERT_EQ(AddData(handle, "f", "some data"), ResultSuccess);
  ASSERT_EQ(VESKFinishArchive(handle), ResultSuccess);  // the progress callback tries again
  // Must be cleared here: it holds references to locals of this test, and the closing call below
  // is meant to succeed.
  duringCallback = nullptr;
  EXPECT_FALSE(progressSeen.empty());
  EXPECT_EQ(VESKCloseWriter(handle), ResultSuccess);
  const std::vector<WalkedEntry> entries = ReadBack();
  // The refused calls for "d" left no entry behind, so only the one being added when they were
  // made is stored.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, "some data");
}

// The answer is the length of the whole escaped text without its NUL, whatever part fits, so a
// caller can ask for the size first and then allocate one byte more. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 readable.
TEST(EscapeText, ShowsControlBytesAndBackslashesAndCutsToTheBuffer) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"", ""},
      {"plain name.txt", "plain name.txt"},
      {"a\\b", "a\\\\b"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"tab\there\nnl", "tab\\x09here\\x0anl"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    char buffer[64];
    EXPECT_EQ(VESKEscapeText(test.text, buffer, sizeof buffer), int32_t(std::strlen(test.shown)));
    EXPECT_STREQ(buffer, test.shown);
  }
  // The literal is split because "\x01cd" would be read as one long hex escape. Escaped, the text
  // is 2 + 4 + 2 = 8 characters. The '#' filling shows whether a later call writes to the buffer.
  char text[] = "ab\x01" "cd", cut[6] = "#####";
  EXPECT_EQ(VESKEscapeText(text, cut, 5), 8);
  // A size of 5 leaves room for 4 characters and the NUL, so the cut falls in the middle of the
  // escape.
  EXPECT_STREQ(cut, "ab\\x");
  EXPECT_EQ(VESKEscapeText(text, nullptr, 0), 8);
  // Nor does a buffer announced with a size below 1.
  EXPECT_EQ(VESKEscapeText(text, cut, -1), 8);
  // The buffer must still hold the earlier cut text afterwards, which the next check confirms for
  // both calls.
  EXPECT_EQ(VESKEscapeText(text, cut, INT32_MIN), 8);
  EXPECT_STREQ(cut, "ab\\x");
  // A null buffer takes nothing whatever size is announced with it.
  EXPECT_EQ(VESKEscapeText(text, nullptr, 5), 8);
  // A null text has no length to report, so -1 sets it apart from the 0 of an empty one.
  EXPECT_EQ(VESKEscapeText(nullptr, cut, 5), -1);
}

}  // namespace
}  // namespace vesk::test
