#include "reranker/moment_generation_task/stream_pacer.h"

#include <algorithm>
#include <stdexcept>

MomentStreamPacer::MomentStreamPacer(int segments_per_second, int burst_segments)
    : segments_per_second_(segments_per_second),
      burst_segments_(burst_segments),
      tokens_(burst_segments),
      last_refill_(std::chrono::steady_clock::now()) {
  if (segments_per_second < 1 || segments_per_second > 100000 || burst_segments < 1 || burst_segments > 10000)
    throw std::invalid_argument("invalid Moment stream pacing limits");
}

bool MomentStreamPacer::acquire(const std::function<bool()>& is_cancelled, double& wait_ms) {
  const auto entry = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t ticket = next_ticket_++;
  waiting_tickets_.push_back(ticket);
  // Every way out, an exception of is_cancelled included, gives the ticket back and wakes the rest.
  struct Leave {
    MomentStreamPacer& p;
    uint64_t ticket;
    std::chrono::steady_clock::time_point entry;
    double& wait_ms;
    ~Leave() {
      auto it = std::find(p.waiting_tickets_.begin(), p.waiting_tickets_.end(), ticket);
      if (it != p.waiting_tickets_.end()) p.waiting_tickets_.erase(it);
      wait_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - entry).count();
      p.cv_.notify_all();
    }
  } leave{*this, ticket, entry, wait_ms};
  for (;;) {
    if (is_cancelled && is_cancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    tokens_ = std::min<double>(burst_segments_, tokens_ + std::chrono::duration<double>(now - last_refill_).count() *
                                                              segments_per_second_);
    last_refill_ = now;
    double sleep_seconds = 0.01;
    if (waiting_tickets_.front() == ticket) {
      if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
      }
      sleep_seconds = std::min((1 - tokens_) / segments_per_second_, 0.01);
    }
    cv_.wait_for(lock, std::chrono::duration<double>(sleep_seconds));
  }
}
