// The connection worker on a real thread against a socket script: its
// states and what it tells the window, sending, reading and stopping.

#include "push/long_net_work.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"

#include "fakes/fake_sockets.h"
#include "fakes/fake_window.h"
#include "push/push_messages.h"
#include "push/push_test_support.h"
#include "push/tracked_threads.h"

namespace corvel {
namespace {

using fakes::ConnectOutcome;
using fakes::FakeSockets;
using fakes::SocketStep;
using testing_support::Frame;
using testing_support::WorkerConnects;
namespace steps = fakes::steps;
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
  fakes::ScopedService<platform::Sockets> installed_sockets_{sockets_};
  fakes::FakeWindows windows_;
  fakes::ScopedService<platform::MessageWindows> installed_windows_{windows_};
  testing_support::TrackedThreads threads_;
  fakes::ScopedService<platform::Threads> installed_threads_{threads_};
  testing_support::WorkerWindowSink sink_;
  platform::WindowHandle window_ = windows_.CreateMessageWindow(&sink_);
};

TEST_F(WorkerTest, ConnectsWithoutBlockingAndTellsEachStep) {
  sockets_.Add(WorkerConnects("msg.example.test", 4000));
  CLongNetWork* worker = Start("msg.example.test", 4000);
  ASSERT_TRUE(WaitForStatuses(2));
  EXPECT_EQ(sink_.statuses(), (std::vector<ReceivedStatus>{kConnecting, kConnected}));
  StopAndJoin(worker);

  // The thread started Winsock first, closed its socket and matched its
  // start-up as it ended.
  const auto calls = sockets_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "Startup(514)");
  EXPECT_EQ(sockets_.open_socket_count(), 0u);
  EXPECT_EQ(calls.back(), "Cleanup");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Cleanup"), 1);
}

TEST_F(WorkerTest, ConnectThatNeverCompletesEndsAfterTheTwentySecondWait) {
  sockets_.Add(WorkerConnects("127.0.0.1", 4000, ConnectOutcome::kNeverAnswers));
  CLongNetWork* worker = Start();
  ASSERT_TRUE(WaitForStatuses(2));
  EXPECT_EQ(sink_.statuses(), (std::vector<ReceivedStatus>{kConnecting, kAttemptFailed}));
  // Idle from then on, with the useless socket already gone.
  ASSERT_TRUE(threads_.WaitForSleeps(CLongNetWork::kIdleSleepMs, 3));
  EXPECT_EQ(sockets_.open_socket_count(), 0u);
  EXPECT_FALSE(worker->ConnectionLost()) << "it never had a connection to lose";
  StopAndJoin(worker);
  EXPECT_EQ(sink_.statuses().size(), 2u);
}

// Neither a send nor a read is scripted: either would fail the test.
TEST_F(WorkerTest, FailedConnectNeverCountsAsConnected) {
  struct Case {
    const char* name;
    ConnectOutcome outcome;
  };
  const Case cases[] = {
      {"the wait fails", ConnectOutcome::kWaitFails},
      {"writable but refused", ConnectOutcome::kRefused},
      {"writable, its error unreadable", ConnectOutcome::kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSockets sockets(WorkerConnects("127.0.0.1", 4000, c.outcome));
    fakes::ScopedService<platform::Sockets> installed_sockets(sockets);
    testing_support::WorkerWindowSink sink;
    const platform::WindowHandle window = windows_.CreateMessageWindow(&sink);
    auto* worker = new CLongNetWork(window, 1);
    EXPECT_EQ(worker->Start("127.0.0.1", 4000), 0);
    ASSERT_TRUE(windows_.PumpUntil([&] { return sink.statuses().size() >= 2; }));
    EXPECT_EQ(sink.statuses(), (std::vector<ReceivedStatus>{kConnecting, kAttemptFailed}))
        << Describe(sink.statuses());
    worker->Stop();
    ASSERT_TRUE(threads_.WaitAllEnded());
    windows_.Pump();
    EXPECT_EQ(sink.statuses().size(), 2u);
    EXPECT_EQ(sockets.open_socket_count(), 0u);
  }
}

// Each script ends where the connect step gives up: a wait for the connect
// would meet the end of the script and fail the test. The attempt is told
// as one that failed, so that a manager bringing a channel back tries again.
TEST_F(WorkerTest, ConnectStepThatFailsOutrightFallsIdleAndTellsAFailedAttempt) {
  const SocketStep keepalive =
      steps::KeepAlive(config::kPushKeepAliveIdleMs, config::kPushKeepAliveIntervalMs);
  struct Case {
    const char* name;
    std::vector<SocketStep> script;
  };
  const Case cases[] = {
      {"name not found",
       {steps::Open(), steps::NonBlocking(), keepalive, steps::ResolveFails("127.0.0.1")}},
      {"name gives the zero address",
       {steps::Open(), steps::NonBlocking(), keepalive, steps::Resolve("127.0.0.1", "0.0.0.0")}},
      {"no socket", {steps::OpenFails(platform::kWsaEInvalid)}},
      {"no non-blocking mode", {steps::Open(), steps::NonBlockingFails(platform::kWsaEInvalid)}},
      {"connect refused at once",
       {steps::Open(), steps::NonBlocking(), keepalive, steps::Resolve("127.0.0.1", "127.0.0.1"),
        steps::Connect("127.0.0.1", 4000, platform::kWsaEConnRefused)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSockets sockets(c.script);
    fakes::ScopedService<platform::Sockets> installed_sockets(sockets);
    testing_support::WorkerWindowSink sink;
    const platform::WindowHandle window = windows_.CreateMessageWindow(&sink);
    const std::size_t sleeps_before = threads_.sleeps(CLongNetWork::kIdleSleepMs);
    auto* worker = new CLongNetWork(window, 1);
    EXPECT_EQ(worker->Start("127.0.0.1", 4000), 0);
    ASSERT_TRUE(threads_.WaitForSleeps(CLongNetWork::kIdleSleepMs, sleeps_before + 2));
    EXPECT_TRUE(worker->ConnectAttemptFailed());
    EXPECT_FALSE(worker->ConnectionLost());
    worker->Stop();
    ASSERT_TRUE(threads_.WaitAllEnded());
    windows_.Pump();
    EXPECT_EQ(sink.statuses(), (std::vector<ReceivedStatus>{kAttemptFailed}))
        << Describe(sink.statuses());
    EXPECT_EQ(sink.message_count(), 1u);
    EXPECT_EQ(sockets.open_socket_count(), 0u);
  }
}

// Keepalive is asked for on every connection, with the build's times,
// before the connect; a system that refuses it still gets its connection.
TEST_F(WorkerTest, KeepAliveIsSetBeforeTheConnectAndItsRefusalChangesNothing) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    std::vector<SocketStep> script = WorkerConnects("127.0.0.1", 4000);
    ASSERT_EQ(script[2].kind, SocketStep::Kind::kKeepAlive);
    EXPECT_EQ(script[2].idle_ms, config::kPushKeepAliveIdleMs);
    EXPECT_EQ(script[2].interval_ms, config::kPushKeepAliveIntervalMs);
    if (refused) script[2].error = platform::kWsaEInvalid;
    FakeSockets sockets(script);
    sockets.Add({steps::Write("Get /k\r\n")});
    fakes::ScopedService<platform::Sockets> installed_sockets(sockets);
    testing_support::WorkerWindowSink sink;
    const platform::WindowHandle window = windows_.CreateMessageWindow(&sink);
    auto* worker = new CLongNetWork(window, 1);
    worker->Enqueue("Get /k\r\n", 8);
    EXPECT_EQ(worker->Start("127.0.0.1", 4000), 0);
    ASSERT_TRUE(sockets.WaitUntilDone());
    ASSERT_TRUE(windows_.PumpUntil([&] { return sink.statuses().size() >= 2; }));
    EXPECT_EQ(sink.statuses(), (std::vector<ReceivedStatus>{kConnecting, kConnected}));
    const auto calls = sockets.calls();
    const auto keepalive = std::find(calls.begin(), calls.end(),
                                     "KeepAlive(" + std::to_string(config::kPushKeepAliveIdleMs) +
                                         "," +
                                         std::to_string(config::kPushKeepAliveIntervalMs) + ")");
    const auto connect = std::find(calls.begin(), calls.end(), "Connect(127.0.0.1:4000)");
    EXPECT_LT(keepalive - calls.begin(), connect - calls.begin());
    worker->Stop();
    ASSERT_TRUE(threads_.WaitAllEnded());
    windows_.Pump();
  }
}

// A peer that stops answering keepalive probes: the system fails the
// connection, the next read says so, and it is a lost connection.
TEST_F(WorkerTest, UnansweredKeepAliveProbesAreALostConnection) {
  for (const std::int32_t error : {platform::kWsaETimedOut, platform::kWsaENetReset}) {
    SCOPED_TRACE(error);
    FakeSockets sockets(WorkerConnects("127.0.0.1", 4000));
    sockets.Add({steps::ReadError(error)});
    fakes::ScopedService<platform::Sockets> installed_sockets(sockets);
    testing_support::WorkerWindowSink sink;
    const platform::WindowHandle window = windows_.CreateMessageWindow(&sink);
    auto* worker = new CLongNetWork(window, 1);
    EXPECT_EQ(worker->Start("127.0.0.1", 4000), 0);
    ASSERT_TRUE(windows_.PumpUntil([&] { return sink.statuses().size() >= 3; }));
    EXPECT_EQ(sink.statuses(), (std::vector<ReceivedStatus>{kConnecting, kConnected, kLost}));
    EXPECT_TRUE(worker->ConnectionLost());
    worker->Stop();
    ASSERT_TRUE(threads_.WaitAllEnded());
    windows_.Pump();
    EXPECT_EQ(sockets.open_socket_count(), 0u);
  }
}

TEST_F(WorkerTest, HandshakeQueuedBeforeTheConnectGoesOutInTheFirstConnectedPass) {
  const std::string handshake = "Get /sid-1\r\n";
  sockets_.Add(WorkerConnects("127.0.0.1", 4000));
  sockets_.Add({steps::Write(handshake)});
  CLongNetWork* worker = Start("127.0.0.1", 4000, handshake);
  ASSERT_TRUE(sockets_.WaitUntilDone());
  const auto calls = sockets_.calls();
  const auto wait = std::find(calls.begin(), calls.end(), "PendingError");
  ASSERT_NE(wait, calls.end());
  // Right after the connect wait: the poll for room, then the one send.
  ASSERT_GE(calls.end() - wait, 3);
  EXPECT_EQ(*(wait + 1), "Select(write,0,0)");
  EXPECT_EQ(*(wait + 2), "Send(" + std::to_string(handshake.size()) + ")");
  StopAndJoin(worker);
}

TEST_F(WorkerTest, PartialSendsDeliverEverythingInOrder) {
  const std::string handshake = "Get /a-longer-session-id\r\n";
  sockets_.Add(WorkerConnects("127.0.0.1", 4000));
  // Three bytes a send; each offers the rest from where the last one ended.
  for (std::size_t i = 0; i < handshake.size(); i += 3) {
    sockets_.Add({steps::Write(handshake.substr(i, 3))});
  }
  CLongNetWork* worker = Start("127.0.0.1", 4000, handshake);
  ASSERT_TRUE(sockets_.WaitUntilDone());
  sockets_.Add({steps::Write("xy"), steps::Write("z")});
  const std::string more = "xyz";
  worker->Enqueue(more.data(), static_cast<std::uint32_t>(more.size()));
  ASSERT_TRUE(sockets_.WaitUntilDone());
  StopAndJoin(worker);
}

TEST_F(WorkerTest, NoRoomToWriteIsNoFailure) {
  sockets_.Add(WorkerConnects("127.0.0.1", 4000));
  sockets_.Add({steps::WriteBlocked(), steps::WriteBlocked(), steps::WriteBlocked(),
                steps::Write("Get /x\r\n")});
  CLongNetWork* worker = Start("127.0.0.1", 4000, "Get /x\r\n");
  ASSERT_TRUE(WaitForStatuses(2));
  ASSERT_TRUE(sockets_.WaitUntilDone());
  StopAndJoin(worker);
  EXPECT_EQ(sink_.statuses(), (std::vector<ReceivedStatus>{kConnecting, kConnected}));
}

TEST_F(WorkerTest, FramesArriveAsTheyAreRead) {
  const std::string a = Frame(11, 0);
  const std::string b = Frame(12, 5);
  sockets_.Add(WorkerConnects("127.0.0.1", 4000));
  sockets_.Add({steps::Read(a + b.substr(0, 4)), steps::Read(b.substr(4))});
  CLongNetWork* worker = Start();
  ASSERT_TRUE(WaitForStatuses(2));
  ASSERT_TRUE(windows_.PumpUntil([&] { return sink_.frames().size() >= 2; }));
  const auto frames = sink_.frames();
  EXPECT_EQ(frames[0].bytes.substr(0, a.size()), a);
  EXPECT_EQ(frames[1].bytes.substr(0, b.size()), b);
  StopAndJoin(worker);
}

TEST_F(WorkerTest, ReadThatWouldBlockIsNoFailure) {
  sockets_.Add(WorkerConnects("127.0.0.1", 4000));
  sockets_.Add({steps::ReadWouldBlock(), steps::Read(Frame(3, 0))});
  CLongNetWork* worker = Start();
  ASSERT_TRUE(WaitForStatuses(2));
  ASSERT_TRUE(windows_.PumpUntil([&] { return sink_.frames().size() == 1; }));
  StopAndJoin(worker);
  EXPECT_EQ(sink_.statuses(), (std::vector<ReceivedStatus>{kConnecting, kConnected}));
}

// A late queue is never sent: the script has no write for it, so a send
// would fail the test.
TEST_F(WorkerTest, LostConnectionIsToldOnceThenTheWorkerIdles) {
  const std::string handshake = "Get /s\r\n";
  struct Case {
    const char* name;
    std::vector<SocketStep> after_connect;
  };
  const Case cases[] = {
      {"the peer closes", {steps::Write(handshake), steps::ReadEof()}},
      {"a read fails", {steps::Write(handshake), steps::ReadError(platform::kWsaEConnReset)}},
      {"the poll for data fails", {steps::Write(handshake), steps::ReadPollFails()}},
      {"a send fails", {steps::WriteError(platform::kWsaEConnReset)}},
      {"a send sends nothing", {steps::Write("")}},
      {"the poll for room fails", {steps::WritePollFails()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSockets sockets(WorkerConnects("127.0.0.1", 4000));
    fakes::ScopedService<platform::Sockets> installed_sockets(sockets);
    sockets.Add(c.after_connect);
    testing_support::WorkerWindowSink sink;
    const platform::WindowHandle window = windows_.CreateMessageWindow(&sink);
    auto* worker = new CLongNetWork(window, 1);
    worker->Enqueue(handshake.data(), static_cast<std::uint32_t>(handshake.size()));
    EXPECT_EQ(worker->Start("127.0.0.1", 4000), 0);
    ASSERT_TRUE(windows_.PumpUntil([&] { return sink.statuses().size() >= 3; }));
    // Marked before the report was posted, so the manager sees it with it.
    EXPECT_TRUE(worker->ConnectionLost());
    const std::size_t sleeps = threads_.sleeps(CLongNetWork::kIdleSleepMs);
    // Idle passes follow.
    const std::string late = "late";
    worker->Enqueue(late.data(), static_cast<std::uint32_t>(late.size()));
    ASSERT_TRUE(threads_.WaitForSleeps(CLongNetWork::kIdleSleepMs, sleeps + 3));
    const std::size_t calls_when_idle = sockets.calls().size();
    ASSERT_TRUE(threads_.WaitForSleeps(CLongNetWork::kIdleSleepMs, sleeps + 5));
    EXPECT_EQ(sockets.calls().size(), calls_when_idle) << "idle touches no socket";
    worker->Stop();
    ASSERT_TRUE(threads_.WaitAllEnded());
    windows_.Pump();
    EXPECT_EQ(sink.statuses(), (std::vector<ReceivedStatus>{kConnecting, kConnected, kLost}))
        << Describe(sink.statuses());
    EXPECT_EQ(sockets.open_socket_count(), 0u);
  }
}

TEST_F(WorkerTest, StopWhileIdleEndsTheThreadAndNothingIsPostedAfterwards) {
  // Falls idle at once, telling only the failed attempt.
  sockets_.Add({steps::OpenFails()});
  CLongNetWork* worker = Start();
  ASSERT_TRUE(threads_.WaitForSleeps(CLongNetWork::kIdleSleepMs, 1));
  worker->Stop();
  // Honoured after the sleep under way: a generous bound, not a measure.
  EXPECT_TRUE(threads_.WaitAllEnded(std::chrono::seconds(5)));
  windows_.Pump();
  EXPECT_EQ(sink_.message_count(), 1u);
  const auto calls = sockets_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Cleanup"), 1);
}

TEST_F(WorkerTest, NothingIsPostedOnceStopHasReturned) {
  // The worker is held in its wait for data while Stop runs; the frame that
  // then arrives finds nobody listening.
  sockets_.Add(WorkerConnects("127.0.0.1", 4000));
  sockets_.Add({steps::Pause(), steps::Read(Frame(1, 0))});
  CLongNetWork* worker = Start();
  ASSERT_TRUE(WaitForStatuses(2));
  ASSERT_TRUE(sockets_.WaitUntilPaused());
  worker->Stop();
  const std::size_t at_stop = windows_.posts().size();
  sockets_.Resume();
  ASSERT_TRUE(threads_.WaitAllEnded());
  EXPECT_EQ(windows_.posts().size(), at_stop);
  windows_.Pump();
}

TEST_F(WorkerTest, SecondStartStartsNothing) {
  sockets_.Add(WorkerConnects("127.0.0.1", 4000));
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
