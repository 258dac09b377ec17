/*
 * devesk.h - the binding to libdevesk, the VESK archive engine.
 *
 * A caller drives one archive in this order and in no other:
 *   1. VESKOpenArchive; if OpenResult is not ResultSuccess, stop: there is
 *      nothing to close.
 *   2. VESKSetChangeVolProc, and VESKSetProcessDataProc if entry data is
 *      wanted.
 *   3. Alternately VESKReadHeader and VESKProcessFile, until either returns
 *      non-zero.
 *   4. VESKCloseArchive, once.
 *
 * The engine keeps no global state: two archives open at once are
 * independent, and each handle is used by one thread at a time.  Callbacks
 * run on the caller's thread, from inside the operation that needs them,
 * and return before it does.  No C++ exception leaves the library.
 *
 * The on-disk format is described in docs/FORMAT.md.
 */
#ifndef DEVESK_H
#define DEVESK_H

#include <stddef.h>
#include <stdint.h>

#define DEVESK_VERSION_MAJOR 1
#define DEVESK_VERSION_MINOR 0
#define DEVESK_VERSION_PATCH 0

/* One calling convention for the operations and the callbacks: stdcall on
 * 32-bit Windows, where the DLL exports the plain names; the platform's
 * default elsewhere. */
#if defined(_WIN32)
#  define VESK_CALL __stdcall
#  if defined(DEVESK_BUILDING)
#    define VESK_API __declspec(dllexport)
#  else
#    define VESK_API __declspec(dllimport)
#  endif
#else
#  define VESK_CALL
#  define VESK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque; valid from a successful VESKOpenArchive to its VESKCloseArchive. */
typedef struct VeskArchive* ArchiveHandle;

/* Result codes.  Values are pinned: callers compare against these numbers,
 * and new codes are only ever added. */
enum {
  ResultSuccess = 0,
  ResultEndOfArchive = 10,  /* VESKReadHeader: the end record was reached */
  ResultNoMemory = 11,      /* the engine ran out of memory */
  ResultBadData = 12,       /* broken archive or entry header; checksum or
                               size mismatch of an entry's data */
  ResultBadArchive = 13,    /* open: not a VESK archive, or a later volume;
                               entry: a volume of another archive, or with
                               the wrong number or position */
  ResultUnknownFormat = 14, /* newer major version, unknown required flag,
                               unknown compression method */
  ResultOpenError = 15,     /* the archive or a volume could not be opened */
  ResultCreateError = 16,   /* an output file or directory could not be
                               made, or the entry's name is unsafe */
  ResultCloseError = 17,    /* closing (publishing) an output file failed */
  ResultReadError = 18,     /* reading the archive failed */
  ResultWriteError = 19,    /* writing an output file failed (disk full) */
  ResultAborted = 20,       /* the process-data callback answered AnswerStop */
  ResultBadCall = 21        /* null handle or record, unknown operation or
                               open mode, or an operation out of order */
};

/* VESKOpenArchive's OpenMode.  Both modes allow every operation; they differ
 * in reading only: OpenForList reads nothing but the headers when entries
 * are skipped, OpenForExtract reads ahead so that small entries cost few
 * calls. */
enum { OpenForList = 0, OpenForExtract = 1 };

/* VESKProcessFile's operation. */
enum { OperationSkip = 0, OperationTest = 1, OperationExtract = 2 };

/* ChangeVolumeProc's mode: VolumeAsk waits for an answer; any other value
 * is a notification, and the engine sends VolumeNotify after each volume
 * change that succeeded. */
enum { VolumeAsk = 0, VolumeNotify = 1 };

/* CommentState. */
enum { CommentAbsent = 0, CommentPresent = 1 };

/* Callback answers. */
enum { AnswerStop = 0, AnswerContinue = 1 };

/*
 * ArchiveOpenRecord: 28 bytes in a 32-bit process.
 * The caller sets ArchiveName, OpenMode, CommentBuffer and
 * CommentBufferSize; the engine sets OpenResult always, and CommentState
 * when OpenResult is ResultSuccess.  Reserved is neither read nor written.
 */
typedef struct ArchiveOpenRecord {
  char* ArchiveName;        /*  0: NUL-terminated name of the first volume */
  int32_t OpenMode;         /*  4: OpenForList or OpenForExtract */
  int32_t OpenResult;       /*  8: result code of the open */
  char* CommentBuffer;      /* 12: caller's buffer for the archive comment */
  int32_t CommentBufferSize;/* 16: its capacity in bytes */
  int32_t Reserved;         /* 20 */
  int32_t CommentState;     /* 24: CommentPresent when a comment was stored */
} ArchiveOpenRecord;

/*
 * EntryHeaderRecord: 572 bytes in a 32-bit process.
 * The caller sets CommentBuffer (and CommentBufferSize when CommentBuffer
 * is not null) once; the engine fills the rest on each successful
 * VESKReadHeader and sets the reserved fields to 0.
 */
typedef struct EntryHeaderRecord {
  char Reserved1[260];       /*   0 */
  char FileName[260];        /* 260: entry name, NUL-terminated, '/' between
                                     components; a directory has no
                                     trailing '/' */
  uint32_t Reserved2[2];     /* 520 */
  uint32_t EntrySize;        /* 528: uncompressed size, low 32 bits */
  uint32_t EntrySizeHigh;    /* 532: uncompressed size, high 32 bits */
  uint32_t Reserved3[5];     /* 536 */
  char* CommentBuffer;       /* 556: buffer for the entry comment, or null */
  int32_t CommentBufferSize; /* 560: its capacity; not read when null */
  int32_t Reserved4;         /* 564 */
  int32_t CommentState;      /* 568: CommentPresent when a comment was stored */
} EntryHeaderRecord;

#if defined(__cplusplus)
#  define DEVESK_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#  define DEVESK_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
DEVESK_STATIC_ASSERT(sizeof(ArchiveOpenRecord) == 28, "ArchiveOpenRecord layout");
DEVESK_STATIC_ASSERT(offsetof(ArchiveOpenRecord, OpenResult) == 8, "OpenResult offset");
DEVESK_STATIC_ASSERT(offsetof(ArchiveOpenRecord, CommentBuffer) == 12, "CommentBuffer offset");
DEVESK_STATIC_ASSERT(offsetof(ArchiveOpenRecord, CommentBufferSize) == 16, "CommentBufferSize offset");
DEVESK_STATIC_ASSERT(offsetof(ArchiveOpenRecord, CommentState) == 24, "CommentState offset");
DEVESK_STATIC_ASSERT(sizeof(EntryHeaderRecord) == 572, "EntryHeaderRecord layout");
DEVESK_STATIC_ASSERT(offsetof(EntryHeaderRecord, FileName) == 260, "FileName offset");
DEVESK_STATIC_ASSERT(offsetof(EntryHeaderRecord, EntrySize) == 528, "EntrySize offset");
DEVESK_STATIC_ASSERT(offsetof(EntryHeaderRecord, EntrySizeHigh) == 532, "EntrySizeHigh offset");
DEVESK_STATIC_ASSERT(offsetof(EntryHeaderRecord, CommentBuffer) == 556, "CommentBuffer offset");
DEVESK_STATIC_ASSERT(offsetof(EntryHeaderRecord, CommentBufferSize) == 560, "CommentBufferSize offset");
DEVESK_STATIC_ASSERT(offsetof(EntryHeaderRecord, CommentState) == 568, "CommentState offset");
#endif

/*
 * ChangeVolumeProc(volumeName, mode)
 * volumeName: NUL-terminated name of the volume file (the engine owns it;
 * valid during the call).
 * mode VolumeAsk: the volume is missing.  AnswerContinue makes the engine
 * look again (and ask again while it is still missing); AnswerStop makes
 * the operation that needed it return ResultOpenError.
 * Any other mode: a notification; the answer is ignored.
 * Without a registered callback a missing volume is ResultOpenError at once.
 */
typedef int32_t(VESK_CALL* ChangeVolumeProc)(char* volumeName, int32_t mode);

/*
 * ProcessDataProc(blockAddress, blockSize)
 * One block of the current entry's uncompressed data, in order, during
 * OperationTest; blocks are 1 to 262144 bytes.  The engine owns the block;
 * it is valid during the call.  AnswerStop ends the entry: VESKProcessFile
 * returns ResultAborted and delivers no further block.
 */
typedef int32_t(VESK_CALL* ProcessDataProc)(unsigned char* blockAddress, int32_t blockSize);

/*
 * VESKOpenArchive(openRecord): opens the first volume and reads the archive
 * header; never touches a later volume.
 * Returns the handle; judge the open by openRecord->OpenResult alone:
 *   ResultSuccess       open; the archive comment, if any, is copied into
 *                       CommentBuffer NUL-terminated and cut to fit
 *                       CommentBufferSize - 1 bytes; CommentState is
 *                       CommentPresent when a comment of one or more bytes
 *                       was stored (a null buffer or a size below 1 stores
 *                       nothing).
 *   ResultOpenError     the file cannot be opened
 *   ResultBadArchive    no VESK signature, too short, or a later volume
 *   ResultBadData       volume or archive header damaged or impossible
 *   ResultUnknownFormat newer major version or unknown required flag
 *   ResultNoMemory      out of memory
 *   ResultBadCall       null record or name, unknown OpenMode
 * After a failure the returned value is null and nothing is left to close.
 * openRecord and its buffers stay the caller's; the engine keeps no pointer
 * into them past the call (it copies ArchiveName).
 */
VESK_API ArchiveHandle VESK_CALL VESKOpenArchive(ArchiveOpenRecord* openRecord);

/*
 * VESKCloseArchive(handle): closes every volume, frees everything.
 * Returns ResultSuccess; closing a null handle is harmless and also
 * returns ResultSuccess.  The handle is invalid afterwards.
 */
VESK_API int32_t VESK_CALL VESKCloseArchive(ArchiveHandle handle);

/*
 * VESKReadHeader(handle, headerRecord): moves past the previous entry's
 * data (as OperationSkip would, when VESKProcessFile was not called for
 * it) and reads the next entry header.
 *   ResultSuccess      FileName, EntrySize and EntrySizeHigh describe the
 *                      entry the next VESKProcessFile acts on; when
 *                      CommentBuffer is not null, the entry comment is
 *                      copied as the archive comment is, and CommentState
 *                      tells whether one was stored.
 *   ResultEndOfArchive the end record was reached; every later call
 *                      returns it again
 *   ResultBadData      broken entry header or end record, or the archive
 *                      ends where a header should stand
 *   ResultReadError, ResultOpenError, ResultBadArchive: reaching the
 *                      header needed a volume that failed
 *   ResultBadCall      null handle or record
 */
VESK_API int32_t VESK_CALL VESKReadHeader(ArchiveHandle handle, EntryHeaderRecord* headerRecord);

/*
 * VESKProcessFile(handle, operation, destinationPath, destinationName):
 * acts once on the entry whose header was read last.
 *   OperationSkip     moves past the data without decompressing it.
 *   OperationTest     decompresses and checks size and checksum, handing
 *                     the data to the ProcessDataProc, if one is set.
 *   OperationExtract  writes the entry.  With both destinations null it
 *                     goes below the current directory at its own relative
 *                     path; destinationPath, when not null, is the
 *                     directory used instead of the current one;
 *                     destinationName, when not null, is the exact output
 *                     path (the caller's, used as given).  Missing parent
 *                     directories are made; the modification time and the
 *                     rwx bits are restored.  The data goes to a temporary
 *                     file beside the target, which replaces the target
 *                     only once size and checksum are verified; a symlink
 *                     at the target is replaced, never written through.
 * Returns:
 *   ResultSuccess
 *   ResultBadData       checksum or size mismatch, damaged compressed data
 *   ResultUnknownFormat unknown compression method
 *   ResultBadArchive, ResultOpenError: a volume failed (see
 *                       ChangeVolumeProc)
 *   ResultCreateError   output could not be made, or the name is unsafe
 *                       (absolute, a drive prefix, a backslash, or an
 *                       empty, "." or ".." component): nothing is written
 *   ResultCloseError    the verified output could not be published
 *   ResultReadError     reading the archive failed
 *   ResultWriteError    writing the output failed
 *   ResultAborted       the ProcessDataProc answered AnswerStop
 *   ResultBadCall       null handle, unknown operation, or no header read
 *                       since the last VESKProcessFile
 * On any failure of OperationExtract the earlier file at the target is
 * untouched and no partial file is left.
 */
VESK_API int32_t VESK_CALL VESKProcessFile(ArchiveHandle handle, int32_t operation,
                                           char* destinationPath, char* destinationName);

/*
 * VESKSetChangeVolProc(handle, callback): registers (or, with null,
 * removes) the change-volume callback.  ResultSuccess, or ResultBadCall
 * for a null handle.
 */
VESK_API int32_t VESK_CALL VESKSetChangeVolProc(ArchiveHandle handle, ChangeVolumeProc callback);

/*
 * VESKSetProcessDataProc(handle, callback): registers (or, with null,
 * removes) the process-data callback.  ResultSuccess, or ResultBadCall
 * for a null handle.
 */
VESK_API int32_t VESK_CALL VESKSetProcessDataProc(ArchiveHandle handle, ProcessDataProc callback);

#ifdef __cplusplus
}
#endif

#endif /* DEVESK_H */
