// devesk.cc - the C ABI: checks its arguments, keeps exceptions inside,
// and hands each call to the archive.
#include "devesk.h"

#include <memory>

#include "abi_call.h"
#include "archive.h"
#include "file_system.h"

struct VeskArchive {
  // Declared first so that it outlives the archive that uses it.
  std::unique_ptr<vesk::FileSystem> fileSystem;
  std::unique_ptr<vesk::Archive> archive;
  // An operation of this handle is running: a call from inside one of its
  // callbacks would pull the archive's state from under it.
  bool busy = false;
};

using vesk::Exclusive;
using vesk::Guarded;

extern "C" {

VESK_API ArchiveHandle VESK_CALL VESKOpenArchive(ArchiveOpenRecord* openRecord) {
  if (openRecord == nullptr) return nullptr;
  ArchiveHandle opened = nullptr;
  openRecord->OpenResult = Guarded([&] {
    auto handle = std::make_unique<VeskArchive>();
    handle->fileSystem = vesk::MakePlatformFileSystem();
    handle->archive = vesk::OpenArchive(*openRecord, *handle->fileSystem);
    if (handle->archive) opened = handle.release();
    return openRecord->OpenResult;
  });
  return opened;
}

VESK_API int32_t VESK_CALL VESKCloseArchive(ArchiveHandle handle) {
  if (handle != nullptr && handle->busy) return ResultBadCall;
  delete handle;
  return ResultSuccess;
}

VESK_API int32_t VESK_CALL VESKReadHeader(ArchiveHandle handle, EntryHeaderRecord* headerRecord) {
  if (handle == nullptr || headerRecord == nullptr) return ResultBadCall;
  return Exclusive(handle, [&] { return handle->archive->ReadHeader(*headerRecord); });
}

VESK_API int32_t VESK_CALL VESKProcessFile(ArchiveHandle handle, int32_t operation,
                                           char* destinationPath, char* destinationName) {
  if (handle == nullptr) return ResultBadCall;
  return Exclusive(handle, [&] {
    return handle->archive->ProcessFile(operation, destinationPath, destinationName);
  });
}

VESK_API int32_t VESK_CALL VESKSetChangeVolProc(ArchiveHandle handle, ChangeVolumeProc callback) {
  if (handle == nullptr) return ResultBadCall;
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

VESK_API void VESK_CALL VESKRemoveTemporaries(void) { vesk::RemoveTemporariesInUse(); }

// devesk.h's numbers, which the build holds to project()'s.
#define VESK_TEXT_OF(number) #number
#define VESK_VERSION_TEXT(major, minor, patch) VESK_TEXT_OF(major) "." VESK_TEXT_OF(minor) "." VESK_TEXT_OF(patch)

VESK_API const char* VESK_CALL VESKVersion(void) {
  return VESK_VERSION_TEXT(DEVESK_VERSION_MAJOR, DEVESK_VERSION_MINOR, DEVESK_VERSION_PATCH);
}

}  // extern "C"
