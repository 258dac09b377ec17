// abi_call.h - how an operation of the C ABI runs: no exception leaves it,
// and a handle refuses an operation while another of its own is running
// (a call from inside one of its callbacks would pull its state from under
// the running one).
#ifndef VESK_ABI_CALL_H
#define VESK_ABI_CALL_H

#include <cstdint>

#include "devesk.h"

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

}  // namespace vesk

#endif  // VESK_ABI_CALL_H
