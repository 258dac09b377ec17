// sanitizers.h - what the test program's build does not survive.
#ifndef VESK_TESTS_SUPPORT_SANITIZERS_H
#define VESK_TESTS_SUPPORT_SANITIZERS_H

namespace vesk::test {

// The address and thread sanitizers reserve large ranges of address space
// for their own books: under an address-space limit their runtime fails
// before the code under test does.  g++ says so with __SANITIZE_*__,
// clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_TEST_SANITIZER_RESERVES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESK_TEST_SANITIZER_RESERVES 1
#endif
#endif
#ifdef VESK_TEST_SANITIZER_RESERVES
constexpr bool kSanitizerReservesAddressSpace = true;
#else
constexpr bool kSanitizerReservesAddressSpace = false;
#endif

// Their runtime tells readable memory by writing it to a pipe it opens for
// the one check (UBSan's check of an object's type, which each thread makes
// the first time it meets the type, at its start and end among others) and
// closes after: under a limit on descriptors it needs two more for each
// thread that checks at once, or it reports a valid object as a bad one.
constexpr int kSanitizerDescriptorsPerThread = kSanitizerReservesAddressSpace ? 2 : 0;

}  // namespace vesk::test

#endif  // VESK_TESTS_SUPPORT_SANITIZERS_H
