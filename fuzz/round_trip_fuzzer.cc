// round_trip_fuzzer.cc - entries made from the input, written by the
// writer library, read back through the engine: equal names, bytes and
// comments, and the same archive bytes whatever the number of threads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devesk.h"
#include "format.h"
#include "fuzz_support.h"
#include "metadata.h"
#include "writer.h"

namespace {

using vesk::fuzz::Require;
using vesk::fuzz::ScratchDirectory;

// Hands out the input a piece at a time; zeros once it is used up.
class InputReader {
 public:
  // The input is borrowed, not copied, so it must outlive the reader.
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return position_ == size_; }
  uint8_t Byte() { return Empty() ? 0 : data_[position_++]; }
  std::string Bytes(size_t count) {
    // Clamping to what is left keeps position_ at or below size_; a request past the end yields a
    // shorter or empty string, never a failure.
    count = std::min(count, size_ - position_);
    std::string bytes(reinterpret_cast<const char*>(data_ + position_), count);
    position_ += count;
    return bytes;
  }
  // Text drawn from `alphabet`, of a length below `limit`.
  std::string Text(const std::string& alphabet, size_t limit) {
    // The first byte drawn sets the length, so `limit` must not be zero, and the text comes out
    // shorter when the input runs dry.
    std::string text = Bytes(Byte() % limit);
    // The cast keeps the index from going negative where char is signed. With the 41 characters of
    // kNameAlphabet, byte 65 gives 65 % 41 = 24, a 'y'.
    for (char& c : text) c = alphabet[uint8_t(c) % alphabet.size()];
    return text;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

const std::string kNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789/._- ";
// Every byte a comment may hold, so that the writer refuses none.
std::string CommentAlphabet() {
  std::string alphabet;
  // An int counter, since a uint8_t would wrap to 0 before reaching 256.
  for (int c = 0; c < 256; ++c) {
    const char byte = char(c);
    if (vesk::IsValidCommentText(&byte, 1)) alphabet += byte;
  }
  return alphabet;
}

// Owner, an attribute, set-id bits, or a FIFO or device in a file's place,
// as one byte of the input says.
void AddMetadata(InputReader& input, vesk::ArchiveEntry* entry) {
  const uint8_t shape = input.Byte();
  vesk::EntryMetadata metadata;
  if ((shape & 1) != 0) {
    metadata.hasOwner = true;
    metadata.userId = input.Byte() << 8 | input.Byte();
    metadata.groupId = input.Byte();
    metadata.userName = input.Text(kNameAlphabet, 12);
    metadata.groupName = input.Text(kNameAlphabet, 12);
  }
  if ((shape & 2) != 0) {
    const std::string name = "user." + input.Text(kNameAlphabet, 16);
    metadata.attributes.push_back({name, input.Bytes(input.Byte())});
  }
  if ((shape & 4) != 0) entry->permissions |= uint16_t(shape & vesk::kSpecialPermissionMask);
  if ((shape & 8) != 0 && entry->kind == vesk::KindFile) {
    entry->kind = (shape & 16) != 0 ? vesk::KindCharacterDevice : vesk::KindFifo;
    entry->data.clear();
    metadata.hasDevice = entry->kind == vesk::KindCharacterDevice;
    metadata.deviceMajor = input.Byte();
    metadata.deviceMinor = input.Byte();
  }
  vesk::EncodeMetadata(metadata, &entry->metadata);
}

// Shape bit 4: the entry names the one before it as having its data.
vesk::ArchiveEntry EntryFrom(InputReader& input, bool withMetadata, bool* sameAsBefore) {
  vesk::ArchiveEntry entry;
  const uint8_t shape = input.Byte();
  *sameAsBefore = (shape & 0x10) != 0;
  entry.kind = (shape & 1) != 0 ? vesk::KindDirectory : vesk::KindFile;
  entry.permissions = uint16_t(0400 | (shape << 1 & 0377));
  entry.name = input.Text(kNameAlphabet, 24);
  entry.comment = input.Text(CommentAlphabet(), (shape & 2) != 0 ? 200 : 2);
  if (entry.kind == vesk::KindFile) entry.data = input.Bytes(size_t(input.Byte()) << (shape >> 5));
  if (withMetadata) AddMetadata(input, &entry);
  entry.size = entry.data.size();
  return entry;
}

vesk::WriteOptions OptionsFrom(InputReader& input, bool* withMetadata) {
  vesk::WriteOptions options;
  const uint8_t shape = input.Byte();
  *withMetadata = (shape & 16) != 0;
  options.level = shape % 4;
  if ((shape & 4) != 0) options.volumeSize = vesk::kMinVolumeSize + input.Byte();
  if ((shape & 8) != 0) options.solidSize = vesk::kMinSolidSize << (input.Byte() % 4);
  options.comment = input.Text(CommentAlphabet(), 100);
  return options;
}

// The bytes of every volume of the archive at `first`, in order.
std::vector<std::string> VolumeContents(const std::string& first) {
  std::vector<std::string> volumes;
  // The first volume that does not open ends the loop, so a gap in the numbering would hide what
  // follows it.
  for (uint32_t number = 0;; ++number) {
    std::ifstream in(vesk::VolumeFileName(first, number), std::ios::binary);
    if (!in) return volumes;
    volumes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
}

std::vector<std::string> VolumeNames(const std::string& first, size_t count) {
  std::vector<std::string> names;
  for (uint32_t number = 0; number < count; ++number) {
    const std::string path = vesk::VolumeFileName(first, number);
    // CheckArchive takes names relative to the scratch directory, hence the cut after the last
    // slash.
    names.push_back(path.substr(path.rfind('/') + 1));
  }
  return names;
}

void CheckReadBack(const std::string& first, const std::vector<vesk::ArchiveEntry>& entries,
                   const vesk::WriteOptions& options) {
  const vesk::fuzz::Walk walk = vesk::fuzz::WalkArchive(first, OperationTest);
  Require(walk.openResult == ResultSuccess, "a written archive opens");
  Require(walk.comment == options.comment, "the archive comment reads back");
  Require(walk.endResult == ResultEndOfArchive, "a written archive reads to its end");
  // Must precede the loop, which indexes walk.entries by the positions of `entries`.
  Require(walk.entries.size() == entries.size(), "every written entry reads back");
  for (size_t i = 0; i < entries.size(); ++i) {
    const vesk::fuzz::EntrySeen& seen = walk.entries[i];
    Require(seen.result == ResultSuccess, "every written entry tests sound");
    Require(seen.name == entries[i].name, "names read back");
    Require(seen.comment == entries[i].comment, "entry comments read back");
    Require(seen.data == entries[i].data, "data reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader input(data, size);
  bool withMetadata = false;
  vesk::WriteOptions options = OptionsFrom(input, &withMetadata);
  std::vector<vesk::ArchiveEntry> entries;
  while (!input.Empty() && entries.size() < 32) {
    bool sameAsBefore = false;
    entries.push_back(EntryFrom(input, withMetadata, &sameAsBefore));
    // A later name of the file before it, with its data: the writer may share it.
    vesk::ArchiveEntry& entry = entries.back();
    if (sameAsBefore && entries.size() >= 2 && entry.kind == vesk::KindFile &&
        entries[entries.size() - 2].kind == vesk::KindFile) {
      entry.data = entries[entries.size() - 2].data;
      entry.size = entry.data.size();
      entry.sameDataAs = entries.size() - 2;
    }
  }

  const ScratchDirectory scratch;
  const std::string first = scratch / "a.vsk";
  options.threads = 1;
  if (vesk::WriteArchive(first, entries, options).status != vesk::WriteOk) return 0;
  CheckReadBack(first, entries, options);

  const ScratchDirectory again;
  options.threads = 3;
  Require(vesk::WriteArchive(again / "a.vsk", entries, options).status == vesk::WriteOk,
          "what was written once is written again");
  const std::vector<std::string> volumes = VolumeContents(first);
  Require(VolumeContents(again / "a.vsk") == volumes, "writing is deterministic");

  vesk::fuzz::CheckArchive(scratch, VolumeNames(first, volumes.size()));
  return 0;
}
