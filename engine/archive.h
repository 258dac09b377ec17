// archive.h - one open archive: the engine behind the six operations.
#ifndef VESK_ARCHIVE_H
#define VESK_ARCHIVE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "decode_ahead.h"
#include "devesk.h"
#include "entry_decoder.h"
#include "extractor.h"
#include "file_system.h"
#include "format.h"
#include "metadata.h"
#include "record_reader.h"
#include "shared_data.h"
#include "sparse_layout.h"

namespace vesk {

// The caller's process-data callback, with whatever it was registered with.
using DataCallback = std::function<int32_t(unsigned char* block, int32_t size)>;

class Archive {
 public:
  Archive(FileSystem& fileSystem, std::string firstVolumeName);
  // The entry's data outlives the filling of its file made ahead.
  ~Archive() {
    if (entry_.prepared) entry_.prepared->LetGo();
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  int32_t ReadHeader(EntryHeaderRecord& record);
  int32_t ReadEntryInfo(EntryInfoRecord& record);
  // The index-th attribute of the entry ReadEntryInfo read, or null.
  const ExtendedAttribute* Attribute(int32_t index) const;
  int32_t ProcessFile(int32_t operation, const char* destinationPath, const char* destinationName);
  void SetChangeVolumeProc(const ChangeVolumeCallback& callback) {
    ahead_.SetChangeVolumeProc(callback);
    shared_.SetChangeVolumeProc(callback);
  }
  void SetProcessDataProc(DataCallback callback) { processData_ = std::move(callback); }

 private:
  friend std::unique_ptr<Archive> OpenArchive(ArchiveOpenRecord& record, FileSystem& fileSystem);
  int32_t ReadArchiveHeader(ArchiveOpenRecord& record);
  int32_t NextEntry();
  void FillRecord(EntryHeaderRecord& record) const;
  void FillInfo(EntryInfoRecord& record) const;
  int32_t SkipEntry();
  int32_t SkipData();
  int32_t CheckEntryMetadata();
  int32_t TestEntry();
  int32_t TestSparse(DataSink& sink);
  int32_t ReadLinkTarget(std::string* target);
  int32_t ExtractEntry(const char* destinationPath, const char* destinationName);
  bool LinkedToFirst(const Target& target, int32_t* result);
  bool MayWriteName(const std::string& name) const;
  int32_t Deliver(DataSink& sink);
  int32_t DeliverExtents(DataSink& sink);
  int32_t Replay(DataSink& sink) const;
  bool Supports(const ParsedEntry& entry) const;
  int32_t DeliverMember(DataSink& sink);
  int32_t DeliverChunks(DataSink& sink);
  int32_t NextChunk(uint64_t index, std::shared_ptr<FrameJob>* chunk);
  FrameDecoder& OwnDecoder();
  ArchiveSource& Source() { return ahead_.ForCaller(); }
  void MakeFilesAheadIn(std::shared_ptr<const AheadDirectory> directory);

  FileSystem& fileSystem_;
  // Owns the stream; the caller's thread reaches it through Source() only.
  DecodeAhead ahead_;
  // Archives opened for extraction decode small entries ahead.
  bool decodesAhead_ = false;
  EntryDecoder decoder_;
  std::unique_ptr<FrameDecoder> frameDecoder_;
  SharedData shared_;  // lent decoder_ and frameDecoder_, both idle for a shared entry  // for frames not decoded ahead
  Extractor extractor_;
  DataCallback processData_;
  std::shared_ptr<const AheadDirectory> aheadDirectory_;  // as last given to ahead_
  ParsedEntry entry_;
  // Of a sparse entry being tested or extracted: where its stored bytes go.
  bool sparse_ = false;
  SparseLayout sparseLayout_;
  // Of the entry ReadEntryInfo read: its decoded area, and a link's target
  // once read, which its test or extraction then takes.
  bool infoRead_ = false;
  EntryMetadata infoMetadata_;
  bool linkTargetRead_ = false;
  std::string linkTarget_;
  bool headerPending_ = false;  // a header was read and ProcessFile not yet called
  uint32_t archiveFlags_ = 0;   // the archive header's
  bool blocksAllowed_ = false;  // the archive may hold blocks and chunks
  bool sharesData_ = false;     // the archive may hold shared entries
  // It may hold hard links: the files made are kept for their later names.
  bool linksHard_ = false;
  MadeFiles madeFiles_;
  // The last entry processed used its data where decoding ahead pays:
  // extracted, or tested where blocks and chunks decode on the workers.
  bool aheadPays_ = false;
  int32_t headerFailure_ = ResultSuccess;  // sticky: ResultEndOfArchive or a broken header
};

// Opens the archive named by record.ArchiveName through `fileSystem`, which
// must outlive the archive.  Sets record.OpenResult (and CommentState on
// success); returns null on failure.
std::unique_ptr<Archive> OpenArchive(ArchiveOpenRecord& record, FileSystem& fileSystem);

}  // namespace vesk

#endif  // VESK_ARCHIVE_H
