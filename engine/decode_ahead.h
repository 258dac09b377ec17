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
#include <thread>
#include <utility>

#include "devesk.h"
#include "entry_decoder.h"
#include "file_system.h"
#include "record_reader.h"
#include "volume_stream.h"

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
// reach past the current one, and stops after anything but a small file or
// directory decoded without fault.  The caller then goes on from the
// stream exactly as if nothing had been read ahead.  Memory: at most
// kAheadBudget of records waiting, plus one.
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
  void SetChangeVolumeProc(ChangeVolumeProc callback);

  // Caller's thread, worker stopped: starts it from the stream's position,
  // unless it may not run there.
  bool Start();
  // The next record read ahead (waiting for it) with Next's result; false
  // once the worker has stopped and every record has been taken.
  bool Take(ParsedEntry* entry, int32_t* result);

 private:
  struct Record {
    int32_t result;
    ParsedEntry entry;
  };

  void Work();
  void Run();
  bool MayReadRecord() const;
  bool DecodeData(ParsedEntry* entry);
  bool Hand(Record record);
  static size_t Cost(const Record& record);
  template <typename Ready>
  void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeUp, bool* waits,
            Ready ready);

  ArchiveSource source_;
  EntryDecoder decoder_;
  std::mutex mutex_;
  // Each side is woken only when it waits and there is cause, so that a
  // full queue does not cost a wake-up per record.
  std::condition_variable forCaller_;  // a record, or the run over
  std::condition_variable forWorker_;  // a run, room, or quit
  bool callerWaits_ = false;
  bool workerWaits_ = false;
  std::deque<Record> records_;
  size_t queued_ = 0;      // Cost of records_
  bool running_ = false;   // the stream is the worker's
  bool quit_ = false;
  bool outOfMemory_ = false;
  std::thread thread_;     // from the first Start on
};

}  // namespace vesk

#endif  // VESK_DECODE_AHEAD_H
