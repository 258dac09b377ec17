// devesk.cc - the C ABI: checks its arguments, keeps exceptions inside,
// and hands each call to the archive.
#include "devesk.h"

#include <cstring>
#include <memory>

#include "abi_call.h"
#include "archive.h"
#include "file_system.h"
#include "recording_file_system.h"

// Turns an opened archive into a handle that C callers hold, and runs their calls on it.
// VESKOpenArchive builds the handle, and the caller owns it until VESKCloseArchive. Reading and
// extracting go through Reading, which takes the busy flag, clears the recorded system failure and
// then calls the archive. The callback setters and the attribute query take the flag but leave
// that failure alone, so it can still be fetched through VESKGetSystemError. A failed open leaves
// no handle, so its failure is kept per thread instead.
struct VeskArchive {
  // Declared first so that it outlives the archive that uses it; it keeps
  // the last failed call to the system for VESKGetSystemError.
  std::unique_ptr<vesk::RecordingFileSystem> fileSystem;
  std::unique_ptr<vesk::Archive> archive;
  // An operation of this handle is running: a call from inside one of its
  // callbacks would pull the archive's state from under it.
  bool busy = false;
};

using vesk::Exclusive;
using vesk::Guarded;
using vesk::WithUserData;

namespace {

// What the calling thread's last failed VESKOpenArchive met, there being
// no handle to ask.
thread_local vesk::SystemFailure tFailedOpen;

// `call` as the handle's operation that reads or extracts: the failures of
// the system it meets, on any thread, are the ones VESKGetSystemError tells.
template <typename Call>
int32_t Reading(ArchiveHandle handle, Call call) {
  return Exclusive(handle, [&] {
    // Runs only once the busy flag is taken: a call refused from inside a callback must not wipe
    // the failure of the operation still running.
    handle->fileSystem->Forget();
    return call();
  });
}

}  // namespace

extern "C" {

// Returns null on failure, with the reason in OpenResult; a null record has nowhere to put one. If
// anything throws, `handle` frees the half-built object, `opened` stays null and OpenResult
// becomes ResultNoMemory.
VESK_API ArchiveHandle VESK_CALL VESKOpenArchive(ArchiveOpenRecord* openRecord) {
  if (openRecord == nullptr) return nullptr;
  ArchiveHandle opened = nullptr;
  openRecord->OpenResult = Guarded([&] {
    auto handle = std::make_unique<VeskArchive>();
    handle->fileSystem = std::make_unique<vesk::RecordingFileSystem>(vesk::MakePlatformFileSystem());
    handle->archive = vesk::OpenArchive(*openRecord, *handle->fileSystem);
    // Must come before the release below: a failed open destroys the handle and its file system
    // with it. A successful open clears what an earlier failure left on this thread.
    tFailedOpen = handle->archive ? vesk::SystemFailure() : handle->fileSystem->Last();
    if (handle->archive) opened = handle.release();
    // OpenResult as it stands after OpenArchive; the assignment outside writes the same value
    // back.
    return openRecord->OpenResult;
  });
  return opened;
}

// Closing null succeeds and does nothing. A close from inside a callback is refused, and the
// handle stays open and must be closed later.
VESK_API int32_t VESK_CALL VESKCloseArchive(ArchiveHandle handle) {
  if (handle != nullptr && handle->busy) return ResultBadCall;
  delete handle;
  return ResultSuccess;
}

VESK_API int32_t VESK_CALL VESKReadHeader(ArchiveHandle handle, EntryHeaderRecord* headerRecord) {
  if (handle == nullptr || headerRecord == nullptr) return ResultBadCall;
  return Reading(handle, [&] { return handle->archive->ReadHeader(*headerRecord); });
}

VESK_API int32_t VESK_CALL VESKReadEntryInfo(ArchiveHandle handle, EntryInfoRecord* infoRecord) {
  if (handle == nullptr || infoRecord == nullptr) return ResultBadCall;
  return Reading(handle, [&] { return handle->archive->ReadEntryInfo(*infoRecord); });
}

VESK_API int32_t VESK_CALL VESKGetEntryAttribute(ArchiveHandle handle, int32_t index, char* nameBuffer,
                                                 int32_t nameBufferSize, unsigned char* valueBuffer,
                                                 int32_t valueBufferSize, int32_t* nameSize,
                                                 int32_t* valueSize) {
  // Negative sizes are refused here because the casts to size_t below would turn them into huge
  // ones.
  if (handle == nullptr || nameBufferSize < 0 || valueBufferSize < 0) return ResultBadCall;
  return Exclusive(handle, [&] {
    const vesk::ExtendedAttribute* attribute = handle->archive->Attribute(index);
    if (attribute == nullptr) return ResultBadCall;
    // Sizes are given before the buffers are judged, so a caller can ask with null buffers first,
    // allocate, and ask again. The name's size leaves out its NUL.
    if (nameSize != nullptr) *nameSize = int32_t(attribute->name.size());
    if (valueSize != nullptr) *valueSize = int32_t(attribute->value.size());
    // Strictly less, to leave room for the NUL: a 6-byte name needs a buffer of 7, while a 6-byte
    // value fits in 6.
    const bool nameFits = nameBuffer != nullptr && attribute->name.size() < size_t(nameBufferSize);
    const bool valueFits = attribute->value.empty() || (valueBuffer != nullptr && attribute->value.size() <= size_t(valueBufferSize));
    if (nameFits) std::memcpy(nameBuffer, attribute->name.c_str(), attribute->name.size() + 1);
    // An empty value counts as fitting even without a buffer, so the copy is skipped rather than
    // handing memcpy a null pointer.
    if (valueFits && !attribute->value.empty()) std::memcpy(valueBuffer, attribute->value.data(), attribute->value.size());
    // Each part that fits has been copied even when the other did not.
    return nameFits && valueFits ? ResultSuccess : ResultSmallBuffer;
  });
}

VESK_API int32_t VESK_CALL VESKProcessFile(ArchiveHandle handle, int32_t operation,
                                           const char* destinationPath, const char* destinationName) {
  if (handle == nullptr) return ResultBadCall;
  return Reading(handle, [&] { return handle->archive->ProcessFile(operation, destinationPath, destinationName); });
}

VESK_API int32_t VESK_CALL VESKSetChangeVolProc(ArchiveHandle handle, ChangeVolumeProc callback) {
  if (handle == nullptr) return ResultBadCall;
  // Refused while an operation runs, so a callback cannot replace itself in the middle of its own
  // call.
  return Exclusive(handle, [&] {
    handle->archive->SetChangeVolumeProc(callback);
    return ResultSuccess;
  });
}

VESK_API int32_t VESK_CALL VESKSetProcessDataProc(ArchiveHandle handle, ProcessDataProc callback) {
  if (handle == nullptr) return ResultBadCall;
  return Exclusive(handle, [&] {
    handle->archive->SetProcessDataProc(callback);
    return ResultSuccess;
  });
}

VESK_API int32_t VESK_CALL VESKSetChangeVolUserProc(ArchiveHandle handle, ChangeVolumeUserProc callback,
                                                    void* userData) {
  if (handle == nullptr) return ResultBadCall;
  return Exclusive(handle, [&] {
    // Only the pointer is kept: what userData points to stays the caller's and must live as long
    // as the callback may use it.
    handle->archive->SetChangeVolumeProc(WithUserData(callback, userData));
    return ResultSuccess;
  });
}

VESK_API int32_t VESK_CALL VESKSetProcessDataUserProc(ArchiveHandle handle, ProcessDataUserProc callback,
                                                      void* userData) {
  if (handle == nullptr) return ResultBadCall;
  return Exclusive(handle, [&] {
    handle->archive->SetProcessDataProc(WithUserData(callback, userData));
    return ResultSuccess;
  });
}

VESK_API void VESK_CALL VESKRemoveTemporaries(void) { vesk::RemoveTemporariesInUse(); }

// Does not take the busy flag, so a callback may ask too. With a null handle the answer is the
// calling thread's own, so ask on the thread whose open failed, before it opens another archive.
VESK_API int32_t VESK_CALL VESKGetSystemError(ArchiveHandle handle, char* pathBuffer, int32_t pathBufferSize) {
  return vesk::GiveFailure(handle == nullptr ? tFailedOpen : handle->fileSystem->Last(), pathBuffer,
                           pathBufferSize);
}

// devesk.h's numbers, which the build holds to project()'s.
#define VESK_TEXT_OF(number) #number
// The extra macro level lets the arguments expand before # quotes them; applied directly, it would
// quote the macros' names. The literals then join: 1, 2 and 3 give "1.2.3".
#define VESK_VERSION_TEXT(major, minor, patch) VESK_TEXT_OF(major) "." VESK_TEXT_OF(minor) "." VESK_TEXT_OF(patch)

VESK_API const char* VESK_CALL VESKVersion(void) {
  return VESK_VERSION_TEXT(DEVESK_VERSION_MAJOR, DEVESK_VERSION_MINOR, DEVESK_VERSION_PATCH);
}

// Returns string literals, which the caller must not free; the answer is never null.
VESK_API const char* VESK_CALL VESKResultText(int32_t code) {
  switch (code) {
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
    case ResultAborted: return "stopped by a callback";
    case ResultBadCall: return "bad call";
    case ResultBadInput: return "cannot be stored in an archive";
    case ResultNotFound: return "no such entry";
    case ResultSmallBuffer: return "buffer too small";
  }
  return "unknown result code";
}

}  // extern "C"
