/*
 * devesk_example.c - a C program on libdevesk's public interface alone.
 *
 *   devesk_example ARCHIVE
 *
 * Opens ARCHIVE, shows its comment, and tests each entry: the entry's name,
 * size and comment, then how many bytes the engine handed over while it
 * checked them.  Every result is checked; the first failure is reported on
 * standard error and ends the walk.  Exit status 0 when every entry tested
 * well up to the archive's end, 1 otherwise, 2 for a usage error.
 *
 * Build it against an installed libdevesk with either of
 *   cc devesk_example.c $(pkg-config --cflags --libs devesk)
 *   cmake -S examples -B build-example (find_package(devesk), devesk::devesk)
 */
#include <stdint.h>
#include <stdio.h>

#include "devesk.h"

/* Room for a comment of up to 65,535 bytes and the NUL the engine adds. */
#define COMMENT_CAPACITY 65536

static char archiveComment[COMMENT_CAPACITY];
static char entryComment[COMMENT_CAPACITY];

/* The process-data callback carries no context pointer: the tally of the
 * entry being tested lives here (one archive at a time). */
static uint64_t bytesTested;

static const char* ResultName(int32_t result) {
  switch (result) {
    case ResultSuccess: return "success";
    case ResultEndOfArchive: return "end of archive";
    case ResultNoMemory: return "out of memory";
    case ResultBadData: return "damaged data";
    case ResultBadArchive: return "not a VESK archive, or a wrong volume";
    case ResultUnknownFormat: return "unknown format";
    case ResultOpenError: return "cannot open";
    case ResultCreateError: return "cannot create output";
    case ResultCloseError: return "cannot close output";
    case ResultReadError: return "read error";
    case ResultWriteError: return "write error";
    case ResultAborted: return "stopped by the callback";
    case ResultBadCall: return "bad call";
    default: return "unknown result";
  }
}

static void Fail(const char* operation, const char* subject, int32_t result) {
  fprintf(stderr, "devesk_example: %s %s: %s (%d)\n", operation, subject, ResultName(result),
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

static int32_t VESK_CALL OnProcessData(unsigned char* blockAddress, int32_t blockSize) {
  (void)blockAddress;
  bytesTested += (uint64_t)blockSize;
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

static int RegisterCallbacks(ArchiveHandle handle, const char* name) {
  int32_t result = VESKSetChangeVolProc(handle, OnChangeVolume);
  if (result == ResultSuccess) result = VESKSetProcessDataProc(handle, OnProcessData);
  if (result == ResultSuccess) return 1;
  Fail("set callbacks of", name, result);
  return 0;
}

/* Tests first, then prints, so that a volume change met on the way has a
 * line of its own. */
static int TestEntry(ArchiveHandle handle, const EntryHeaderRecord* header) {
  uint64_t size = (uint64_t)header->EntrySizeHigh << 32 | header->EntrySize;
  int32_t result;
  bytesTested = 0;
  result = VESKProcessFile(handle, OperationTest, NULL, NULL);
  if (result != ResultSuccess) {
    Fail("test", header->FileName, result);
    return 0;
  }
  printf("%s: %llu bytes", header->FileName, (unsigned long long)size);
  if (header->CommentState == CommentPresent) printf(", comment \"%s\"", header->CommentBuffer);
  printf(", %llu tested ok\n", (unsigned long long)bytesTested);
  return 1;
}

/* Header after header until the end record; 1 when every entry was good. */
static int TestEntries(ArchiveHandle handle, const char* name) {
  EntryHeaderRecord header = {0};
  unsigned long entries = 0;
  int32_t result;
  header.CommentBuffer = entryComment;
  header.CommentBufferSize = COMMENT_CAPACITY;
  while ((result = VESKReadHeader(handle, &header)) == ResultSuccess) {
    if (!TestEntry(handle, &header)) return 0;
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
  int good;
  int32_t closed;
  if (argc != 2) {
    fprintf(stderr, "usage: devesk_example ARCHIVE\n");
    return 2;
  }
  handle = OpenArchive(argv[1]);
  if (handle == NULL) return 1;
  good = RegisterCallbacks(handle, argv[1]) && TestEntries(handle, argv[1]);
  closed = VESKCloseArchive(handle);
  if (closed != ResultSuccess) {
    Fail("close", argv[1], closed);
    good = 0;
  }
  return good ? 0 : 1;
}
