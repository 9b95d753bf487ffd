// The process's main thread: the one that runs main() and with it the application's run loop.
// User-interface objects and drawing are used only there.
#pragma once

namespace platform {

bool isMainThread();

// Ends the process with a line naming `operation` on standard error when the caller is not on
// the main thread.
void requireMainThread(const char* operation);

}  // namespace platform

// Checks, in debug and sanitizer builds, that an operation documented as main thread only is
// called there. Release builds leave the check out.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVEL_SANITIZER_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVEL_SANITIZER_BUILD 1
#endif

#if !defined(NDEBUG) || defined(CORVEL_SANITIZER_BUILD)
#define CORVEL_MAIN_THREAD_CHECKS 1
#define CORVEL_ASSERT_MAIN_THREAD() ::platform::requireMainThread(__PRETTY_FUNCTION__)
#else
#define CORVEL_MAIN_THREAD_CHECKS 0
#define CORVEL_ASSERT_MAIN_THREAD() ((void)0)
#endif
