#include "loop/loop.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace loop {
namespace {

constexpr auto failedPollPause = std::chrono::milliseconds(10);

}  // namespace

Loop& main() {
  static Loop loop;
  return loop;
}

void Loop::add(Source* source) {
  if (sources_.size() == maxSources) std::abort();
  if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) {
    sources_.push_back(source);
  }
}

void Loop::remove(Source* source) {
  sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}

void Loop::runReady() {
  // A task may make another ready (or itself again): run until none is.
  while (!ready_.empty()) {
    running_.swap(ready_);
    for (auto task : running_) task.resume();
    running_.clear();
  }
}

// Each source once, also when one leaves the loop while another works (a
// connection that ends).
template <typename F>
void Loop::forEach(F&& f) {
  Source* sources[maxSources];
  size_t n = std::min(sources_.size(), maxSources);
  std::copy_n(sources_.begin(), n, sources);
  for (size_t i = 0; i < n; ++i) {
    if (std::find(sources_.begin(), sources_.end(), sources[i]) != sources_.end()) f(sources[i]);
  }
}

void Loop::flush() {
  forEach([](Source* source) { source->flush(); });
}

bool Loop::runUntil(const std::function<bool()>& done, Time deadline) {
  for (;;) {
    runReady();
    // Acknowledgements and other frames leave before the loop sleeps, all
    // that were made together in one write.
    flush();
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    wait(deadline);
  }
}

void Loop::wait(Time deadline) {
  pollfd fds[maxSources];
  Source* watched[maxSources];
  nfds_t n = 0;
  Time wake = deadline;
  bool readyNow = false;
  for (Source* source : sources_) {
    wake = std::min(wake, source->wakeAt());
    readyNow = readyNow || source->readyNow();
    int fd = source->fd();
    short events = source->events();
    if (fd < 0 || events == 0 || n == maxSources) continue;
    fds[n] = pollfd{fd, events, 0};
    watched[n++] = source;
  }
  int got = 0;
  if (readyNow && skipped_ < skipsInARow) {
    // Work is there already: the poll would only say what a read will.
    ++skipped_;
  } else {
    skipped_ = 0;
    // A source ready now has the others looked at without a wait.
    if (readyNow) wake = Time::min();
    got = waitFor(std::span(fds, n), wake);
    if (got < 0) {
      // Nothing can be watched now (no memory, say): sleep a little rather
      // than go round without waiting, and look again.
      Time now = Clock::now();
      std::this_thread::sleep_for(wake <= now ? Clock::duration::zero()
                                              : std::min<Clock::duration>(failedPollPause, wake - now));
    }
  }
  for (nfds_t i = 0; i < n; ++i) {
    short revents = got > 0 ? fds[i].revents : short{0};
    bool stays = std::find(sources_.begin(), sources_.end(), watched[i]) != sources_.end();
    if (stays && (revents || watched[i]->readyNow())) watched[i]->ready(revents);
  }
  Time now = Clock::now();
  forEach([now](Source* source) {
    if (source->wakeAt() <= now) source->wake();
  });
}

}  // namespace loop
