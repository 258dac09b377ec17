/*
 * devesk_example.c - a C program on libdevesk's public interface alone.
 *
 *   devesk_example ARCHIVE
 *   devesk_example --write ARCHIVE PATH...
 *
 * Opens ARCHIVE, shows its comment, and tests each entry: the entry's name,
 * size and comment, then how many bytes the engine handed over while it
 * checked them.  Every result is checked; the first failure is reported on
 * standard error and ends the walk.  Exit status 0 when every entry tested
 * well up to the archive's end, 1 otherwise, 2 for a usage error.
 *
 * With --write it first makes ARCHIVE: each PATH (a file, or a directory
 * with everything below it), then a directory "generated" holding
 * "numbers.txt", whose data a callback makes up, with an entry comment;
 * then it tests the new archive as above.  The engine's warnings (a
 * special file left out, say) go to standard error.
 *
 * Build it against an installed libdevesk with either of
 *   cc devesk_example.c $(pkg-config --cflags --libs devesk)
 *   cmake -S examples -B build-example (find_package(devesk), devesk::devesk)
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "devesk.h"

/* Room for a comment of up to 65,535 bytes and the NUL the engine adds. */
#define COMMENT_CAPACITY 65536

static char archiveComment[COMMENT_CAPACITY];
static char entryComment[COMMENT_CAPACITY];

/* "line 1" to this many lines in the generated file. */
#define GENERATED_LINES 1000

static void Fail(const char* operation, const char* subject, int32_t result) {
  fprintf(stderr, "devesk_example: %s %s: %s (%d)\n", operation, subject, VESKResultText(result),
          (int)result);
}

/* A missing volume is not waited for: nobody is there to bring it. */
static int32_t VESK_CALL OnChangeVolume(char* volumeName, int32_t mode) {
  if (mode == VolumeAsk) {
    fprintf(stderr, "devesk_example: volume %s is missing\n", volumeName);
    return AnswerStop;
  }
  printf("continued in %s\n", volumeName);
  return AnswerContinue;
}

/* The tally of the entry being tested is the caller's, handed with the
 * callback: two archives tested at once would each have their own. */
static int32_t VESK_CALL OnProcessData(void* bytesTested, unsigned char* blockAddress, int32_t blockSize) {
  (void)blockAddress;
  *(uint64_t*)bytesTested += (uint64_t)blockSize;
  return AnswerContinue;
}

static ArchiveHandle OpenArchive(char* name) {
  ArchiveOpenRecord openRecord = {0};
  ArchiveHandle handle;
  openRecord.ArchiveName = name;
  openRecord.OpenMode = OpenForExtract;
  openRecord.CommentBuffer = archiveComment;
  openRecord.CommentBufferSize = COMMENT_CAPACITY;
  handle = VESKOpenArchive(&openRecord);
  if (openRecord.OpenResult != ResultSuccess) {
    Fail("open", name, openRecord.OpenResult);
    return NULL;
  }
  if (openRecord.CommentState == CommentPresent) printf("archive comment: %s\n", archiveComment);
  return handle;
}

static int RegisterCallbacks(ArchiveHandle handle, const char* name, uint64_t* bytesTested) {
  int32_t result = VESKSetChangeVolProc(handle, OnChangeVolume);
  if (result == ResultSuccess) result = VESKSetProcessDataUserProc(handle, OnProcessData, bytesTested);
  if (result == ResultSuccess) return 1;
  Fail("set callbacks of", name, result);
  return 0;
}

/* The engine says what it left out, and why an operation failed. */
static void VESK_CALL OnMessage(int32_t kind, char* text) {
  fprintf(stderr, "devesk_example: %s%s\n", kind == MessageWarning ? "warning: " : "", text);
}

/* One line per call, "line 1" to "line 1000": more calls than one buffer
 * would need, as data from a pipe or a socket comes.  The last line
 * written is counted in the caller's int. */
static int32_t VESK_CALL GiveNumbers(void* lastLine, unsigned char* buffer, int32_t bufferSize) {
  int* line = (int*)lastLine;
  int length;
  if (*line == GENERATED_LINES) return 0;
  length = snprintf((char*)buffer, (size_t)bufferSize, "line %d\n", ++*line);
  return length < bufferSize ? length : -1;
}

static int AddGenerated(WriterHandle handle) {
  static char directoryName[] = "generated", fileName[] = "generated/numbers.txt";
  static char comment[] = "made up by the data callback";
  /* rw-r--r--, 2024-01-01 00:00:00 UTC */
  WriteEntryRecord entry = {0};
  int32_t result;
  int lastLine = 0;
  entry.EntryName = fileName;
  entry.Permissions = 0644;
  entry.MTimeSeconds = 1704067200;
  result = VESKAddUserData(handle, &entry, GiveNumbers, &lastLine);
  if (result == ResultSuccess)
    result = VESKSetEntryComment(handle, fileName, comment, (int32_t)(sizeof comment - 1));
  entry.EntryName = directoryName;
  entry.Permissions = 0755;
  if (result == ResultSuccess) result = VESKAddDirectory(handle, &entry);
  if (result == ResultSuccess) return 1;
  Fail("add", fileName, result);
  return 0;
}

/* Makes `name` from the paths and the generated entries; 1 when it was
 * written whole. */
static int WriteArchive(char* name, char** paths, int pathCount) {
  static char comment[] = "made by devesk_example";
  ArchiveCreateRecord createRecord = {0};
  WriterHandle handle;
  int good = 1, i;
  int32_t result;
  createRecord.ArchiveName = name;
  createRecord.Comment = comment;
  createRecord.CommentSize = (int32_t)(sizeof comment - 1);
  createRecord.Level = LevelByEntry;
  createRecord.MessageProc = OnMessage;
  handle = VESKCreateArchive(&createRecord);
  if (createRecord.CreateResult != ResultSuccess) {
    Fail("create", name, createRecord.CreateResult);
    return 0;
  }
  for (i = 0; i < pathCount && good; ++i) {
    result = VESKAddPath(handle, NULL, paths[i], NULL);
    if (result != ResultSuccess) {
      Fail("add", paths[i], result);
      good = 0;
    }
  }
  good = good && AddGenerated(handle);
  if (good && (result = VESKFinishArchive(handle)) != ResultSuccess) {
    Fail("write", name, result);
    good = 0;
  }
  /* Without a successful finish this abandons the archive: nothing is made. */
  VESKCloseWriter(handle);
  if (good) printf("wrote %s\n", name);
  return good;
}

/* Tests first, then prints, so that a volume change met on the way has a
 * line of its own. */
static int TestEntry(ArchiveHandle handle, const EntryHeaderRecord* header, uint64_t* bytesTested) {
  uint64_t size = (uint64_t)header->EntrySizeHigh << 32 | header->EntrySize;
  int32_t result;
  *bytesTested = 0;
  result = VESKProcessFile(handle, OperationTest, NULL, NULL);
  if (result != ResultSuccess) {
    Fail("test", header->FileName, result);
    return 0;
  }
  printf("%s: %llu bytes", header->FileName, (unsigned long long)size);
  if (header->CommentState == CommentPresent) printf(", comment \"%s\"", header->CommentBuffer);
  printf(", %llu tested ok\n", (unsigned long long)*bytesTested);
  return 1;
}

/* Header after header until the end record; 1 when every entry was good. */
static int TestEntries(ArchiveHandle handle, const char* name, uint64_t* bytesTested) {
  EntryHeaderRecord header = {0};
  unsigned long entries = 0;
  int32_t result;
  header.CommentBuffer = entryComment;
  header.CommentBufferSize = COMMENT_CAPACITY;
  while ((result = VESKReadHeader(handle, &header)) == ResultSuccess) {
    if (!TestEntry(handle, &header, bytesTested)) return 0;
    ++entries;
  }
  if (result != ResultEndOfArchive) {
    Fail("read the next header of", name, result);
    return 0;
  }
  printf("%lu entries, all good\n", entries);
  return 1;
}

int main(int argc, char** argv) {
  ArchiveHandle handle;
  char* name;
  int good;
  int32_t closed;
  uint64_t bytesTested = 0;
  const int writing = argc >= 4 && strcmp(argv[1], "--write") == 0;
  if (argc != 2 && !writing) {
    fprintf(stderr, "usage: devesk_example ARCHIVE\n       devesk_example --write ARCHIVE PATH...\n");
    return 2;
  }
  name = argv[writing ? 2 : 1];
  if (writing && !WriteArchive(name, argv + 3, argc - 3)) return 1;
  handle = OpenArchive(name);
  if (handle == NULL) return 1;
  good = RegisterCallbacks(handle, name, &bytesTested) && TestEntries(handle, name, &bytesTested);
  closed = VESKCloseArchive(handle);
  if (closed != ResultSuccess) {
    Fail("close", name, closed);
    good = 0;
  }
  return good ? 0 : 1;
}
