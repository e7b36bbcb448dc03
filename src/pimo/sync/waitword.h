// WaitWord: flag bits that threads wait for and other threads raise, on one
// futex word: no mutex, one system call per raise that finds a waiter blocked,
// none otherwise.
//
//   WaitWord w;                        // every flag down
//   // waiter:                         // another thread:
//   uint32_t got = w.Wait(kDone | kPoke);   w.Raise(kDone);
//
// A flag stays raised until Clear. Wait returns as soon as any flag of its mask
// is up (also when it was raised before the wait began); WaitUntil gives up at
// a deadline. Every blocked waiter is woken by a raise and waits again when
// its own flags are still down.
//
// Lifetime: Raise reads and writes nothing of the object after the one atomic
// operation that raises the flags; the wake-up after it only passes the word's
// address to the kernel. So a waiter may destroy the word as soon as it sees
// its flag (e.g. a word on the waiter's stack); a late wake-up at that address
// is at worst a spurious wake-up of another wait there, which waits again.
//
// Thread safety: every operation from any thread at once; at most 65535
// threads blocked on one word.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vask::pimo {

class WaitWord {
 public:
  // The flag bits a caller may use.
  static constexpr uint32_t kFlags = 0xffff;

  WaitWord() = default;
  WaitWord(const WaitWord&) = delete;
  WaitWord& operator=(const WaitWord&) = delete;

  // Raises bits (within kFlags) and wakes every blocked waiter.
  void Raise(uint32_t bits) noexcept;
  // Lowers bits.
  void Clear(uint32_t bits) noexcept;
  // The flags now up.
  uint32_t Load() const noexcept { return w_.load(std::memory_order_acquire) & kFlags; }

  // Waits until a flag of mask (not 0) is up; returns the flags up then.
  uint32_t Wait(uint32_t mask) noexcept;
  // Waits until a flag of mask is up or deadline passed: the flags up (0 when
  // none of mask is up at the deadline).
  uint32_t WaitUntil(uint32_t mask, std::chrono::steady_clock::time_point deadline) noexcept;

 private:
  // Blocks while the word holds v (or until deadline when given).
  void Block(uint32_t v, const std::chrono::steady_clock::time_point* deadline) noexcept;
  uint32_t WaitImpl(uint32_t mask, const std::chrono::steady_clock::time_point* deadline) noexcept;

  // Bits 0-15: the flags; bits 16-31: the number of waiters about to block or
  // blocked (a raise that finds none makes no system call).
  static constexpr uint32_t kWaiter = 1u << 16;
  std::atomic<uint32_t> w_{0};
};

}  // namespace vask::pimo
