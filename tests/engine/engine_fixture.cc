// engine_fixture.cc
#include "engine_fixture.h"

namespace vesk::test {

Recorder recorder;

namespace {

int32_t VESK_CALL OnChangeVolume(char* volumeName, int32_t mode) {
  recorder.volumeCalls.emplace_back(volumeName, mode);
  if (mode != VolumeAsk) return AnswerContinue;
  return recorder.answerAsk ? recorder.answerAsk(volumeName) : AnswerStop;
}

int32_t VESK_CALL OnProcessData(unsigned char* block, int32_t size) {
  recorder.data.append(reinterpret_cast<char*>(block), size_t(size));
  recorder.blocks.push_back(size_t(size));
  return recorder.dataAnswer;
}

}  // namespace

void Register(ArchiveHandle handle) {
  VESKSetChangeVolProc(handle, OnChangeVolume);
  VESKSetProcessDataProc(handle, OnProcessData);
}

Opened::Opened(const std::string& path, int32_t commentCapacity)
    : path_(path), buffer_(size_t(commentCapacity) + 1, '\0') {
  record_.ArchiveName = &path_[0];
  record_.OpenMode = OpenForExtract;
  record_.OpenResult = -1;
  record_.CommentBuffer = buffer_.data();
  record_.CommentBufferSize = commentCapacity;
  record_.CommentState = -1;
  handle_ = VESKOpenArchive(&record_);
}

Opened::~Opened() { VESKCloseArchive(handle_); }

int32_t Opened::Walk(int32_t operation, std::vector<std::string>* names,
                     const char* destinationPath) {
  return WalkEntries(
      [&](EntryHeaderRecord& header) { return VESKReadHeader(handle_, &header); },
      [&] { return VESKProcessFile(handle_, operation, const_cast<char*>(destinationPath), nullptr); },
      names);
}

SeamArchive::SeamArchive(FileSystem& fileSystem, const std::string& path, int32_t openMode)
    : name(path) {
  record.ArchiveName = &name[0];
  record.OpenMode = openMode;
  record.OpenResult = -1;
  archive = OpenArchive(record, fileSystem);
}

int32_t SeamArchive::Walk(int32_t operation, std::vector<std::string>* names,
                          const char* destinationPath) {
  return WalkEntries([&](EntryHeaderRecord& header) { return archive->ReadHeader(header); },
                     [&] { return archive->ProcessFile(operation, destinationPath, nullptr); },
                     names);
}

int32_t WalkStream(const ScratchDirectory& dir, const std::string& stream, int32_t operation) {
  const std::string path = dir / "walk.vsk";
  WriteVolumes(path, stream);
  Opened archive(path);
  if (archive.result() != ResultSuccess) return archive.result();
  return archive.Walk(operation, nullptr, dir.path().c_str());
}

}  // namespace vesk::test
