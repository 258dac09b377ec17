// entry_encoder.cc - reading entry data, compressing it, and framing it
// with its header.
#include "entry_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <zstd.h>

#include "escaped.h"
#include "input_file.h"

namespace vesk {
namespace {

constexpr size_t kBlockSize = size_t(1) << 20;
// Fixed, so that a streamed frame is the same for any number of workers.
constexpr int kStreamJobSize = 4 << 20;

void SetFailure(WriteStatus status, const std::string& message, WriteResult* failure) {
  failure->status = status;
  failure->message = message;
}

bool ReadFailure(const ArchiveEntry& entry, int error, WriteResult* failure) {
  SetFailure(WriteBadInput, "cannot read " + Quoted(entry.path) + ": " + std::strerror(error), failure);
  return false;
}

bool ChangedFailure(const ArchiveEntry& entry, WriteResult* failure) {
  SetFailure(WriteBadInput, Quoted(entry.path) + " changed while it was read", failure);
  return false;
}

bool OutputFailure(const VolumeOutput& output, WriteResult* failure) {
  SetFailure(WriteBadOutput, output.error(), failure);
  return false;
}

bool CancelledFailure(WriteResult* failure) {
  SetFailure(WriteCancelled, "interrupted", failure);
  return false;
}

ZSTD_CCtx* NewContext(int level, unsigned workers) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
  if (workers > 0) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, int(workers));  // zstd clamps it
    ZSTD_CCtx_setParameter(context, ZSTD_c_jobSize, kStreamJobSize);
  }
  return context;
}

EntryFixed HeaderFieldsOf(const ArchiveEntry& entry) {
  EntryFixed fixed{};
  fixed.kind = entry.kind;
  fixed.method = MethodStored;
  // A link has no permissions of its own to keep.
  fixed.permissions = entry.kind == KindLink ? kPermissionMask : uint16_t(entry.permissions & kPermissionMask);
  fixed.size = EntryDataSize(entry);
  fixed.storedSize = fixed.size;
  fixed.dataChecksum = EmptyDataChecksum();
  fixed.mtimeSeconds = entry.mtimeSeconds;
  fixed.mtimeNanoseconds = entry.mtimeNanoseconds;
  return fixed;
}

}  // namespace

uint64_t EntryDataSize(const ArchiveEntry& entry) {
  if (entry.kind == KindDirectory) return 0;
  return entry.path.empty() ? entry.data.size() : entry.size;
}

bool IsStreamedEntry(const ArchiveEntry& entry) { return EntryDataSize(entry) > kStreamedEntryMinimum; }

EntryEncoder::EntryEncoder(InputFiles& files, int level, unsigned streamWorkers)
    : files_(files),
      opener_(files),
      level_(level),
      streamWorkers_(std::max(1u, streamWorkers)),
      wholeContext_(NewContext(level, 0)) {}

EntryEncoder::~EntryEncoder() {
  ZSTD_freeCCtx(wholeContext_);
  ZSTD_freeCCtx(streamContext_);
}

ZSTD_CCtx* EntryEncoder::StreamContext() {
  if (streamContext_ == nullptr) streamContext_ = NewContext(level_, streamWorkers_);
  return streamContext_;
}

bool EntryEncoder::ReadBlocks(const ArchiveEntry& entry, const BlockSink& sink, WriteResult* failure) {
  if (entry.path.empty()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry.data.data());
    for (size_t done = 0; done < entry.data.size(); done += kBlockSize) {
      if (!sink(bytes + done, std::min(kBlockSize, entry.data.size() - done))) return false;
    }
    return true;
  }
  FileHandle file = kNoFile;
  if (!opener_.Open(entry, &file, failure)) return false;
  readBlock_.resize(kBlockSize);
  uint64_t total = 0;
  bool ok = true;
  while (ok) {
    size_t got = 0;
    if (const int error = files_.Read(file, readBlock_.data(), readBlock_.size(), &got); error != 0) {
      ok = ReadFailure(entry, error, failure);
    } else if (got == 0) {
      break;
    } else {
      total += got;
      ok = total <= entry.size ? sink(readBlock_.data(), got) : ChangedFailure(entry, failure);
    }
  }
  files_.Close(file);
  if (ok && total != entry.size) return ChangedFailure(entry, failure);
  return ok;
}

bool EntryEncoder::CompressWhole(const uint8_t* data, size_t size) {
  compressed_.resize(ZSTD_compressBound(size));
  const size_t result = ZSTD_compress2(wholeContext_, &compressed_[0], compressed_.size(), data, size);
  if (ZSTD_isError(result)) throw std::bad_alloc();  // only memory can fail here
  compressed_.resize(result);
  return result < size;
}

// Appends a file's bytes to `data`.
bool EntryEncoder::ReadWhole(const ArchiveEntry& entry, std::string* data, WriteResult* failure) {
  if (entry.path.empty()) {
    data->append(entry.data);
    return true;
  }
  data->reserve(data->size() + entry.size);
  const auto keep = [data](const uint8_t* block, size_t size) {
    data->append(reinterpret_cast<const char*>(block), size);
    return true;
  };
  return ReadBlocks(entry, keep, failure);
}

bool EntryEncoder::EncodeWhole(const ArchiveEntry& entry, std::string* out, WriteResult* failure) {
  EntryFixed fixed = HeaderFieldsOf(entry);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(entry.data.data());
  if (!entry.path.empty() && entry.kind == KindFile) {
    wholeData_.clear();
    if (!ReadWhole(entry, &wholeData_, failure)) return false;
    data = reinterpret_cast<const uint8_t*>(wholeData_.data());
  }
  fixed.dataChecksum = Checksum(data, fixed.size);
  const bool compressed = level_ > 0 && fixed.size > 0 && CompressWhole(data, fixed.size);
  if (compressed) {
    fixed.method = MethodZstd;
    fixed.storedSize = compressed_.size();
    data = reinterpret_cast<const uint8_t*>(compressed_.data());
  }
  AppendEntryHeader(fixed, entry.name, entry.comment, out);
  out->append(reinterpret_cast<const char*>(data), fixed.storedSize);
  return true;
}

bool EntryEncoder::EncodeBlock(const ArchiveEntry* members, size_t count, std::string* out,
                               WriteResult* failure) {
  wholeData_.clear();
  memberHeaders_.clear();
  for (size_t i = 0; i < count; ++i) {
    const ArchiveEntry& member = members[i];
    EntryFixed fixed = HeaderFieldsOf(member);
    fixed.method = MethodInBlock;
    fixed.storedSize = 0;
    if (member.kind != KindDirectory) {
      const size_t start = wholeData_.size();
      if (!ReadWhole(member, &wholeData_, failure)) return false;
      fixed.dataChecksum = Checksum(wholeData_.data() + start, fixed.size);
    }
    AppendEntryHeader(fixed, member.name, member.comment, &memberHeaders_);
  }
  BlockHeader header{uint32_t(count), uint32_t(memberHeaders_.size()), 0, uint32_t(wholeData_.size()), 0};
  const size_t headerAt = out->size();
  AppendBlockHeader(header, out);
  header.headersStoredSize = uint32_t(AppendFrame(memberHeaders_, out));
  if (!wholeData_.empty()) header.dataStoredSize = uint32_t(AppendFrame(wholeData_, out));
  // The stored sizes are known only now.
  std::string fixedPart;
  AppendBlockHeader(header, &fixedPart);
  out->replace(headerAt, fixedPart.size(), fixedPart);
  // It waits in the pool's slot: without room for a worst-case frame.
  out->shrink_to_fit();
  return true;
}

// One frame of `data` compressed straight onto the end of `out`; its size.
size_t EntryEncoder::AppendFrame(const std::string& data, std::string* out) {
  const size_t start = out->size();
  out->resize(start + ZSTD_compressBound(data.size()));
  const size_t result = ZSTD_compress2(wholeContext_, &(*out)[start], out->size() - start, data.data(), data.size());
  if (ZSTD_isError(result)) throw std::bad_alloc();  // only memory can fail here
  out->resize(start + result);
  return result;
}

void EntryEncoder::EncodeChunk(const std::string& data, std::string* out) {
  out->clear();
  AppendChunkLength(0, out);
  const size_t size = AppendFrame(data, out);
  std::string length;
  AppendChunkLength(uint32_t(size), &length);
  out->replace(0, length.size(), length);
  out->shrink_to_fit();
}

bool EntryEncoder::StreamStored(const ArchiveEntry& entry, VolumeOutput* output,
                                const std::function<bool(uint64_t)>& onBytes, EntryFixed* fixed,
                                WriteResult* failure) {
  ChecksumStream checksum;
  const auto store = [&](const uint8_t* block, size_t size) {
    checksum.Update(block, size);
    if (!output->Append(block, size)) return OutputFailure(*output, failure);
    return onBytes(size) || CancelledFailure(failure);
  };
  if (!ReadBlocks(entry, store, failure)) return false;
  fixed->method = MethodStored;
  fixed->storedSize = fixed->size;
  fixed->dataChecksum = checksum.Digest();
  return true;
}

bool EntryEncoder::StreamCompressed(const ArchiveEntry& entry, VolumeOutput* output,
                                    const std::function<bool(uint64_t)>& onBytes, EntryFixed* fixed,
                                    WriteResult* failure) {
  ZSTD_CCtx* context = StreamContext();
  ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
  ZSTD_CCtx_setPledgedSrcSize(context, fixed->size);
  frameBlock_.resize(ZSTD_CStreamOutSize());
  ChecksumStream checksum;
  const uint64_t start = output->size();
  // Feeds one block (with ZSTD_e_end, the last one, and finishes the frame)
  // and writes what comes out.
  const auto compress = [&](const uint8_t* block, size_t size, ZSTD_EndDirective directive) {
    ZSTD_inBuffer in{block, size, 0};
    size_t remaining = 0;
    do {
      ZSTD_outBuffer out{frameBlock_.data(), frameBlock_.size(), 0};
      remaining = ZSTD_compressStream2(context, &out, &in, directive);
      if (ZSTD_isError(remaining)) throw std::bad_alloc();  // input is counted, so only memory fails
      if (!output->Append(frameBlock_.data(), out.pos)) return OutputFailure(*output, failure);
    } while (directive == ZSTD_e_end ? remaining != 0 : in.pos < in.size);
    return true;
  };
  // The last bytes go in with ZSTD_e_end: a frame ended apart from them
  // gets an empty last block or not depending on whether zstd's workers had
  // already started the last job, and so differs between runs.
  uint64_t fed = 0;
  const auto feed = [&](const uint8_t* block, size_t size) {
    checksum.Update(block, size);
    fed += size;
    const ZSTD_EndDirective directive = fed == fixed->size ? ZSTD_e_end : ZSTD_e_continue;
    return compress(block, size, directive) && (onBytes(size) || CancelledFailure(failure));
  };
  if (!ReadBlocks(entry, feed, failure)) return false;
  fixed->method = MethodZstd;
  fixed->storedSize = output->size() - start;
  fixed->dataChecksum = checksum.Digest();
  return true;
}

bool EntryEncoder::StreamChunks(const ArchiveEntry& entry, VolumeOutput* output, ChunkCompressor* chunks,
                                const std::function<bool(uint64_t)>& onBytes, EntryFixed* fixed,
                                WriteResult* failure) {
  ChecksumStream checksum;
  const uint64_t start = output->size();
  std::string framed;
  const auto writeOldest = [&] {
    chunks->TakeOldest(&framed);
    return output->Append(framed.data(), framed.size()) || OutputFailure(*output, failure);
  };
  std::string chunk;
  const auto give = [&] {
    while (!chunks->HasRoom())
      if (!writeOldest()) return false;
    chunks->Give(std::move(chunk));
    chunk = std::string();
    return true;
  };
  const auto feed = [&](const uint8_t* block, size_t size) {
    checksum.Update(block, size);
    while (size > 0) {
      const size_t taken = std::min<size_t>(size, kChunkSize - chunk.size());
      chunk.append(reinterpret_cast<const char*>(block), taken);
      block += taken;
      size -= taken;
      if (chunk.size() == kChunkSize && !give()) return false;
      if (!onBytes(taken)) return CancelledFailure(failure);
    }
    return true;
  };
  // Chunks given are always taken back, so that none is left to a later entry.
  bool ok = ReadBlocks(entry, feed, failure) && (chunk.empty() || give());
  while (chunks->HasPending()) {
    if (ok) {
      ok = writeOldest();
    } else {
      chunks->TakeOldest(&framed);
    }
  }
  if (!ok) return false;
  fixed->method = MethodChunks;
  fixed->chunkSize = kChunkSize;
  fixed->storedSize = output->size() - start;
  fixed->dataChecksum = checksum.Digest();
  return true;
}

bool EntryEncoder::WriteStreamed(const ArchiveEntry& entry, VolumeOutput* output,
                                 const std::function<bool(uint64_t)>& onBytes, WriteResult* failure) {
  const CompressedWriter compressed = [&](EntryFixed* fixed) {
    return StreamCompressed(entry, output, onBytes, fixed, failure);
  };
  return WritePatched(entry, output, compressed, onBytes, failure);
}

bool EntryEncoder::WriteChunked(const ArchiveEntry& entry, VolumeOutput* output, ChunkCompressor* chunks,
                                const std::function<bool(uint64_t)>& onBytes, WriteResult* failure) {
  const CompressedWriter compressed = [&](EntryFixed* fixed) {
    return StreamChunks(entry, output, chunks, onBytes, fixed, failure);
  };
  return WritePatched(entry, output, compressed, onBytes, failure);
}

// Compressed unless that does not pay, then stored: either way the header
// goes first as a placeholder of its final length, and is patched once the
// sizes and checksum are known.
bool EntryEncoder::WritePatched(const ArchiveEntry& entry, VolumeOutput* output,
                                const CompressedWriter& compressed,
                                const std::function<bool(uint64_t)>& onBytes, WriteResult* failure) {
  EntryFixed fixed = HeaderFieldsOf(entry);
  std::string header;
  AppendEntryHeader(fixed, entry.name, entry.comment, &header);
  const uint64_t headerOffset = output->size();
  // A placeholder of the header's final length; sizes and checksum follow the data.
  if (!output->Append(header.data(), header.size())) return OutputFailure(*output, failure);
  const uint64_t dataOffset = output->size();
  bool written = false;
  if (level_ > 0) {
    if (!compressed(&fixed)) return false;
    written = fixed.storedSize < fixed.size;
    if (!written) fixed.chunkSize = 0;
    if (!written && !output->TruncateTo(dataOffset)) return OutputFailure(*output, failure);
  }
  // A second pass over the same bytes: only the stop request counts.
  const std::function<bool(uint64_t)> again = [&onBytes](uint64_t) { return onBytes(0); };
  if (!written && !StreamStored(entry, output, level_ > 0 ? again : onBytes, &fixed, failure))
    return false;
  header.clear();
  AppendEntryHeader(fixed, entry.name, entry.comment, &header);
  return output->Patch(headerOffset, header.data(), header.size()) || OutputFailure(*output, failure);
}

}  // namespace vesk
