// GLib's locks, told to ThreadSanitizer, in the sanitized tree's player
// and tests. GMutex, GRecMutex and GCond are futexes built without the
// sanitizer, so what one thread hands another under them (a pad's stream
// lock, an object's lock, the bus's queue) looked unordered. Each call that
// GStreamer and our code make into GLib's locks comes here first, through
// the executable's own definition of the symbol, and the lock's address is
// the sanitizer's sync object: an unlock releases it, a lock acquires it.
// GLib's calls to its own locks do not come here (they are bound inside
// the library), so what only GLib's internals order (its thread pool's
// queue) is still unseen; GStreamer's calls all do.
#include <dlfcn.h>
#include <glib-object.h>
#include <sanitizer/tsan_interface.h>

namespace {

template <typename Function>
Function Next(const char* name) {
  static_assert(sizeof(Function) == sizeof(void*));
  void* next = dlsym(RTLD_NEXT, name);
  if (!next) g_error("the sanitized tree found no %s in the libraries", name);
  return reinterpret_cast<Function>(next);
}

}  // namespace

extern "C" {

void g_mutex_lock(GMutex* mutex) {
  static const auto next = Next<void (*)(GMutex*)>("g_mutex_lock");
  next(mutex);
  __tsan_acquire(mutex);
}

gboolean g_mutex_trylock(GMutex* mutex) {
  static const auto next = Next<gboolean (*)(GMutex*)>("g_mutex_trylock");
  gboolean taken = next(mutex);
  if (taken) __tsan_acquire(mutex);
  return taken;
}

void g_mutex_unlock(GMutex* mutex) {
  static const auto next = Next<void (*)(GMutex*)>("g_mutex_unlock");
  __tsan_release(mutex);
  next(mutex);
}

void g_rec_mutex_lock(GRecMutex* mutex) {
  static const auto next = Next<void (*)(GRecMutex*)>("g_rec_mutex_lock");
  next(mutex);
  __tsan_acquire(mutex);
}

gboolean g_rec_mutex_trylock(GRecMutex* mutex) {
  static const auto next = Next<gboolean (*)(GRecMutex*)>("g_rec_mutex_trylock");
  gboolean taken = next(mutex);
  if (taken) __tsan_acquire(mutex);
  return taken;
}

void g_rec_mutex_unlock(GRecMutex* mutex) {
  static const auto next = Next<void (*)(GRecMutex*)>("g_rec_mutex_unlock");
  __tsan_release(mutex);
  next(mutex);
}

// A wait gives the mutex up and takes it again before it returns.
void g_cond_wait(GCond* cond, GMutex* mutex) {
  static const auto next = Next<void (*)(GCond*, GMutex*)>("g_cond_wait");
  __tsan_release(mutex);
  next(cond, mutex);
  __tsan_acquire(mutex);
}

gboolean g_cond_wait_until(GCond* cond, GMutex* mutex, gint64 end_time) {
  static const auto next = Next<gboolean (*)(GCond*, GMutex*, gint64)>("g_cond_wait_until");
  __tsan_release(mutex);
  gboolean signalled = next(cond, mutex, end_time);
  __tsan_acquire(mutex);
  return signalled;
}

}  // extern "C"
