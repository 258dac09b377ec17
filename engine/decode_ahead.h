// decode_ahead.h - a worker that reads and decodes small entries ahead of
// the caller, so that decoding overlaps the writing out of earlier ones.
#ifndef VESK_DECODE_AHEAD_H
#define VESK_DECODE_AHEAD_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "entry_decoder.h"
#include "record_reader.h"
#include "volume_stream.h"

namespace vesk {

// The worker takes the stream only while it runs, and runs only where no
// callback can be due: it never opens another volume, stops before a
// record or data that might reach past the current one, and stops after
// anything but a small file or directory decoded without fault.  The
// caller then goes on from the stream exactly as if nothing had been read
// ahead.  Memory: at most kAheadBudget of records waiting, plus one.
class DecodeAhead {
 public:
  DecodeAhead(VolumeStream& stream, RecordReader& reader);
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // Caller's thread, worker stopped: starts it from the stream's position,
  // unless it may not run there.
  bool Start();
  // The next record read ahead (waiting for it) with Next's result; false
  // once the worker has stopped and every record has been taken: the
  // stream is then the caller's, just past them.
  bool Take(ParsedEntry* entry, int32_t* result);
  // Waits until the worker has stopped: the stream is then the caller's.
  void WaitStopped();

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

  VolumeStream& stream_;
  RecordReader& reader_;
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
