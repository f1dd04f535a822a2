// Code run where memory is short: in a forked child whose address space may grow by a given
// budget past what it holds at the fork (RLIMIT_AS), so that an allocation past the budget fails
// as it does on a computer out of memory. The child's answer, how it ended and how far its
// resident memory grew come back to the test.
//
// Under AddressSanitizer, which reserves terabytes of address space for its shadow memory, an
// address-space limit cannot be set: the child then runs without one, and only the growth of its
// resident memory is measured, for the caller to hold against its budget.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace telva::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The growth a budget allows: the budget itself; under AddressSanitizer twice the budget (the
// red zones around every allocation) plus the 256 MiB of freed memory its allocator holds back
// from reuse by default.
constexpr std::size_t allowed_growth(std::size_t budget) {
  return kAddressSanitizer ? 2 * budget + (std::size_t{256} << 20) : budget;
}

struct LimitedRun {
  bool returned = false;        // the work returned and the child ended normally
  int signal = 0;               // the signal that ended the child (SIGABRT for std::terminate)
  std::string answer;           // what the work answered
  std::size_t peak_growth = 0;  // peak resident memory above the resident memory at the start
  bool limited = false;         // the address-space limit was set (not under AddressSanitizer)
};

// Runs `work` in a forked child under the budget and waits for it. The child ends with _exit:
// nothing of the parent's (atexit handlers, the fake platform) is run or stopped by it. An
// exception that leaves `work` is answered as "exception : {what}".
LimitedRun run_with_memory_limit(std::size_t budget, const std::function<std::string()>& work);

// "fin normale", "signal 6", ... with the peak growth in MiB, for failure messages.
std::string describe(const LimitedRun& run);

}  // namespace telva::testing
