// Orderings between threads that a library not built with ThreadSanitizer
// makes through locks and queues the sanitizer cannot see, stated where our
// code relies on them. Nothing outside a ThreadSanitizer build.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TENVO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TENVO_THREAD_SANITIZER 1
#endif
#endif

#ifdef TENVO_THREAD_SANITIZER
extern "C" void AnnotateHappensBefore(const char* file, int line, const volatile void* addr);
extern "C" void AnnotateHappensAfter(const char* file, int line, const volatile void* addr);
#endif

namespace tenvo::util {

// What this thread did so far happens before whatever a thread does after a
// later HappensAfter(key) with the same key.
inline void HappensBefore([[maybe_unused]] const volatile void* key) {
#ifdef TENVO_THREAD_SANITIZER
  AnnotateHappensBefore(__FILE__, __LINE__, key);
#endif
}

inline void HappensAfter([[maybe_unused]] const volatile void* key) {
#ifdef TENVO_THREAD_SANITIZER
  AnnotateHappensAfter(__FILE__, __LINE__, key);
#endif
}

}  // namespace tenvo::util
