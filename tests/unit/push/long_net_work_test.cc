// The connection worker on a real thread against a scripted server: its
// states and what it tells the window, sending, reading and stopping.

#include "push/long_net_work.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_sockets.h"
#include "fakes/fake_window.h"
#include "push/push_messages.h"
#include "push/push_test_support.h"
#include "push/tracked_threads.h"

namespace corvel {
namespace {

using fakes::FakeSockets;
using testing_support::Frame;
using testing_support::ReceivedStatus;

const ReceivedStatus kConnecting{kStatusConnecting, kDetailNone};
const ReceivedStatus kConnected{kStatusConnected, kDetailAttempt};
const ReceivedStatus kAttemptFailed{kStatusDown, kDetailAttempt};
const ReceivedStatus kLost{kStatusDown, kDetailLost};

std::string Describe(const std::vector<ReceivedStatus>& statuses) {
  std::string text;
  for (const ReceivedStatus& s : statuses) {
    text += std::to_string(s.status) + "/" + std::to_string(s.detail) + " ";
  }
  return text;
}

class WorkerTest : public ::testing::Test {
 protected:
  ~WorkerTest() override {
    // Every worker must have been stopped and have ended by itself.
    EXPECT_TRUE(threads_.WaitAllEnded());
    windows_.Pump();
  }

  CLongNetWork* Start(const std::string& host = "127.0.0.1", std::uint16_t port = 4000,
                      const std::string& queued = std::string()) {
    auto* worker = new CLongNetWork(window_, 1);
    if (!queued.empty()) worker->Enqueue(queued.data(), static_cast<std::uint32_t>(queued.size()));
    EXPECT_EQ(worker->Start(host, port), 0);
    return worker;
  }

  bool WaitForStatuses(std::size_t count) {
    return windows_.PumpUntil([&] { return sink_.statuses().size() >= count; });
  }

  // Stops the worker and waits for its thread to end.
  void StopAndJoin(CLongNetWork* worker) {
    worker->Stop();
    ASSERT_TRUE(threads_.WaitAllEnded(std::chrono::seconds(10)));
    windows_.Pump();
  }

  FakeSockets sockets_;
  fakes::FakeWindows windows_;
  testing_support::TrackedThreads threads_;
  testing_support::WorkerWindowSink sink_;
  platform::WindowHandle window_ = windows_.CreateMessageWindow(&sink_);
};

TEST_F(WorkerTest, ConnectsWithoutBlockingAndTellsEachStep) {
  CLongNetWork* worker = Start("msg.example.test", 4000);
  ASSERT_TRUE(WaitForStatuses(2));
  EXPECT_EQ(sink_.statuses(), (std::vector<ReceivedStatus>{kConnecting, kConnected}));
  StopAndJoin(worker);

  const auto calls = sockets_.calls();
  const std::vector<std::string> opening(calls.begin(), calls.begin() + 7);
  EXPECT_EQ(opening, (std::vector<std::string>{"Startup(514)", "OpenTcpSocket",
                                               "SetNonBlocking(1)", "Resolve(msg.example.test)",
                                               "Connect(127.0.0.1:4000)", "Select(write,20,0)",
                                               "PendingError"}));
  // The thread closed its socket and matched its start-up as it ended.
  EXPECT_EQ(sockets_.open_socket_count(), 0u);
  EXPECT_EQ(calls.back(), "Cleanup");
  EXPECT_EQ(sockets_.CountCalls("Cleanup"), 1u);
}

TEST_F(WorkerTest, ConnectThatNeverCompletesEndsAfterTheTwentySecondWait) {
  sockets_.connect_outcome = FakeSockets::ConnectOutcome::kNeverAnswers;
  CLongNetWork* worker = Start();
  ASSERT_TRUE(WaitForStatuses(2));
  EXPECT_EQ(sink_.statuses(), (std::vector<ReceivedStatus>{kConnecting, kAttemptFailed}));
  EXPECT_EQ(sockets_.connect_wait_limits(),
            (std::vector<std::pair<std::int32_t, std::int32_t>>{{20, 0}}));
  // Idle from then on, with the useless socket already gone.
  ASSERT_TRUE(threads_.WaitForSleeps(CLongNetWork::kIdleSleepMs, 3));
  EXPECT_EQ(sockets_.open_socket_count(), 0u);
  StopAndJoin(worker);
  EXPECT_EQ(sink_.statuses().size(), 2u);
}

TEST_F(WorkerTest, FailedConnectNeverCountsAsConnected) {
  struct Case {
    const char* name;
    FakeSockets::ConnectOutcome outcome;
  };
  const Case cases[] = {
      {"the wait fails", FakeSockets::ConnectOutcome::kWaitFails},
      {"writable but refused", FakeSockets::ConnectOutcome::kRefused},
  };
  for (const Case& c : cases) {
    FakeSockets sockets;
    sockets.connect_outcome = c.outcome;
    testing_support::WorkerWindowSink sink;
    const platform::WindowHandle window = windows_.CreateMessageWindow(&sink);
    auto* worker = new CLongNetWork(window, 1);
    EXPECT_EQ(worker->Start("127.0.0.1", 4000), 0) << c.name;
    ASSERT_TRUE(windows_.PumpUntil([&] { return sink.statuses().size() >= 2; })) << c.name;
    EXPECT_EQ(sink.statuses(), (std::vector<ReceivedStatus>{kConnecting, kAttemptFailed}))
        << c.name << ": " << Describe(sink.statuses());
    worker->Stop();
    ASSERT_TRUE(threads_.WaitAllEnded()) << c.name;
    windows_.Pump();
    EXPECT_EQ(sink.statuses().size(), 2u) << c.name;
    EXPECT_EQ(sockets.open_socket_count(), 0u) << c.name;
    EXPECT_EQ(sockets.CountCalls("Send(0)") + sockets.CountCalls("Recv"), 0u) << c.name;
  }
}

TEST_F(WorkerTest, ConnectStepThatFailsOutrightFallsIdleWithoutATelling) {
  struct Case {
    const char* name;
    std::function<void(FakeSockets&)> script;
    std::size_t sockets_opened;
  };
  const Case cases[] = {
      {"name not found", [](FakeSockets& s) { s.resolved_address.reset(); }, 1},
      {"name gives the zero address", [](FakeSockets& s) { s.resolved_address = 0; }, 1},
      {"no socket", [](FakeSockets& s) { s.fail_open = true; }, 1},
      {"no non-blocking mode", [](FakeSockets& s) { s.fail_nonblocking = true; }, 1},
      {"connect refused at once",
       [](FakeSockets& s) { s.connect_error = platform::kWsaEConnRefused; }, 1},
  };
  for (const Case& c : cases) {
    FakeSockets sockets;
    c.script(sockets);
    testing_support::WorkerWindowSink sink;
    const platform::WindowHandle window = windows_.CreateMessageWindow(&sink);
    const std::size_t sleeps_before = threads_.sleeps(CLongNetWork::kIdleSleepMs);
    auto* worker = new CLongNetWork(window, 1);
    EXPECT_EQ(worker->Start("127.0.0.1", 4000), 0) << c.name;
    ASSERT_TRUE(threads_.WaitForSleeps(CLongNetWork::kIdleSleepMs, sleeps_before + 2)) << c.name;
    worker->Stop();
    ASSERT_TRUE(threads_.WaitAllEnded()) << c.name;
    windows_.Pump();
    EXPECT_EQ(sink.message_count(), 0u) << c.name;
    EXPECT_EQ(sockets.CountCalls("OpenTcpSocket"), c.sockets_opened) << c.name;
    EXPECT_EQ(sockets.CountCalls("Select(write,20,0)"), 0u) << c.name;
    EXPECT_EQ(sockets.open_socket_count(), 0u) << c.name;
  }
}

TEST_F(WorkerTest, HandshakeQueuedBeforeTheConnectGoesOutInTheFirstConnectedPass) {
  const std::string handshake = "Get /sid-1\r\n";
  CLongNetWork* worker = Start("127.0.0.1", 4000, handshake);
  ASSERT_TRUE(sockets_.WaitUntil([&] { return sockets_.sent() == handshake; }));
  const auto calls = sockets_.calls();
  const auto wait = std::find(calls.begin(), calls.end(), "PendingError");
  ASSERT_NE(wait, calls.end());
  // Right after the connect wait: the poll for room, then the one send.
  ASSERT_GE(calls.end() - wait, 3);
  EXPECT_EQ(*(wait + 1), "Select(write,0,0)");
  EXPECT_EQ(*(wait + 2), "Send(" + std::to_string(handshake.size()) + ")");
  StopAndJoin(worker);
  EXPECT_EQ(sockets_.sent(), handshake);  // once
}

TEST_F(WorkerTest, PartialSendsDeliverEverythingInOrder) {
  sockets_.send_limit = 3;
  const std::string handshake = "Get /a-longer-session-id\r\n";
  CLongNetWork* worker = Start("127.0.0.1", 4000, handshake);
  ASSERT_TRUE(sockets_.WaitUntil([&] { return sockets_.sent() == handshake; }));
  const std::string more = "xyz";
  worker->Enqueue(more.data(), static_cast<std::uint32_t>(more.size()));
  ASSERT_TRUE(sockets_.WaitUntil([&] { return sockets_.sent() == handshake + more; }));
  StopAndJoin(worker);
  EXPECT_EQ(sockets_.sent(), handshake + more);
}

TEST_F(WorkerTest, NoRoomToWriteIsNoFailure) {
  sockets_.writable = false;
  CLongNetWork* worker = Start("127.0.0.1", 4000, "Get /x\r\n");
  ASSERT_TRUE(WaitForStatuses(2));
  ASSERT_TRUE(sockets_.WaitForCall("Select(write,0,0)", 3));
  StopAndJoin(worker);
  EXPECT_EQ(sockets_.CountCalls("Send(8)"), 0u);
  EXPECT_EQ(sink_.statuses(), (std::vector<ReceivedStatus>{kConnecting, kConnected}));
}

TEST_F(WorkerTest, FramesArriveAsTheyAreRead) {
  CLongNetWork* worker = Start();
  ASSERT_TRUE(WaitForStatuses(2));
  const std::string a = Frame(11, 0);
  const std::string b = Frame(12, 5);
  sockets_.Deliver(a + b.substr(0, 4));
  sockets_.Deliver(b.substr(4));
  ASSERT_TRUE(windows_.PumpUntil([&] { return sink_.frames().size() >= 2; }));
  const auto frames = sink_.frames();
  EXPECT_EQ(frames[0].bytes.substr(0, a.size()), a);
  EXPECT_EQ(frames[1].bytes.substr(0, b.size()), b);
  StopAndJoin(worker);
}

TEST_F(WorkerTest, ReadThatWouldBlockIsNoFailure) {
  CLongNetWork* worker = Start();
  ASSERT_TRUE(WaitForStatuses(2));
  sockets_.FailNextRead(platform::kWsaEWouldBlock);
  sockets_.Deliver(Frame(3, 0));
  ASSERT_TRUE(windows_.PumpUntil([&] { return sink_.frames().size() == 1; }));
  StopAndJoin(worker);
  EXPECT_EQ(sink_.statuses(), (std::vector<ReceivedStatus>{kConnecting, kConnected}));
}

TEST_F(WorkerTest, LostConnectionIsToldOnceThenTheWorkerIdles) {
  struct Case {
    const char* name;
    std::function<void(FakeSockets&)> before;  // before the start
    std::function<void(FakeSockets&)> after;   // once connected
  };
  const Case cases[] = {
      {"the peer closes", nullptr, [](FakeSockets& s) { s.PeerClose(); }},
      {"a read fails", nullptr, [](FakeSockets& s) { s.FailNextRead(platform::kWsaEConnReset); }},
      {"a send fails", [](FakeSockets& s) { s.send_fails = true; }, nullptr},
      {"a send sends nothing", [](FakeSockets& s) { s.send_returns_zero = true; }, nullptr},
      {"the poll for room fails", [](FakeSockets& s) { s.write_select_fails = true; }, nullptr},
  };
  for (const Case& c : cases) {
    FakeSockets sockets;
    if (c.before) c.before(sockets);
    testing_support::WorkerWindowSink sink;
    const platform::WindowHandle window = windows_.CreateMessageWindow(&sink);
    auto* worker = new CLongNetWork(window, 1);
    // Something to send for the send cases; the others send it fine.
    const std::string handshake = "Get /s\r\n";
    worker->Enqueue(handshake.data(), static_cast<std::uint32_t>(handshake.size()));
    EXPECT_EQ(worker->Start("127.0.0.1", 4000), 0) << c.name;
    ASSERT_TRUE(windows_.PumpUntil([&] { return sink.statuses().size() >= 2; })) << c.name;
    if (c.after) c.after(sockets);
    ASSERT_TRUE(windows_.PumpUntil([&] { return sink.statuses().size() >= 3; })) << c.name;
    const std::size_t sleeps = threads_.sleeps(CLongNetWork::kIdleSleepMs);
    // Idle passes follow, and a late queue is never sent.
    const std::string late = "late";
    worker->Enqueue(late.data(), static_cast<std::uint32_t>(late.size()));
    ASSERT_TRUE(threads_.WaitForSleeps(CLongNetWork::kIdleSleepMs, sleeps + 3)) << c.name;
    const std::size_t calls_when_idle = sockets.calls().size();
    ASSERT_TRUE(threads_.WaitForSleeps(CLongNetWork::kIdleSleepMs, sleeps + 5)) << c.name;
    EXPECT_EQ(sockets.calls().size(), calls_when_idle) << c.name << ": idle touches no socket";
    worker->Stop();
    ASSERT_TRUE(threads_.WaitAllEnded()) << c.name;
    windows_.Pump();
    EXPECT_EQ(sink.statuses(), (std::vector<ReceivedStatus>{kConnecting, kConnected, kLost}))
        << c.name << ": " << Describe(sink.statuses());
    EXPECT_EQ(sockets.sent().find(late), std::string::npos) << c.name;
    EXPECT_EQ(sockets.open_socket_count(), 0u) << c.name;
  }
}

TEST_F(WorkerTest, StopWhileIdleEndsTheThreadAndNothingIsPostedAfterwards) {
  sockets_.resolved_address.reset();  // falls idle at once
  CLongNetWork* worker = Start();
  ASSERT_TRUE(threads_.WaitForSleeps(CLongNetWork::kIdleSleepMs, 1));
  worker->Stop();
  // Honoured after the sleep under way: a generous bound, not a measure.
  EXPECT_TRUE(threads_.WaitAllEnded(std::chrono::seconds(5)));
  windows_.Pump();
  EXPECT_EQ(sink_.message_count(), 0u);
  EXPECT_EQ(sockets_.CountCalls("Cleanup"), 1u);
}

TEST_F(WorkerTest, NothingIsPostedOnceStopHasReturned) {
  CLongNetWork* worker = Start();
  ASSERT_TRUE(WaitForStatuses(2));
  worker->Stop();
  const std::size_t at_stop = windows_.posts().size();
  // Whatever the server sends now finds nobody listening.
  sockets_.Deliver(Frame(1, 0));
  sockets_.PeerClose();
  ASSERT_TRUE(threads_.WaitAllEnded());
  // At most one post may already have been under way when Stop ran.
  EXPECT_LE(windows_.posts().size(), at_stop + 1);
  windows_.Pump();
}

TEST_F(WorkerTest, SecondStartStartsNothing) {
  CLongNetWork* worker = Start();
  const int again = worker->Start("127.0.0.1", 4000);
  EXPECT_TRUE(again == 1 || again == 2) << again;
  ASSERT_TRUE(WaitForStatuses(2));
  EXPECT_EQ(worker->Start("127.0.0.1", 4000), 1);
  EXPECT_EQ(threads_.started(), 1u);
  StopAndJoin(worker);
}

TEST_F(WorkerTest, WorkerWithoutAThreadIsDeletedByStop) {
  threads_.fail_starts = true;
  auto* worker = new CLongNetWork(window_, 1);
  EXPECT_EQ(worker->Start("127.0.0.1", 4000), 0);  // as if started
  EXPECT_EQ(worker->Start("127.0.0.1", 4000), 2);  // the connect stays requested
  worker->Enqueue("abc", 3);
  worker->Stop();  // frees it: the sanitizer build would report a leak otherwise
  EXPECT_TRUE(sockets_.calls().empty());
  EXPECT_EQ(sink_.message_count(), 0u);
}

}  // namespace
}  // namespace corvel
