// A stop request wakes its waiter whenever it comes: before the wait, while the
// waiter is getting ready to sleep, or while it sleeps.
#include "support/stop_request.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Far longer than a wake-up takes on a loaded machine; a lost wake-up never ends.
constexpr auto kWakeBound = 10s;

TEST(StopRequest, EveryRequestWakesItsWaiter) {
  // The request lands at a random moment around the waiter's start, so over
  // the rounds it meets the waiter at every step of going to sleep. A wait
  // built on std::atomic::wait lost such wake-ups with MinGW's library.
  constexpr int kRounds = 1500;
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> spins(0, 2000);
  for (int round = 0; round < kRounds; ++round) {
    auto stop = std::make_shared<support::StopRequest>();
    std::promise<void> woke;
    auto woken = woke.get_future();
    auto about_to_wait = std::make_shared<std::atomic<bool>>(false);
    std::thread waiter([stop, about_to_wait, woke = std::move(woke)]() mutable {
      about_to_wait->store(true);
      stop->wait();
      woke.set_value();
    });
    while (!about_to_wait->load()) std::this_thread::yield();
    std::atomic<int> sink{0};
    for (int i = spins(random); i > 0; --i) sink.fetch_add(1, std::memory_order_relaxed);
    EXPECT_TRUE(stop->request());
    if (woken.wait_for(kWakeBound) != std::future_status::ready) {
      // The waiter sleeps for good; it holds its own handle to the request.
      waiter.detach();
      FAIL() << "round " << round << ": the request did not wake the waiter";
    }
    waiter.join();
  }
}

TEST(StopRequest, IsSetOnceAndForGood) {
  support::StopRequest stop;
  EXPECT_FALSE(stop.requested());
  EXPECT_TRUE(stop.request());
  EXPECT_FALSE(stop.request());
  EXPECT_TRUE(stop.requested());
  stop.wait();  // returns at once
}

}  // namespace
