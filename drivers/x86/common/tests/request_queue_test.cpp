// The device-request queue: one request at a time, in order of arrival, on the thread that
// handles the current one; the queue is let go with the device and set up again after.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "x86common/request_queue.h"

namespace {

using x86common::DeviceRequestQueue;

constexpr uint32_t kTag = 0x74736554;  // "Test"

TEST(DeviceRequestQueue, RequestsArrivingMeanwhileWaitAndRunInOrderOnTheBusyThread) {
  DeviceRequestQueue q{};
  HW_STREAM_REQUEST_BLOCK srbs[3]{};
  for (auto& s : srbs) s.Command = SRB_GET_DEVICE_PROPERTY;
  std::mutex m;
  std::condition_variable cv;
  bool othersQueued = false;
  std::vector<PHW_STREAM_REQUEST_BLOCK> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0}, most{0};
  auto handle = [&](PHW_STREAM_REQUEST_BLOCK srb) {
    most = std::max(most.load(), ++running);
    if (srb == &srbs[0]) {
      std::unique_lock l(m);
      EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return othersQueued; }));
    }
    {
      std::lock_guard l(m);
      order.push_back(srb);
      threads.push_back(std::this_thread::get_id());
    }
    --running;
    return STATUS_SUCCESS;
  };
  std::thread first([&] { q.Serve(&srbs[0], kTag, handle); });
  // Wait until the first request is being handled, then send two more from this thread:
  // both calls return at once, leaving their requests queued.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (running.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(running.load(), 1);
  q.Serve(&srbs[1], kTag, handle);
  q.Serve(&srbs[2], kTag, handle);
  {
    std::lock_guard l(m);
    EXPECT_TRUE(order.empty());
    othersQueued = true;
  }
  cv.notify_all();
  const std::thread::id busy = first.get_id();
  first.join();
  EXPECT_EQ(order, (std::vector<PHW_STREAM_REQUEST_BLOCK>{&srbs[0], &srbs[1], &srbs[2]}));
  for (auto id : threads) EXPECT_EQ(id, busy);
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(q.ready());
  HW_STREAM_REQUEST_BLOCK gone{};
  gone.Command = SRB_UNINITIALIZE_DEVICE;
  q.Serve(&gone, kTag, [](PHW_STREAM_REQUEST_BLOCK) { return STATUS_SUCCESS; });
  EXPECT_FALSE(q.ready());
}

TEST(DeviceRequestQueue, GoesWithTheDeviceAndComesBackAtTheNextRequest) {
  struct Case {
    SRB_COMMAND command;
    NTSTATUS status;
    bool readyAfter;
  } cases[] = {
      {SRB_INITIALIZE_DEVICE, STATUS_SUCCESS, true},
      {SRB_INITIALIZE_DEVICE, STATUS_NO_SUCH_DEVICE, false},
      {SRB_UNINITIALIZE_DEVICE, STATUS_SUCCESS, false},
      {SRB_CHANGE_POWER_STATE, STATUS_NOT_IMPLEMENTED, true},
  };
  DeviceRequestQueue q{};
  EXPECT_FALSE(q.ready());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    HW_STREAM_REQUEST_BLOCK srb{};
    srb.Command = k.command;
    int handled = 0;
    q.Serve(&srb, kTag, [&](PHW_STREAM_REQUEST_BLOCK) {
      ++handled;
      return k.status;
    });
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(q.ready(), k.readyAfter);
  }
  HW_STREAM_REQUEST_BLOCK gone{};
  gone.Command = SRB_UNINITIALIZE_DEVICE;
  q.Serve(&gone, kTag, [](PHW_STREAM_REQUEST_BLOCK) { return STATUS_SUCCESS; });
}

}  // namespace
