// Sleeping on a 32-bit word until another thread changes it (Linux futexes, private to the
// process): the waker needs no lock the sleeper must take again, and a wake is one system call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

// Sleeps while word holds expected, until a wake on its address or until the steady clock
// reaches deadline (time_point::max(): no limit). False once the deadline has passed; true
// otherwise, which may be early: a wake may have been meant for an earlier word at the same
// address, so the caller checks its condition again.
bool sleepWhile(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::chrono::steady_clock::time_point deadline);

// Wakes one thread asleep on the word at this address. Only the address is used: the word may
// have ended meanwhile (its sleeper saw the change and left), and a wake that then reaches a
// later word at the same address is one that sleeper checks and sleeps again.
void wakeOne(const std::atomic<std::uint32_t>* word);

}  // namespace platform
