// decode_ahead.h - a worker that reads and decodes small entries ahead of
// the caller, so that decoding overlaps the writing out of earlier ones.
#ifndef VESK_DECODE_AHEAD_H
#define VESK_DECODE_AHEAD_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devesk.h"
#include "entry_decoder.h"
#include "file_ahead.h"
#include "file_system.h"
#include "record_reader.h"
#include "thread_pool.h"
#include "volume_stream.h"
#include "worker_pool.h"

namespace vesk {

// What reads an archive: its stream across the volumes and the record
// reader on it.
struct ArchiveSource {
  ArchiveSource(ArchiveFiles& files, std::string firstVolumeName)
      : stream(files, std::move(firstVolumeName)), records(stream) {}
  VolumeStream stream;
  RecordReader records;
};

// Owns the archive's source and lends it to one thread at a time: to the
// worker while it runs, else to the caller's thread, which reaches it only
// through ForCaller().  The worker runs only where no callback can be due:
// it never opens another volume, stops before a record or data that might
// reach past the current one, and stops after anything but a small file,
// a directory, a block or a chunked entry read without fault.  The frames
// of blocks and chunks it reads go to a pool of decode workers; the caller
// takes their results in stream order.  The caller then goes on from the
// stream exactly as if nothing had been read ahead.  Memory: at most
// kAheadBudget of records waiting, plus one, and kFrameBudget of frames in
// flight, or one frame; descriptors: at most the ahead directory's limit
// of files made ahead for waiting records, plus one hand of members.
class DecodeAhead {
 public:
  DecodeAhead(ArchiveFiles& files, std::string firstVolumeName);
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // The source for the caller's thread, once the worker has stopped.  Only
  // for when every record read ahead has been taken (the worker stops after
  // its last one), so that the wait is short and the stream stands just
  // past those records.
  ArchiveSource& ForCaller();
  // The worker never changes volume, so never calls this callback: it may
  // be set from the caller's thread at any time.
  void SetChangeVolumeProc(ChangeVolumeCallback callback);
  // Caller's thread: where the files of later block members may be made
  // ahead (null: nowhere), as the last extraction reached its destination.
  // Each such member comes with its file, being made by the preparer.
  void PrepareIn(std::shared_ptr<const AheadDirectory> directory);
  // For frames the caller's thread decodes itself, so that they count too.
  MemoryBudget& FrameBudget() { return frameBudget_; }

  // Caller's thread, worker stopped: starts it from the stream's position,
  // unless it may not run there.
  bool Start();
  // The same, the worker first reading the chunks of the chunked entry
  // whose data the stream stands at, when that data lies in this volume:
  // they come through TakeChunk.
  bool StartWithChunks(const EntryFixed& entry, uint64_t storedRemaining);
  // The next record read ahead (waiting for it) with Next's result, into
  // *entry, whose block and file made ahead are let go first; false once
  // the worker has stopped and every record has been taken.
  bool Take(ParsedEntry* entry, int32_t* result);
  // The next chunk of the chunked entry last taken, with its read's result;
  // false once the worker has stopped short of it.  *last: the entry's last
  // chunk, or one that failed.
  bool TakeChunk(std::shared_ptr<FrameJob>* chunk, int32_t* result, bool* last);
  // Drops what is left of the chunks of the entry last taken.
  void DropChunks();

 private:
  struct Record {
    int32_t result = 0;
    ParsedEntry entry;
    // Or a chunk of the entry before it.
    std::shared_ptr<FrameJob> chunk;
    bool lastChunk = false;
  };

  void RunAndSettle();
  void Run();
  bool MayReadRecord();
  bool BlockFits();
  bool DecodeData(ParsedEntry* entry);
  bool DecodeHere(ParsedEntry* entry);
  bool TakeEntryDecoding();
  void GiveEntryDecoding();
  bool ReadBlockFrame(BlockData& block);
  bool ChunksFit(const ParsedEntry& entry) const;
  bool Launch(const EntryFixed* chunked, uint64_t storedRemaining);
  bool HandChunked(Record record);
  bool ReadChunks(const EntryFixed& fixed, uint64_t storedRemaining);
  void Decode(std::shared_ptr<FrameJob> job);
  bool Pop(Record* record, int32_t* result);
  bool Hand(Record record);
  bool HandAll(std::vector<Record> records, size_t files = 0, size_t filesLimit = 0);
  bool HandBlock(Record first);
  bool HandWithFiles(std::vector<Record> records, const std::shared_ptr<const AheadDirectory>& directory);
  static std::vector<std::shared_ptr<PreparedFile>> PrepareFiles(
      std::vector<Record>& records, const std::shared_ptr<const AheadDirectory>& directory);
  static std::vector<Record> OneRecord(Record record);
  std::shared_ptr<const AheadDirectory> CurrentAheadDirectory();
  static size_t Cost(const Record& record);
  template <typename Ready>
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeUp, bool* waits,
            Ready ready);

  // Declared first: frames hold memory of it until they go.
  MemoryBudget frameBudget_;
  ArchiveSource source_;
  EntryDecoder decoder_;  // for small entries, on the worker
  // Guards the members below up to started_: the records, the counts and
  // flags of the hand-over, the ahead directory.  The source is the
  // worker's while running_, else the caller's.
  std::mutex mutex_;
  // Each side is woken only when it waits and there is cause, so that a
  // full queue does not cost a wake-up per record.
  std::condition_variable forCaller_;  // a record, or the run over
  std::condition_variable forWorker_;  // room, an entry's decoder, or quit
  bool callerWaits_ = false;
  bool workerWaits_ = false;
  std::deque<Record> records_;
  size_t queued_ = 0;      // Cost of records_
  size_t filesQueued_ = 0; // files made ahead for records_
  size_t filesWake_ = 0;   // at most this many left, the waiting worker has room
  unsigned entriesDecoding_ = 0;  // DecodeData's jobs not yet done
  std::shared_ptr<const AheadDirectory> aheadDirectory_;
  bool running_ = false;   // the stream is the worker's
  bool quit_ = false;
  bool outOfMemory_ = false;
  // For the next run: the chunks of an entry the caller has already taken.
  bool pendingChunks_ = false;
  EntryFixed pendingEntry_{};
  uint64_t pendingStored_ = 0;
  // The caller's thread's alone: whether a run was ever launched.
  bool started_ = false;
  Spares<FrameDecoder> decoders_;  // the decode pool's
  Spares<EntryDecoder> entryDecoders_;
  ThreadPool aheadPool_;   // the worker: one thread, one run at a time
  ThreadPool decodePool_;  // decodes the frames the worker reads
  ThreadPool fillPool_;    // fills files made ahead, waiting for those frames
};

}  // namespace vesk

#endif  // VESK_DECODE_AHEAD_H
