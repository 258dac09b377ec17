/*
 * devesk.h - the binding to libdevesk, the VESK archive engine.
 *
 * A caller drives one archive in this order and in no other:
 *   1. VESKOpenArchive; if OpenResult is not ResultSuccess, stop: there is
 *      nothing to close.
 *   2. VESKSetChangeVolProc, and VESKSetProcessDataProc if entry data is
 *      wanted (or their forms with a user-data pointer, ...UserProc).
 *   3. Alternately VESKReadHeader (or VESKReadEntryInfo, which tells the
 *      entry's kind, mode, owner, link target and attributes too) and
 *      VESKProcessFile, until either returns non-zero.
 *   4. VESKCloseArchive, once.
 *
 * A caller writes one archive in this order:
 *   1. VESKCreateArchive; if CreateResult is not ResultSuccess, stop: there
 *      is nothing to close.
 *   2. Any number of VESKAddPath, VESKAddFile, VESKAddData,
 *      VESKAddDirectory, VESKAddLink and VESKSetEntryComment (and the
 *      settings of later VESKAddPath calls, VESKExcludePattern,
 *      VESKSetDereference and VESKSetWalkAtFinish, and VESKSetSync):
 *      entries are stored in the order they were added.
 *   3. VESKFinishArchive, at most once: only it writes anything.
 *   4. VESKCloseWriter, once.  Closing without a successful finish abandons
 *      the archive: no file of it is made or changed.
 *
 * The engine keeps no global state but the table of temporary names that
 * VESKRemoveTemporaries reads, and for each thread what its last failed
 * open or create met (VESKGetSystemError): two archives open at once are
 * independent, and each handle is used by one thread at a time.  Callbacks
 * run on the caller's thread, from inside the operation that needs them,
 * and return before it does.  No C++ exception leaves the library.
 *
 * Re-entry: a callback may call the operations of another handle, but any
 * operation on the handle whose operation is running (VESKReadHeader,
 * VESKProcessFile, the two VESKSet...Proc and VESKCloseArchive alike, and
 * each operation of a writing handle) returns ResultBadCall and changes
 * nothing: the handle stays open, its callbacks stay registered, and the
 * running operation goes on as if the call had not been made.
 *
 * The on-disk format is described in docs/FORMAT.md.
 */
#ifndef DEVESK_H
#define DEVESK_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header; VESKVersion() gives the library's.  A minor
 * release only adds operations, codes and constants, so a caller built on
 * 1.x runs on any 1.y with y >= x. */
#define DEVESK_VERSION_MAJOR 1
#define DEVESK_VERSION_MINOR 2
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
                               size mismatch of an entry's data, or a
                               link's target holding a NUL */
  ResultBadArchive = 13,    /* open: not a VESK archive, or a later volume;
                               entry: a volume of another archive, with
                               the wrong number or position, or not a
                               regular file */
  ResultUnknownFormat = 14, /* newer major version, unknown required flag,
                               unknown compression method */
  ResultOpenError = 15,     /* the archive or a volume could not be opened;
                               open: the archive is not a regular file */
  ResultCreateError = 16,   /* an output file, directory or link could not
                               be made, or the entry's name is unsafe */
  ResultCloseError = 17,    /* closing (publishing) an output file failed */
  ResultReadError = 18,     /* reading the archive failed; writing: an input
                               file or directory could not be read */
  ResultWriteError = 19,    /* writing an output file or a new archive's
                               volume failed (disk full) */
  ResultAborted = 20,       /* a process-data or progress callback answered
                               AnswerStop, or a data callback gave up */
  ResultBadCall = 21,       /* null handle or record, unknown operation or
                               open mode, a value out of its range, an
                               operation out of order, or one re-entered
                               from a callback */
  ResultBadInput = 22,      /* writing: an entry name or comment that an
                               archive cannot hold, or a path with a ".."
                               component */
  ResultNotFound = 23,      /* VESKSetEntryComment: no entry of that name */
  ResultSmallBuffer = 24    /* VESKGetEntryAttribute: a buffer too small
                               for what it is to hold */
};

/* VESKOpenArchive's OpenMode.  Both modes allow every operation; they differ
 * in reading only: OpenForList reads nothing but the headers when entries
 * are skipped, OpenForExtract reads ahead so that small entries cost few
 * calls, and decodes the blocks and chunks of a 1.1 archive ahead on
 * worker threads once an entry has been tested or extracted.  After an
 * extraction, where the system has nameless files (Linux, O_TMPFILE with
 * /proc), workers also make and fill the files of later block members in
 * the destination just used; each appears under its name only inside its
 * own VESKProcessFile, and one never published (the entry skipped, tested,
 * sent elsewhere or failed, the walk stopped, the archive closed) never
 * appears at all.  The workers never call back: every callback runs on
 * the caller's thread, in the order and with the blocks that reading on
 * that thread alone gives.  The workers of every archive open and of
 * every archive being written share one budget for the process, one
 * worker per core; with none to be had, all runs on the caller's thread. */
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
 * A volume that is there but is no regular file (a directory, a FIFO, a
 * device) is not asked for: the operation returns ResultBadArchive.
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
 *   ResultOpenError     the file cannot be opened, or is not a regular
 *                       file (a directory, a FIFO, a device): nothing
 *                       waits on it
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
 * From inside a callback of the same handle: ResultBadCall, and nothing is
 * closed; close it once the operation has returned.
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
 *   ResultBadCall      null handle or record, or called from inside a
 *                      callback of the same handle (see Re-entry above)
 */
VESK_API int32_t VESK_CALL VESKReadHeader(ArchiveHandle handle, EntryHeaderRecord* headerRecord);

/*
 * VESKProcessFile(handle, operation, destinationPath, destinationName):
 * acts once on the entry whose header was read last.
 *   OperationSkip     moves past the data without decompressing it.
 *   OperationTest     decompresses and checks size and checksum, handing
 *                     the data to the ProcessDataProc, if one is set.  A
 *                     symbolic link's data is its target (EntrySize is
 *                     its length), handed over in one block once checked
 *                     whole, a NUL in it included.  A sparse file's
 *                     (PresentSparse) stored bytes are checked; with a
 *                     ProcessDataProc it is handed all EntrySize bytes,
 *                     its holes as zeros.
 *   OperationExtract  writes the entry.  With both destinations null it
 *                     goes below the current directory at its own relative
 *                     path; destinationPath, when not null, is the
 *                     directory used instead of the current one;
 *                     destinationName, when not null, is the exact output
 *                     path (the caller's, used as given: its directory is
 *                     the destination, its last component the name made).
 *                     The destination, the caller's, is opened (and made
 *                     when missing) at the first entry extracted into it
 *                     and kept open until the archive is closed or another
 *                     destination is given.  Below it no symlink is ever
 *                     followed: every component is reached from its
 *                     parent's handle, missing ones are made there, and a
 *                     symlink (or junction) met as a parent directory is
 *                     ResultCreateError with nothing written.  The
 *                     modification time and the rwx bits are restored,
 *                     through the entry's own handle: exactly as stored
 *                     for the superuser, with the umask's bits taken away
 *                     for anyone else.  The data goes to a temporary file
 *                     beside the target, which replaces the target only
 *                     once size and checksum are verified (a sparse
 *                     file's extents written at their offsets, its holes
 *                     left unwritten); a symlink at
 *                     the target is replaced, never written through, and
 *                     so is a symlink where a directory entry goes (its
 *                     target is not touched).  A symbolic link entry is
 *                     made as a link holding its target as stored
 *                     (absolute or with "..": it is never followed) under
 *                     a temporary name beside the target, and renamed
 *                     over a file or link there, never a directory; its
 *                     modification time is the link's own.  An entry
 *                     below it later is refused as below any symlink.
 *                     Where the system refuses to make symbolic links
 *                     (Windows without the right to), ResultCreateError.
 * Returns:
 *   ResultSuccess
 *   ResultBadData       checksum or size mismatch, damaged compressed data
 *   ResultUnknownFormat unknown compression method
 *   ResultBadArchive, ResultOpenError: a volume failed (see
 *                       ChangeVolumeProc)
 *   ResultCreateError   output could not be made (a link where the system
 *                       makes none), or the name is unsafe
 *                       (absolute, a drive prefix, or an empty, "." or
 *                       ".." component; a backslash, but in an archive
 *                       with the metadata flag, where it is a byte of the
 *                       name, and on Windows anywhere), or a symlink stands
 *                       where a parent directory should: nothing is
 *                       written.  A last component longer than its
 *                       directory can hold, or a directory where a file
 *                       or link entry goes, fails so before any data is
 *                       decoded (a directory is never replaced).
 *   ResultCloseError    the verified output could not be published, or
 *                       its file system cannot hold the entry's
 *                       modification time (a file or link is then not
 *                       published)
 *   ResultReadError     reading the archive failed
 *   ResultWriteError    writing the output failed
 *   ResultAborted       the ProcessDataProc answered AnswerStop
 *   ResultBadCall       null handle, unknown operation, no header read
 *                       since the last VESKProcessFile, or called from
 *                       inside a callback of the same handle
 * On any failure of OperationExtract the earlier file at the target is
 * untouched and no partial file is left.
 */
VESK_API int32_t VESK_CALL VESKProcessFile(ArchiveHandle handle, int32_t operation,
                                           const char* destinationPath, const char* destinationName);

/*
 * VESKSetChangeVolProc(handle, callback): registers (or, with null,
 * removes) the change-volume callback.  ResultSuccess, or ResultBadCall
 * for a null handle or from inside a callback of the same handle.
 */
VESK_API int32_t VESK_CALL VESKSetChangeVolProc(ArchiveHandle handle, ChangeVolumeProc callback);

/*
 * VESKSetProcessDataProc(handle, callback): registers (or, with null,
 * removes) the process-data callback.  ResultSuccess, or ResultBadCall
 * for a null handle or from inside a callback of the same handle.
 */
VESK_API int32_t VESK_CALL VESKSetProcessDataProc(ArchiveHandle handle, ProcessDataProc callback);

/*
 * ChangeVolumeUserProc(userData, volumeName, mode) and
 * ProcessDataUserProc(userData, blockAddress, blockSize): as
 * ChangeVolumeProc and ProcessDataProc, called with the userData they
 * were registered with, so that each archive's callbacks keep their state
 * with the caller rather than in globals.
 */
typedef int32_t(VESK_CALL* ChangeVolumeUserProc)(void* userData, char* volumeName, int32_t mode);
typedef int32_t(VESK_CALL* ProcessDataUserProc)(void* userData, unsigned char* blockAddress, int32_t blockSize);

/*
 * VESKSetChangeVolUserProc(handle, callback, userData) and
 * VESKSetProcessDataUserProc(handle, callback, userData): register (or,
 * with a null callback, remove) the change-volume or the process-data
 * callback with a pointer handed to each of its calls; the engine never
 * reads or frees what it points to, which stays valid while the callback
 * is registered.  A handle has one callback of each
 * kind: the last registration wins, either call replacing what
 * VESKSetChangeVolProc or VESKSetProcessDataProc registered and the
 * other way round.  ResultSuccess, or ResultBadCall for a null handle or
 * from inside a callback of the same handle.
 */
VESK_API int32_t VESK_CALL VESKSetChangeVolUserProc(ArchiveHandle handle, ChangeVolumeUserProc callback,
                                                    void* userData);
VESK_API int32_t VESK_CALL VESKSetProcessDataUserProc(ArchiveHandle handle, ProcessDataUserProc callback,
                                                      void* userData);

/* ------------------------------------------------------------------------
 * What an entry holds beyond its name and size. */

/* EntryInfoRecord's Kind: the kinds of docs/FORMAT.md, section 5.1; later
 * formats may add values, which a caller treats as a kind it does not
 * know. */
enum {
  EntryKindFile = 0,
  EntryKindDirectory = 1,
  EntryKindLink = 2,
  EntryKindFifo = 3,
  EntryKindCharacterDevice = 4,
  EntryKindBlockDevice = 5
};

/* EntryInfoRecord's Present: the sum of the bits of what the archive holds
 * of the entry.  A field whose bit is not set is 0 (a name empty) and says
 * nothing: an archive of format 1.0 or 1.1, or one written without owners,
 * holds no owner, which is not root's. */
enum {
  PresentOwnerIds = 1,  /* UserId and GroupId */
  PresentUserName = 2,  /* UserName */
  PresentGroupName = 4, /* GroupName */
  PresentDevice = 8,    /* DeviceMajor and DeviceMinor */
  PresentSparse = 16,   /* no field: the file is stored sparse, its holes
                           left out (Size is still its whole size, holes
                           included); extraction leaves them unwritten */
  PresentHardLink = 32  /* LinkTarget: the first name of a hard link */
};

/*
 * EntryInfoRecord: 4,936 bytes in every process.
 * The engine fills every field on each successful VESKReadEntryInfo and
 * sets Reserved to 0; the caller sets nothing.
 */
typedef struct EntryInfoRecord {
  char FileName[260];        /*    0: as EntryHeaderRecord's */
  uint32_t Kind;             /*  260: an EntryKind... value */
  uint32_t Mode;             /*  264: permission bits: the nine rwx bits,
                                      and set-uid 04000, set-gid 02000 and
                                      sticky 01000 (stored from format 1.2
                                      on); no file-type bits: see Kind */
  uint32_t Present;          /*  268: the sum of Present... bits */
  uint64_t Size;             /*  272: uncompressed size; a link's is the
                                      length of its target */
  int64_t MTimeSeconds;      /*  280: modification time, seconds since
                                      1970-01-01 00:00:00 UTC, floored */
  uint32_t MTimeNanoseconds; /*  288: and its nanoseconds, 0 to 999,999,999 */
  uint32_t UserId;           /*  292: owner's id (PresentOwnerIds) */
  uint32_t GroupId;          /*  296: group's id (PresentOwnerIds) */
  uint32_t DeviceMajor;      /*  300: a device's numbers (PresentDevice) */
  uint32_t DeviceMinor;      /*  304 */
  uint32_t AttributeCount;   /*  308: extended attributes stored, fetched
                                      with VESKGetEntryAttribute */
  char UserName[256];        /*  312: owner's name, NUL-terminated
                                      (PresentUserName) */
  char GroupName[256];       /*  568: group's name, NUL-terminated
                                      (PresentGroupName) */
  char LinkTarget[4096];     /*  824: a link's target, NUL-terminated
                                      (a target holds no NUL); for a file
                                      that is a later name of a hard link
                                      (PresentHardLink), the entry name of
                                      its first, whose data it has (format
                                      1.2 on); else empty */
  uint32_t Reserved[4];      /* 4920 */
} EntryInfoRecord;

DEVESK_STATIC_ASSERT(sizeof(EntryInfoRecord) == 4936, "EntryInfoRecord layout");
DEVESK_STATIC_ASSERT(offsetof(EntryInfoRecord, Kind) == 260, "Kind offset");
DEVESK_STATIC_ASSERT(offsetof(EntryInfoRecord, Size) == 272, "Size offset");
DEVESK_STATIC_ASSERT(offsetof(EntryInfoRecord, MTimeSeconds) == 280, "MTimeSeconds offset");
DEVESK_STATIC_ASSERT(offsetof(EntryInfoRecord, MTimeNanoseconds) == 288, "MTimeNanoseconds offset");
DEVESK_STATIC_ASSERT(offsetof(EntryInfoRecord, AttributeCount) == 308, "AttributeCount offset");
DEVESK_STATIC_ASSERT(offsetof(EntryInfoRecord, UserName) == 312, "UserName offset");
DEVESK_STATIC_ASSERT(offsetof(EntryInfoRecord, GroupName) == 568, "GroupName offset");
DEVESK_STATIC_ASSERT(offsetof(EntryInfoRecord, LinkTarget) == 824, "LinkTarget offset");

/*
 * VESKReadEntryInfo(handle, infoRecord): VESKReadHeader's step, the next
 * entry's header read into infoRecord instead; the next VESKProcessFile
 * acts on that entry as after VESKReadHeader (the two calls may be mixed
 * in one walk).  The entry's comment is not given.  A link's target is
 * read and checked whole here: VESKProcessFile tests or extracts it
 * without reading it again.
 * Returns VESKReadHeader's results, and:
 *   ResultBadData      also a damaged metadata area (docs/FORMAT.md,
 *                      section 5.5), or a link's target whose checksum or
 *                      size is wrong or that holds a NUL: the walk ends
 *                      there, every later call returning it again
 *   ResultUnknownFormat a link's target in an unknown compression method;
 *                      the walk ends there too
 * A metadata item this library does not know is left out here;
 * VESKProcessFile then refuses the entry's test or extraction as it
 * would after VESKReadHeader.  infoRecord stays the caller's.
 */
VESK_API int32_t VESK_CALL VESKReadEntryInfo(ArchiveHandle handle, EntryInfoRecord* infoRecord);

/*
 * VESKGetEntryAttribute(handle, index, nameBuffer, nameBufferSize,
 * valueBuffer, valueBufferSize, nameSize, valueSize): the index-th (from
 * 0, in ascending byte order of names) extended attribute of the entry
 * that the last VESKReadEntryInfo read, until the next VESKReadHeader or
 * VESKReadEntryInfo.  *nameSize is set to the name's length in bytes
 * without its NUL, *valueSize to the value's (either pointer may be null);
 * the name is copied NUL-terminated into nameBuffer when it holds
 * *nameSize + 1 bytes, the value (bytes of any value, no NUL added) into
 * valueBuffer when it holds *valueSize bytes.
 * Returns:
 *   ResultSuccess     both copied
 *   ResultSmallBuffer a buffer is null or too small: the name or value
 *                     that fits its buffer is copied, the other not at
 *                     all
 *   ResultBadCall     null handle, a size below 0, an index not below
 *                     AttributeCount, no entry read by VESKReadEntryInfo
 *                     since the last VESKReadHeader, or called from
 *                     inside a callback of the same handle
 * The buffers stay the caller's.
 */
VESK_API int32_t VESK_CALL VESKGetEntryAttribute(ArchiveHandle handle, int32_t index, char* nameBuffer,
                                                 int32_t nameBufferSize, unsigned char* valueBuffer,
                                                 int32_t valueBufferSize, int32_t* nameSize,
                                                 int32_t* valueSize);

/*
 * VESKRemoveTemporaries(): for a handler of a signal that ends the process
 * (SIGINT, SIGTERM, SIGHUP and the like), called on any thread before the
 * process ends.  OperationExtract names an output under a temporary name
 * beside its target only for a moment (while it replaces a file there,
 * while a link is made, or for the whole entry where the system has no
 * nameless files); this removes each such name of every archive this
 * process is extracting, where the name still names the output made, so
 * that the stop leaves each target as it was.  From then on nothing is
 * named so any more: an extraction that would is ResultCloseError, the
 * old file kept.  Async-signal-safe; it neither allocates nor locks, and
 * keeps errno.  Where the system removes an unpublished output itself
 * when the process ends (Windows), it does nothing.
 */
VESK_API void VESK_CALL VESKRemoveTemporaries(void);

/* ------------------------------------------------------------------------
 * Writing.  The engine collects the entries as they are added and writes
 * the whole archive in VESKFinishArchive: the volumes are made in a
 * staging directory beside the archive that only its owner may enter
 * (".NAME.partial-" and a random suffix, NAME being the archive's file
 * name), made durable there, and renamed into place only when all are
 * complete, so that a failed or stopped finish leaves no file behind and
 * an existing archive of that name untouched.  docs/RELIABILITY.md tells
 * what a process killed meanwhile leaves.  The same entries and
 * settings give byte-identical volumes, whatever the number of threads.
 * While a callback of a writing handle runs, every operation on that
 * handle answers ResultBadCall.
 */

/* Opaque; valid from a successful VESKCreateArchive to its VESKCloseWriter. */
typedef struct VeskWriter* WriterHandle;

/* ArchiveCreateRecord's Level: LevelByEntry, and 0, mkvesk's default,
 * compress entries of up to StreamedEntryMiB MiB at LevelByEntryWhole and
 * larger ones, which are compressed as they are read, at
 * LevelByEntryStreamed; with solid blocks (SolidSize) blocks and entries
 * of their own at LevelByEntryWhole, and the chunks of entries over 4 MiB
 * at LevelByEntryStreamed.  LevelStored stores every entry (mkvesk -l 0;
 * before 1.2, 0 did); 1 to LevelMaximum is the zstd level of every entry.
 * Data that does not shrink, and empty files, are stored whatever the
 * level. */
enum {
  LevelStored = -2,
  LevelByEntry = -1,
  LevelMaximum = 19,
  LevelByEntryWhole = 6,
  LevelByEntryStreamed = 3,
  StreamedEntryMiB = 8
};

/* ArchiveCreateRecord's SolidSize: SolidSizeDefault, and 0, are
 * SolidSizeByDefault bytes, mkvesk's default; SolidSizeNone writes no
 * solid block and no chunk, one frame per file, an archive of format 1.0
 * (mkvesk --solid-size 0; before 1.2, 0 did); SolidSizeMinimum to
 * SolidSizeMaximum puts files of at most a quarter of it, and the
 * directories, together in solid blocks of at most that many bytes of
 * data, and files over 4 MiB in 4 MiB chunks compressed apart
 * (docs/FORMAT.md, "What mkvesk writes").  LevelStored writes no block
 * either. */
enum {
  SolidSizeNone = -2,
  SolidSizeDefault = -1,
  SolidSizeByDefault = 4194304,
  SolidSizeMinimum = 4096,
  SolidSizeMaximum = 16777216
};

/* Limits of ArchiveCreateRecord's VolumeSize and Threads, and the longest
 * name and comment an archive holds (in bytes, without a NUL). */
enum {
  VolumeSizeMinimum = 64,
  ThreadsMaximum = 1024,
  EntryNameMaximum = 259,
  CommentMaximum = 65535,
  LinkTargetMaximum = 4095
};

/* WriteMessageProc's kind. */
enum {
  MessageWarning = 0, /* something was left out; the operation goes on */
  MessageError = 1    /* why the operation now returning failed */
};

/*
 * WriteMessageProc(kind, text)
 * text: NUL-terminated, one line without its newline, naming the path or
 * entry concerned (the engine owns it; valid during the call).  Names are
 * shown with control bytes as \xHH and backslashes doubled, so the text is
 * safe to print on a terminal.  A failing writing operation calls it once with MessageError
 * before it returns its code (a ResultBadCall gets no message).
 */
typedef void(VESK_CALL* WriteMessageProc)(int32_t kind, char* text);

/*
 * WriteProgressRecord: 32 bytes in a 32-bit process; the engine fills it
 * for WriteProgressProc.  Bytes are the entries' uncompressed data.  The
 * totals are those of the entries the writer has taken so far: they grow
 * while it walks the paths of VESKSetWalkAtFinish, and once it has them
 * all, before the first volume is renamed, they are the archive's.
 */
typedef struct WriteProgressRecord {
  uint64_t EntriesDone;  /*  0 */
  uint64_t EntriesTotal; /*  8 */
  uint64_t BytesDone;    /* 16 */
  uint64_t BytesTotal;   /* 24 */
} WriteProgressRecord;

/*
 * WriteProgressProc(progress)
 * Called during VESKFinishArchive after each entry and during large ones.
 * The engine owns the record; it is valid during the call.  AnswerStop
 * stops the finish soon after: VESKFinishArchive returns ResultAborted and
 * no file is made or changed.  AnswerContinue goes on.
 */
typedef int32_t(VESK_CALL* WriteProgressProc)(WriteProgressRecord* progress);

/*
 * ArchiveCreateRecord: 48 bytes in a 32-bit process.
 * The caller sets every field but CreateResult, which the engine sets
 * always; Reserved is neither read nor written.  A record cleared to zero
 * is mkvesk's defaults: with ArchiveName set, it makes one volume of
 * compressed solid blocks on a thread per core, with no comment and no
 * callbacks.
 */
typedef struct ArchiveCreateRecord {
  char* ArchiveName;    /*  0: NUL-terminated name of the first volume; the
                               later ones go beside it */
  char* Comment;        /*  4: the archive comment, CommentSize bytes (no
                               NUL needed), or null for none */
  int32_t CommentSize;  /*  8: 0 to CommentMaximum; 0 when Comment is null */
  int32_t Level;        /* 12: LevelStored, LevelByEntry, or 0 to
                               LevelMaximum */
  uint64_t VolumeSize;  /* 16: 0 for one volume, else at least
                               VolumeSizeMinimum: every volume is this many
                               bytes but the last (the first is larger when
                               the archive comment does not fit) */
  int32_t Threads;      /* 24: compression threads, 1 to ThreadsMaximum;
                               0 for one per core; fewer work at once
                               where their buffers would pass 90 MiB */
  int32_t CreateResult; /* 28: result code of the create */
  WriteMessageProc MessageProc;   /* 32: or null: no messages */
  WriteProgressProc ProgressProc; /* 36: or null: no progress, no stop */
  int32_t SolidSize;    /* 40: SolidSizeNone, SolidSizeDefault, 0, or
                               SolidSizeMinimum to SolidSizeMaximum */
  int32_t Reserved;     /* 44 */
} ArchiveCreateRecord;

/*
 * WriteEntryRecord: 24 bytes in a 32-bit process; describes one entry
 * for VESKAddFile, VESKAddData, VESKAddDirectory and VESKAddLink.  The caller sets
 * every field; the engine only reads it.
 */
typedef struct WriteEntryRecord {
  char* EntryName;           /*  0: NUL-terminated stored name: relative,
                                    '/' between components, none empty,
                                    "." or "..", no control byte (1-31,
                                    127), at most EntryNameMaximum
                                    bytes; a backslash is a byte of its
                                    component, and gives the archive
                                    format 1.2's metadata flag */
  uint32_t Permissions;      /*  4: rwx bits (0777); other bits are dropped */
  uint32_t MTimeNanoseconds; /*  8: 0 to 999999999 */
  uint32_t Reserved;         /* 12 */
  int64_t MTimeSeconds;      /* 16: modification time, seconds since 1970 */
} WriteEntryRecord;

#if UINTPTR_MAX == 0xFFFFFFFFu
DEVESK_STATIC_ASSERT(sizeof(WriteProgressRecord) == 32, "WriteProgressRecord layout");
DEVESK_STATIC_ASSERT(offsetof(WriteProgressRecord, BytesDone) == 16, "BytesDone offset");
DEVESK_STATIC_ASSERT(offsetof(WriteProgressRecord, BytesTotal) == 24, "BytesTotal offset");
DEVESK_STATIC_ASSERT(sizeof(ArchiveCreateRecord) == 48, "ArchiveCreateRecord layout");
DEVESK_STATIC_ASSERT(offsetof(ArchiveCreateRecord, Level) == 12, "Level offset");
DEVESK_STATIC_ASSERT(offsetof(ArchiveCreateRecord, VolumeSize) == 16, "VolumeSize offset");
DEVESK_STATIC_ASSERT(offsetof(ArchiveCreateRecord, CreateResult) == 28, "CreateResult offset");
DEVESK_STATIC_ASSERT(offsetof(ArchiveCreateRecord, ProgressProc) == 36, "ProgressProc offset");
DEVESK_STATIC_ASSERT(offsetof(ArchiveCreateRecord, SolidSize) == 40, "SolidSize offset");
DEVESK_STATIC_ASSERT(sizeof(WriteEntryRecord) == 24, "WriteEntryRecord layout");
DEVESK_STATIC_ASSERT(offsetof(WriteEntryRecord, MTimeNanoseconds) == 8, "MTimeNanoseconds offset");
DEVESK_STATIC_ASSERT(offsetof(WriteEntryRecord, MTimeSeconds) == 16, "MTimeSeconds offset");
#endif

/*
 * WriteDataProc(buffer, bufferSize)
 * Asked for the next bytes of an entry's data during VESKAddData: put up
 * to bufferSize bytes (at least 1) into buffer, which the engine owns,
 * and return how many; return 0 at the end of the data, or -1 to give
 * up, and VESKAddData then returns ResultAborted.
 */
typedef int32_t(VESK_CALL* WriteDataProc)(unsigned char* buffer, int32_t bufferSize);

/*
 * VESKCreateArchive(createRecord): starts an archive to be written to
 * ArchiveName; nothing is written or created until VESKFinishArchive.
 * The volumes an archive of that name has now are noted, so that
 * VESKAddPath leaves them out of the trees it walks.
 * Returns the handle; judge the create by createRecord->CreateResult:
 *   ResultSuccess   ready for entries
 *   ResultBadInput  the comment is too long (a CommentSize over
 *                   CommentMaximum: no byte of it is read) or holds a
 *                   control byte other than TAB, LF and CR (NUL included)
 *   ResultNoMemory  out of memory
 *   ResultWriteError ArchiveName names a directory, a FIFO, a device or
 *                   a socket, which is never replaced (a symbolic link
 *                   there is replaced itself, never followed)
 *   ResultBadCall   null record or name, a CommentSize below 0 or not 0
 *                   with a null Comment (no byte is read), a Level,
 *                   VolumeSize, Threads or SolidSize out of range
 * After a failure the returned value is null and nothing is left to close.
 * The record and what it points to stay the caller's; the engine copies
 * the name and the comment, and keeps the two callbacks for the handle.
 */
VESK_API WriterHandle VESK_CALL VESKCreateArchive(ArchiveCreateRecord* createRecord);

/*
 * VESKAddPath(handle, directory, path, entriesAdded): adds the file or
 * directory at path, found relative to directory (null: the working directory; an
 * absolute path ignores it).  A directory is walked without following
 * symbolic links: its contents in byte-wise order of their names, each
 * subdirectory's before the subdirectory itself, and the directory after
 * all of them.  Names are path as given, made relative: empty and "."
 * components are dropped, as is a trailing '/', and a leading '/' or all
 * up to path's last ".." component with a MessageWarning; a path that is
 * nothing but these ("." or "/") adds the contents of the directory,
 * without an entry of its own.  Permission bits and modification times
 * are kept, with the set-uid, set-gid and sticky bits, and so are owner
 * and group (ids and names) and extended attributes (access lists and
 * capabilities among them) unless VESKSetStoredMetadata leaves them out;
 * one that cannot be read or stored is left out with a MessageWarning,
 * and the file stored without it.  A symbolic link is stored as a link entry holding its target
 * as the system gives it, unless VESKSetDereference asked for what links
 * point to.  FIFOs and character and block devices are stored as entries
 * of their kinds (a device with its numbers), never opened.  Sockets, the
 * archive's own volumes and, on Windows, symbolic links are left out,
 * each with a MessageWarning ("skipped");
 * names that match a
 * pattern given to VESKExcludePattern are left out without a message
 * ("excluded"), before their files are examined, and an excluded
 * directory is not walked.  The data of the files is
 * read in VESKFinishArchive (and, after VESKSetWalkAtFinish, the path
 * walked there too).  entriesAdded,
 * when not null, gets the number of entries added (0 when everything was
 * left out, and on failure).
 * Returns:
 *   ResultSuccess
 *   ResultBadInput  path has a ".." component, or a name below it is too
 *                   long for an archive or holds a control byte
 *   ResultReadError path, or a file or directory below it, cannot be
 *                   examined or read
 *   ResultNoMemory  out of memory
 *   ResultBadCall   null handle or path, or after VESKFinishArchive
 * On failure no entry of path is added.  After VESKSetLeaveOutUnstorable
 * a path below which something cannot be examined, read or stored is no
 * failure: that file or directory (all below it with it) is left out with
 * a MessageWarning, and the rest added.  directory and path stay the
 * caller's.
 */
VESK_API int32_t VESK_CALL VESKAddPath(WriterHandle handle, const char* directory, const char* path,
                                       uint64_t* entriesAdded);

/*
 * VESKExcludePattern(handle, pattern): later VESKAddPath calls leave out
 * each file or directory whose name as it would be stored, or one of that
 * name's components, matches the NUL-terminated shell wildcard pattern as
 * a whole: "*.o" leaves out every file ending in .o at any depth, "build"
 * every file or directory named build and all below it, "src/gen" that
 * one path.  '*' matches any run of bytes, '/' included; '?' any one byte;
 * "[...]" one byte of a set ("a-z" ranges by byte value, "[:digit:]" and
 * the other classes of the C locale, '!' or '^' first for its
 * complement); a backslash makes the next byte stand for itself; a '.'
 * at the start is not special.  Bytes are compared as they are, case
 * included.  A path given to VESKAddPath is matched too: when it is
 * excluded, nothing of it is added and it need not exist.  VESKAddFile,
 * VESKAddData and VESKAddDirectory take their entries whatever the
 * patterns.
 * Returns ResultSuccess, ResultNoMemory, or ResultBadCall (null handle or
 * pattern, or after VESKFinishArchive).  pattern stays the caller's; the
 * engine copies it.
 */
VESK_API int32_t VESK_CALL VESKExcludePattern(WriterHandle handle, const char* pattern);

/*
 * VESKSetDereference(handle, dereference): with 1, later VESKAddPath calls
 * store what each symbolic link points to in its place, under the link's
 * name, following links on the way down as well; a directory reached again
 * inside itself through a link is skipped (with a MessageWarning), and a
 * link that points nowhere is stored as a link, with a MessageWarning.
 * With 0, the default, links are stored as links.  The files are read in
 * VESKFinishArchive through the same links, and must still be the files
 * scanned then.
 * Returns ResultSuccess, or ResultBadCall (null handle, dereference not 0
 * or 1, or after VESKFinishArchive).
 */
VESK_API int32_t VESK_CALL VESKSetDereference(WriterHandle handle, int32_t dereference);

/*
 * VESKSetStoredMetadata(handle, stored): what later VESKAddPath calls store
 * of each file beside its kind, permission bits and time: the sum of
 * StoreOwners (owner and group, by id and by name), StoreAttributes
 * (extended attributes), StoreHardLinks (the later names of a file of
 * several names as hard links to the first added, its data stored once;
 * without it each name is a file of its own) and StoreHoles (a file
 * that takes at least 4 KiB less room than its size is looked at for
 * holes as its data is read, and where it has any, stored sparse: its
 * holes left out, and left unwritten where it is extracted), all four by
 * default.
 * Returns ResultSuccess, or ResultBadCall (null handle, a bit in stored
 * beyond these, or after VESKFinishArchive).
 */
enum StoredMetadata {
  StoreOwners = 1,
  StoreAttributes = 2,
  StoreHardLinks = 4,
  StoreHoles = 8
};
VESK_API int32_t VESK_CALL VESKSetStoredMetadata(WriterHandle handle, int32_t stored);

/*
 * VESKSetWalkAtFinish(handle, walk): with 1, later VESKAddPath calls only
 * note their path, and VESKFinishArchive walks it in its place among the
 * entries added, each entry going into the archive as the walk finds it:
 * memory then holds the paths noted (their text) but not their entries,
 * whatever their count.  What VESKAddPath would tell or return of what
 * lies below the path (read errors, names that cannot be stored, links and
 * files skipped or left out) VESKFinishArchive tells and returns instead,
 * and no file is then made or changed; its counts (VESKGetLeftOut,
 * VESKGetUnstorable) grow during it, entriesAdded gets 0, and the
 * ProgressProc's totals are those of the entries found so far.  A path
 * excluded by a pattern is still counted by VESKAddPath, and not noted.
 * VESKSetEntryComment for a name that a noted path may hold, added after
 * every entry of that name, is kept for that path's
 * walk: when the walk does not store the name, VESKFinishArchive returns
 * ResultNotFound (or warns, when it left the name out).  With 0, the
 * default, VESKAddPath walks its path at once.
 * Returns ResultSuccess, or ResultBadCall (null handle, walk not 0 or 1,
 * or after VESKFinishArchive).
 */
VESK_API int32_t VESK_CALL VESKSetWalkAtFinish(WriterHandle handle, int32_t walk);

/*
 * VESKSetSync(handle, sync): with 1, the default, VESKFinishArchive makes
 * every volume and the staging directory durable (on the disk, not only in
 * the system's cache) before the first volume is renamed into place, and
 * the archive's directory after the last, so that an archive reported
 * written survives a power cut.  With 0 that is left to the system:
 * faster, with no promise of what a power cut leaves.
 * Returns ResultSuccess, or ResultBadCall (null handle, sync not 0 or 1,
 * or after VESKFinishArchive).
 */
VESK_API int32_t VESK_CALL VESKSetSync(WriterHandle handle, int32_t sync);

/*
 * VESKGetLeftOut(handle, skipped, excluded): how many files and
 * directories the VESKAddPath calls that went through have left out so
 * far: skipped (told with a MessageWarning: sockets, the archive's
 * own volumes, symbolic links on Windows) and excluded (by VESKExcludePattern; an
 * excluded directory counts once, what it holds not at all).  Either
 * pointer may be null.  Also after VESKFinishArchive, until the handle is
 * closed.
 * Returns ResultSuccess, or ResultBadCall (null handle, or from inside one
 * of the handle's callbacks).
 */
VESK_API int32_t VESK_CALL VESKGetLeftOut(WriterHandle handle, uint64_t* skipped, uint64_t* excluded);

/*
 * VESKSetLeaveOutUnstorable(handle, leaveOut): with 1, an input that cannot
 * be stored no longer fails the archive.  Later VESKAddPath calls leave out
 * what they cannot examine, read or store; VESKFinishArchive leaves out a
 * file that is gone, cannot be read, was replaced or changed its size
 * since it was added, and stores as read a file that changed while it was
 * read and again when read once more; each with a MessageWarning (ending
 * in "(left out)" or "stored as read"), the rest of the archive written.
 * VESKGetUnstorable counts them.  With 0, the default, each of these fails
 * the call as documented there, and nothing is written.  Either way a file
 * that changed while it was read is read once more first.
 * Returns ResultSuccess, or ResultBadCall (null handle, leaveOut not 0 or
 * 1, or after VESKFinishArchive).
 */
VESK_API int32_t VESK_CALL VESKSetLeaveOutUnstorable(WriterHandle handle, int32_t leaveOut);

/*
 * VESKGetUnstorable(handle, leftOut, changed): since
 * VESKSetLeaveOutUnstorable, how many inputs were left out (by the
 * VESKAddPath calls and, after it, by VESKFinishArchive) and how many files
 * were stored as read though they changed as they were read.  A finish
 * that went through with either not 0 made an archive without those inputs
 * as they were.  Either pointer may be null.  Also after
 * VESKFinishArchive, until the handle is closed.
 * Returns ResultSuccess, or ResultBadCall (null handle, or from inside one
 * of the handle's callbacks).
 */
VESK_API int32_t VESK_CALL VESKGetUnstorable(WriterHandle handle, uint64_t* leftOut, uint64_t* changed);

/*
 * VESKAddFile(handle, entryRecord, sourcePath): adds a file entry described
 * by entryRecord whose data is the regular file sourcePath (not followed
 * when it is a symbolic link), read in VESKFinishArchive.  Its size is
 * taken now, and the file must still have it then.
 * Returns:
 *   ResultSuccess
 *   ResultBadInput  the name or the modification time breaks a rule of
 *                   WriteEntryRecord
 *   ResultReadError sourcePath cannot be examined, or is no regular file
 *   ResultNoMemory  out of memory
 *   ResultBadCall   null handle, record, name or sourcePath, or after
 *                   VESKFinishArchive
 * The record and sourcePath stay the caller's.
 */
VESK_API int32_t VESK_CALL VESKAddFile(WriterHandle handle, const WriteEntryRecord* entryRecord,
                                       const char* sourcePath);

/*
 * VESKAddData(handle, entryRecord, dataProc): adds a file entry described
 * by entryRecord whose data dataProc gives, block by block, during this
 * call.  The engine holds the data in memory until VESKFinishArchive: for
 * data larger than memory, write a file and use VESKAddFile.
 * Returns:
 *   ResultSuccess
 *   ResultBadInput  the name or the modification time breaks a rule of
 *                   WriteEntryRecord (dataProc is then not called)
 *   ResultAborted   dataProc returned -1 (or any negative value)
 *   ResultNoMemory  out of memory
 *   ResultBadCall   null handle, record, name or dataProc, dataProc
 *                   returned more than bufferSize, or after
 *                   VESKFinishArchive
 * On failure no entry is added.  The record stays the caller's.
 */
VESK_API int32_t VESK_CALL VESKAddData(WriterHandle handle, const WriteEntryRecord* entryRecord,
                                       WriteDataProc dataProc);

/*
 * WriteDataUserProc(userData, buffer, bufferSize),
 * WriteMessageUserProc(userData, kind, text) and
 * WriteProgressUserProc(userData, progress): as WriteDataProc,
 * WriteMessageProc and WriteProgressProc, called with the userData they
 * were given with.
 */
typedef int32_t(VESK_CALL* WriteDataUserProc)(void* userData, unsigned char* buffer, int32_t bufferSize);
typedef void(VESK_CALL* WriteMessageUserProc)(void* userData, int32_t kind, char* text);
typedef int32_t(VESK_CALL* WriteProgressUserProc)(void* userData, WriteProgressRecord* progress);

/*
 * VESKAddUserData(handle, entryRecord, dataProc, userData): VESKAddData
 * with a data callback called with userData; the same results.  The
 * engine keeps no pointer past the call and never reads what userData
 * points to.
 */
VESK_API int32_t VESK_CALL VESKAddUserData(WriterHandle handle, const WriteEntryRecord* entryRecord,
                                           WriteDataUserProc dataProc, void* userData);

/*
 * VESKSetWriterUserProcs(handle, messageProc, progressProc, userData):
 * from now on the handle's message and progress callbacks are these two
 * (a null one: none of that kind), each called with userData, in place of
 * the create record's MessageProc and ProgressProc: the last registration
 * wins.  VESKCreateArchive's own messages went to MessageProc, there
 * being no handle yet.  userData stays the caller's, and must stay valid
 * while the handle may call back (until VESKCloseWriter or another
 * VESKSetWriterUserProcs).
 * Returns ResultSuccess, or ResultBadCall (null handle, after
 * VESKFinishArchive, or from inside one of the handle's callbacks).
 */
VESK_API int32_t VESK_CALL VESKSetWriterUserProcs(WriterHandle handle, WriteMessageUserProc messageProc,
                                                  WriteProgressUserProc progressProc, void* userData);

/*
 * VESKAddDirectory(handle, entryRecord): adds a directory entry.  An
 * extractor makes directories as it meets them, so a directory added
 * after its contents gets its permission bits and time last.
 * Returns ResultSuccess, ResultBadInput (as for VESKAddFile),
 * ResultNoMemory, or ResultBadCall (null handle, record or name, or after
 * VESKFinishArchive).  The record stays the caller's.
 */
VESK_API int32_t VESK_CALL VESKAddDirectory(WriterHandle handle, const WriteEntryRecord* entryRecord);

/*
 * VESKAddLink(handle, entryRecord, target): adds a symbolic link entry
 * described by entryRecord (its Permissions are not read: a link has none
 * of its own; MTime is the link's own) that holds the NUL-terminated
 * target, 1 to LinkTargetMaximum bytes, stored as given: absolute, with
 * ".." or naming nothing, an extractor never follows it.  An archive with
 * a link is of format 1.1 (docs/FORMAT.md).
 * Returns:
 *   ResultSuccess
 *   ResultBadInput  the name or the modification time breaks a rule of
 *                   WriteEntryRecord, or the target is empty or longer
 *                   than LinkTargetMaximum
 *   ResultNoMemory  out of memory
 *   ResultBadCall   null handle, record, name or target, or after
 *                   VESKFinishArchive
 * The record and target stay the caller's; the engine copies the target.
 */
VESK_API int32_t VESK_CALL VESKAddLink(WriterHandle handle, const WriteEntryRecord* entryRecord,
                                       const char* target);

/*
 * VESKSetEntryComment(handle, entryName, comment, commentSize): gives the
 * entry stored as entryName the comment of commentSize bytes at comment
 * (no NUL needed), replacing any earlier one; commentSize 0 removes it.
 * entryName is read as VESKAddPath reads a path ("./a/b/" finds "a/b");
 * when two entries have the name, the one added last gets the comment
 * (for a path noted by VESKSetWalkAtFinish, see there).
 * A name that a VESKAddPath call left out (VESKSetLeaveOutUnstorable) gets
 * no comment: a MessageWarning says so, and the call succeeds.
 * Returns:
 *   ResultSuccess
 *   ResultNotFound  no entry is stored as entryName
 *   ResultBadInput  the comment is too long (a commentSize over
 *                   CommentMaximum: no byte of it is read) or holds a
 *                   control byte other than TAB, LF and CR (NUL
 *                   included); the entry keeps its earlier comment
 *   ResultNoMemory  out of memory
 *   ResultBadCall   null handle or entryName, a commentSize below 0 or
 *                   not 0 with a null comment (no byte is read), or after
 *                   VESKFinishArchive
 * entryName and comment stay the caller's; the engine copies the comment.
 */
VESK_API int32_t VESK_CALL VESKSetEntryComment(WriterHandle handle, const char* entryName,
                                               const char* comment, int32_t commentSize);

/*
 * VESKFinishArchive(handle): writes the archive: reads and compresses the
 * files, writes the volumes in the staging directory, then renames them
 * into place, the first volume last.  The ProgressProc is called as it
 * goes, and once more before the first rename: AnswerStop there still
 * publishes nothing, and from the first rename on nothing stops it.
 * Where the system lets no compression thread start, the calling thread
 * does their work, and the volumes are the same.
 * Returns:
 *   ResultSuccess
 *   ResultReadError  a file to store could not be read, was replaced or
 *                    changed its size since it was added, or changed while
 *                    it was read and again when read once more (unless
 *                    VESKSetLeaveOutUnstorable)
 *   ResultWriteError a volume could not be made, written, made durable or
 *                    renamed into place, a volume's name holds something
 *                    other than a regular file or a symbolic link, or
 *                    memory ran out
 *   ResultAborted    the ProgressProc answered AnswerStop
 *   ResultBadInput, ResultNotFound  with VESKSetWalkAtFinish, as
 *                    VESKAddPath and VESKSetEntryComment would return
 *   ResultNoMemory   out of memory
 *   ResultBadCall    null handle, or not the first VESKFinishArchive
 * On every result but ResultSuccess no volume is created or changed, with
 * one exception: a rename that fails after others went through (a failing
 * disk) leaves the volumes not yet renamed in the staging directory, now
 * named ".NAME.ready-" and the suffix, and the message says so.
 * Whatever the result, the handle then takes only VESKCloseWriter.
 */
VESK_API int32_t VESK_CALL VESKFinishArchive(WriterHandle handle);

/*
 * VESKCloseWriter(handle): frees everything; without a successful
 * VESKFinishArchive the archive is abandoned, and nothing of it is made.
 * Returns ResultSuccess; a null handle is harmless and also gets
 * ResultSuccess; from inside the handle's own callback, ResultBadCall and
 * the handle stays.  The handle is invalid afterwards.
 */
VESK_API int32_t VESK_CALL VESKCloseWriter(WriterHandle handle);

/*
 * VESKEscapeText(text, buffer, bufferSize): the NUL-terminated text as the
 * messages of WriteMessageProc show names, so that a caller's own messages
 * show them alike: each control byte (1 to 31, and 127) as \xHH with
 * lower-case hex digits, each backslash doubled, every other byte as it is
 * (bytes 128 to 255 are the letters of UTF-8 and of 8-bit code pages).
 * Copies as much of the shown text as fits in bufferSize - 1 bytes, and a
 * NUL, into buffer (nothing when buffer is null or bufferSize is below 1).
 * Returns the shown text's whole length in bytes, without its NUL,
 * or -1 for a null text or a text longer than 500,000,000 bytes.
 */
VESK_API int32_t VESK_CALL VESKEscapeText(const char* text, char* buffer, int32_t bufferSize);

/* ------------------------------------------------------------------------
 * The system's own reason for a failure. */

/*
 * VESKGetSystemError(handle, pathBuffer, pathBufferSize): after an
 * operation of the archive handle failed, why the system refused it: the
 * errno value of the last call to the system that failed during the
 * handle's last VESKReadHeader or VESKProcessFile (reading ahead on its
 * workers included), and the path that call concerned, copied into
 * pathBuffer NUL-terminated and cut to fit pathBufferSize - 1 bytes
 * (nothing is copied for a null buffer or a size below 1).  The path is as
 * the engine reached it: the archive's volume as named, an output below
 * the destination as destinationPath and the entry's name make it.
 * With a null handle: the same for the calling thread's last
 * VESKOpenArchive that failed (0 and an empty path after one that
 * succeeded).
 * Returns the errno value, or 0 when no call to the system failed (the
 * failure was the archive's own: damaged data, a bad call).  Most useful
 * after ResultOpenError, ResultCreateError, ResultCloseError,
 * ResultReadError and ResultWriteError; after another result the call it
 * tells may be one the engine expected and went around.
 * Any thread may call it, also while an operation of the handle runs.
 */
VESK_API int32_t VESK_CALL VESKGetSystemError(ArchiveHandle handle, char* pathBuffer, int32_t pathBufferSize);

/*
 * VESKGetWriterSystemError(handle, pathBuffer, pathBufferSize): the same
 * for a writing handle's last operation (VESKFinishArchive's volumes, the
 * inputs VESKAddPath and VESKAddFile read) and, with a null handle, the
 * calling thread's last VESKCreateArchive that failed.
 */
VESK_API int32_t VESK_CALL VESKGetWriterSystemError(WriterHandle handle, char* pathBuffer,
                                                    int32_t pathBufferSize);

/* ------------------------------------------------------------------------
 * The library itself. */

/*
 * VESKVersion(): the library's version, "MAJOR.MINOR.PATCH" as the
 * DEVESK_VERSION_* of the devesk.h it was built with, NUL-terminated.
 * The library owns the text; it stays valid and unchanged for as long as
 * the library is loaded.  A caller built with an older devesk.h may meet
 * a newer library, never an older major version.
 */
VESK_API const char* VESK_CALL VESKVersion(void);

/*
 * VESKResultText(code): a short English phrase for the result code, for
 * a caller's messages ("damaged data" for ResultBadData), NUL-terminated,
 * without a final period; "unknown result code" for a number that is no
 * code of this library.  The library owns the text; it stays valid and
 * unchanged for as long as the library is loaded.  Any thread may call it
 * at any time.
 */
VESK_API const char* VESK_CALL VESKResultText(int32_t code);

#ifdef __cplusplus
}
#endif

#endif /* DEVESK_H */
