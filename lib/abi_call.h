// abi_call.h - how an operation of the C ABI runs: no exception leaves it,
// and a handle refuses an operation while another of its own is running
// (a call from inside one of its callbacks would pull its state from under
// the running one).
#ifndef VESK_ABI_CALL_H
#define VESK_ABI_CALL_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

#include "devesk.h"
#include "recording_file_system.h"

namespace vesk {

// The engine's own code throws only when allocation fails, or when a
// thread cannot be started for want of resources.
template <typename Call>
int32_t Guarded(Call call) {
  try {
    return call();
  } catch (...) {
    return ResultNoMemory;
  }
}

// `call` as the handle's one running operation; `Handle` has a `busy` flag.
template <typename Handle, typename Call>
int32_t Exclusive(Handle* handle, Call call) {
  if (handle->busy) return ResultBadCall;
  handle->busy = true;
  const int32_t result = Guarded(call);
  handle->busy = false;
  return result;
}

// A callback registered with the caller's user-data pointer, as the engine
// calls one registered without; empty (none) when `callback` is null.
template <typename Result, typename... Args>
std::function<Result(Args...)> WithUserData(Result(VESK_CALL* callback)(void*, Args...), void* userData) {
  if (callback == nullptr) return {};
  return [callback, userData](Args... args) { return callback(userData, args...); };
}

// A handle's last failed call to the system for the caller: the errno
// value returned, the path copied NUL-terminated into pathBuffer, cut to
// fit (nothing when the buffer is null or its size below 1).
inline int32_t GiveFailure(const SystemFailure& failure, char* pathBuffer, int32_t pathBufferSize) {
  if (pathBuffer != nullptr && pathBufferSize >= 1) {
    const size_t copied = std::min(failure.path.size(), size_t(pathBufferSize) - 1);
    std::memcpy(pathBuffer, failure.path.data(), copied);
    pathBuffer[copied] = '\0';
  }
  return int32_t(failure.error);
}

}  // namespace vesk

#endif  // VESK_ABI_CALL_H
