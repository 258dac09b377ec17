// files.h - whole files as strings.
#ifndef VESK_TESTS_SUPPORT_FILES_H
#define VESK_TESTS_SUPPORT_FILES_H

#include <string>

namespace vesk::test {

// Both throw std::runtime_error when the file cannot be written or read,
// so that a test does not go on comparing against nothing.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
// For files a run may or may not have made (logs): "" when there is none.
std::string ReadFileIfAny(const std::string& path);
// What the symbolic link at `path` holds; throws when it is none.
std::string LinkTarget(const std::string& path);
// A socket bound at `path` (shorter than a socket's address allows) and
// left listening for the rest of the process; throws where it cannot.
void MakeSocket(const std::string& path);

}  // namespace vesk::test

#endif  // VESK_TESTS_SUPPORT_FILES_H
