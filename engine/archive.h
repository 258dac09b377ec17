// archive.h - one open archive: the engine behind the six operations.
#ifndef VESK_ARCHIVE_H
#define VESK_ARCHIVE_H

#include <cstdint>
#include <memory>
#include <string>

#include "devesk.h"
#include "entry_decoder.h"
#include "extractor.h"
#include "file_system.h"
#include "format.h"
#include "volume_stream.h"

namespace vesk {

class Archive {
 public:
  Archive(FileSystem& fileSystem, std::string firstVolumeName);

  int32_t ReadHeader(EntryHeaderRecord& record);
  int32_t ProcessFile(int32_t operation, const char* destinationPath, const char* destinationName);
  void SetChangeVolumeProc(ChangeVolumeProc callback) { stream_.SetChangeVolumeProc(callback); }
  void SetProcessDataProc(ProcessDataProc callback) { processData_ = callback; }

 private:
  friend std::unique_ptr<Archive> OpenArchive(ArchiveOpenRecord& record, FileSystem& fileSystem);
  int32_t ReadArchiveHeader(ArchiveOpenRecord& record);
  int32_t ReadNextRecord(EntryHeaderRecord& record);
  int32_t ReadEndRecord();
  int32_t ReadEntryHeader(EntryHeaderRecord& record);
  void FillRecord(EntryHeaderRecord& record) const;
  int32_t SkipData();
  int32_t TestEntry();
  int32_t ExtractEntry(const char* destinationPath, const char* destinationName);
  int32_t Decode(DataSink& sink) { return decoder_.Decode(stream_, entry_, &dataRemaining_, sink); }

  FileSystem& fileSystem_;
  VolumeStream stream_;
  EntryDecoder decoder_;
  Extractor extractor_;
  ProcessDataProc processData_ = nullptr;
  // One buffer for whichever header is being read: the largest possible
  // entry header, so that no declared length makes it grow.
  std::unique_ptr<uint8_t[]> header_;
  EntryFixed entry_{};
  std::string entryName_;
  uint64_t dataRemaining_ = 0;  // stored bytes of the current entry not yet passed
  uint64_t entriesRead_ = 0;
  bool headerPending_ = false;  // a header was read and ProcessFile not yet called
  int32_t headerFailure_ = ResultSuccess;  // sticky: ResultEndOfArchive or a broken header
};

// Opens the archive named by record.ArchiveName through `fileSystem`, which
// must outlive the archive.  Sets record.OpenResult (and CommentState on
// success); returns null on failure.
std::unique_ptr<Archive> OpenArchive(ArchiveOpenRecord& record, FileSystem& fileSystem);

}  // namespace vesk

#endif  // VESK_ARCHIVE_H
