/*
 * Records the first SIGINT or SIGTERM in an atomic that ordinary code polls: the handler only
 * stores the number, and interrupt_check turns it into an exception outside signal context.
 */
#include "tools/kov_signals.h"

#include <signal.h>
#include <string.h>

#include <atomic>
#include <string>

#include "tools/kov_options.h"

namespace {

std::atomic<int> g_signal{0};

void on_signal(int sig) {
  int none = 0;
  // Succeeds only while the value is still 0, so the first signal's number is kept for the exit
  // status.
  if (!g_signal.compare_exchange_strong(none, sig)) {
    // Second time: the default action (termination) right away.
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

}  // namespace

void interrupt_install() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  // The flags stay zero, without SA_RESTART, so a blocking read or write can return with EINTR.
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int interrupt_signal() { return g_signal.load(); }

void interrupt_check() {
  if (int sig = g_signal.load())
    throw failure(std::string("interrupted by ") + (sig == SIGINT    ? "SIGINT"
                                                    : sig == SIGTERM ? "SIGTERM"
                                                                     : "a signal"));
}

// SIGINT, number 2, gives 130.
int interrupt_status() { return 128 + g_signal.load(); }
