/*
 * Fills one table of function pointers with dlopen and dlsym and hands it out through an atomic
 * pointer, so later callers take no lock. The first call of api() or loadError() runs the load
 * inside a function-local static, which makes other threads wait for its result; a failure is kept
 * and not retried. The log callback has a mutex of its own because it may be set before, during or
 * after that load.
 */
#include "Platform/Libav/Libav.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

namespace veltrune::libav {

namespace {

// The second macro lets the major number expand before # turns it into text: a major of 59 gives
// "libavutil.so.59", not the macro's name.
#define VELTRUNE_TEXT(x) #x
#define VELTRUNE_SONAME(library, major) "lib" library ".so." VELTRUNE_TEXT(major)

struct Loaded {
  Api api;
  bool ok = false;
  std::string error;
};

std::mutex& logLock() {
  static std::mutex lock;
  return lock;
}
LogCallback pendingCallback = nullptr;                    // under logLock()
decltype(&::av_log_set_callback) setCallback = nullptr;  // under logLock(), once loaded
std::atomic<const Api*> ready{nullptr};

// Opens one library for good (it stays until the process ends) with its symbols private to us.
void* open(const char* soname, std::string& error) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && error.empty()) {
    const char* why = dlerror();
    error = why != nullptr ? why : soname;
  }
  return handle;
}

template <class Pointer>
void find(void* handle, const char* name, Pointer& out, std::string& error) {
  // A null handle leaves the pointer null; open() has already recorded the cause, and only the
  // first error is kept.
  if (handle == nullptr) return;
  out = reinterpret_cast<Pointer>(dlsym(handle, name));
  if (out == nullptr && error.empty()) error = std::string("missing ") + name;
}

Loaded load() {
  Loaded l;
  // libavutil first: the other two need it.
  void* util = open(VELTRUNE_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR), l.error);
  void* codec = util ? open(VELTRUNE_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR), l.error) : nullptr;
  void* scale = util ? open(VELTRUNE_SONAME("swscale", LIBSWSCALE_VERSION_MAJOR), l.error) : nullptr;
#define VELTRUNE_FIND_UTIL(name) find(util, #name, l.api.name, l.error);
#define VELTRUNE_FIND_CODEC(name) find(codec, #name, l.api.name, l.error);
#define VELTRUNE_FIND_SCALE(name) find(scale, #name, l.api.name, l.error);
  VELTRUNE_LIBAVUTIL_FUNCTIONS(VELTRUNE_FIND_UTIL)
  VELTRUNE_LIBAVCODEC_FUNCTIONS(VELTRUNE_FIND_CODEC)
  VELTRUNE_LIBSWSCALE_FUNCTIONS(VELTRUNE_FIND_SCALE)
#undef VELTRUNE_FIND_UTIL
#undef VELTRUNE_FIND_CODEC
#undef VELTRUNE_FIND_SCALE
  l.ok = util != nullptr && codec != nullptr && scale != nullptr && l.error.empty();
  return l;
}

const Loaded& loadedOnce() {
  static const Loaded instance = [] {
    Loaded l = load();
    if (l.ok) {
      // Under this lock a concurrent setLogCallback() has either stored its callback already or
      // will find setCallback set, so no callback is lost.
      std::lock_guard lock(logLock());
      setCallback = l.api.av_log_set_callback;
      if (pendingCallback != nullptr) setCallback(pendingCallback);
    }
    return l;
  }();
  return instance;
}

}  // namespace

const Api* api() {
  if (const Api* a = ready.load(std::memory_order_acquire)) return a;
  const Loaded& l = loadedOnce();
  if (!l.ok) return nullptr;
  // Stored only after a complete load; the release pairs with the acquire loads, so whoever sees
  // the pointer also sees the filled table.
  ready.store(&l.api, std::memory_order_release);
  return &l.api;
}

const char* loadError() {
  if (ready.load(std::memory_order_acquire) != nullptr) return "";
  return loadedOnce().error.c_str();
}

bool loaded() { return ready.load(std::memory_order_acquire) != nullptr; }

void setLogCallback(LogCallback callback) {
  std::lock_guard lock(logLock());
  pendingCallback = callback;
  if (setCallback != nullptr) setCallback(callback);
}

}  // namespace veltrune::libav
