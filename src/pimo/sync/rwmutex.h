// A writer-preferring read-write lock.
//
// glibc's default read-write lock (and so the standard shared mutex) prefers readers: a
// steady stream of readers that overlap one another keeps a writer out for ever.
// RwMutex asks pthreads for the writer-preferring kind: once a writer waits, new
// readers queue behind it. It is not recursive: a thread that holds it shared and
// asks for it shared again can deadlock against a waiting writer.
//
// It meets the standard SharedMutex requirements, so std::unique_lock,
// std::shared_lock and std::lock_guard work with it.
//
// Thread safety: every operation may be called from any thread; an unlock happens
// on the thread that locked.
#pragma once

#include <pthread.h>

#include <system_error>

namespace vask::pimo {

class RwMutex {
 public:
  RwMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_init");
  }
  ~RwMutex() { pthread_rwlock_destroy(&rw_); }
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;

  void lock() { Check(pthread_rwlock_wrlock(&rw_)); }
  bool try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
  void unlock() { pthread_rwlock_unlock(&rw_); }

  void lock_shared() { Check(pthread_rwlock_rdlock(&rw_)); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  static void Check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock");
  }
  pthread_rwlock_t rw_;
};

}  // namespace vask::pimo
