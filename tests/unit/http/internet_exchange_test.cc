/*
 * Drives a chain of root, connection and request handles, the growing buffer that holds a response
 * body, and the loop that reads one into the other. A typical exchange test queues a script with
 * Expect, opens root, connection and request in that order, sends, and then checks what the fake
 * recorded: closes, options, timers and bytes. Body reads take one of two paths: given the fake
 * itself they follow the script directly, while exchange.internet() adds the reading thread and
 * the deadline. Script hooks can run off the test's thread, so the state they share with it is
 * atomic or under a mutex. The timer test at the end uses the platform's own service and real
 * time.
 */
#include "http/internet_exchange.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_host_modules.h"
#include "config/settings.h"
#include "fakes/fake_internet.h"
#include "http/permission_gate.h"
#include "platform/internet.h"
#include "support/results.h"

namespace corvel {
namespace {

using fakes::Exchange;
using fakes::FakeInternet;

const WString kUrl = CORVEL_W("http://api.example.test/api.php");
const WString kHost = CORVEL_W("api.example.test");
const WString kPath = CORVEL_W("/api.php");

// The pattern repeats every 23 bytes, which does not divide 8192, so a chunk that is lost,
// repeated or out of place shows up in a comparison. For example 8192 % 23 is 4, so the second
// chunk starts with 'e' where the first starts with 'a'.
std::string Bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// A buffer without storage has a null data pointer and counts as an empty string here, so emptied
// and never filled buffers can be compared like the others.
std::string Held(const BodyBuffer& buffer) {
  return buffer.data() != nullptr ? std::string(buffer.data(), buffer.size()) : std::string();
}

// ---------------------------------------------------------------------------
// The body buffer

TEST(BodyBufferTest, GrowsByHalfAgainInWholeStepsSoALargeBodyIsCopiedRarely) {
  // Both kinds of contents must grow by the same steps and keep the same bytes, so the whole check
  // runs once for each.
  for (const auto contents : {BodyBuffer::Contents::kPlain, BodyBuffer::Contents::kSecret}) {
    BodyBuffer buffer(contents);
    const std::string chunk = Bytes(8192);
    std::vector<std::size_t> capacities;
    for (int i = 0; i < 128; ++i) {
      ASSERT_TRUE(buffer.Append(chunk.data(), chunk.size()));
      // Records a capacity only when it differs from the last one, so the list has one entry for
      // each block allocated and not one for each append.
      if (capacities.empty() || capacities.back() != buffer.capacity()) {
        capacities.push_back(buffer.capacity());
      }
    }
    // Growing to the exact size instead would take 128 blocks for 1 MiB.
    EXPECT_EQ(capacities, (std::vector<std::size_t>{8192, 16384, 24576, 40960, 65536, 98304,
                                                     147456, 221184, 335872, 507904, 761856,
                                                     1146880}));
    EXPECT_EQ(buffer.size(), 128u * 8192u);
    std::string expected;
    for (int i = 0; i < 128; ++i) expected += chunk;
    // Compared as a bool, so a mismatch does not print two strings of 1 MiB each.
    EXPECT_TRUE(Held(buffer) == expected) << "the bytes survive every growth";
  }
}

TEST(BodyBufferTest, ReserveMakesRoomForExactlyWhatIsAnnounced) {
  BodyBuffer buffer;
  ASSERT_TRUE(buffer.Reserve(5000));
  EXPECT_EQ(buffer.capacity(), 5000u);
  ASSERT_TRUE(buffer.Reserve(100));
  EXPECT_EQ(buffer.capacity(), 5000u) << "a smaller reserve changes nothing";
  const std::string body = Bytes(5001);
  ASSERT_TRUE(buffer.Append(body.data(), 5000));
  EXPECT_EQ(buffer.capacity(), 5000u);
  // The block is full at 5000, so one more byte makes it grow: 5000 and a half is 7500, which
  // rounds up to 8192. The reserved size was exact and is not a multiple of the step, yet growth
  // from it lands on one.
  ASSERT_TRUE(buffer.Append(body.data() + 5000, 1));
  EXPECT_EQ(buffer.capacity(), 8192u) << "past the announcement it grows in whole steps";
  EXPECT_EQ(Held(buffer), body);
}

// The source must give up pointer, size and capacity together: a size or capacity left behind
// without storage would let a later append write through a null pointer.
TEST(BodyBufferTest, MoveTakesTheStorageAndLeavesTheSourceEmpty) {
  const std::string secret = Bytes(100);
  BodyBuffer source(BodyBuffer::Contents::kSecret);
  ASSERT_TRUE(source.Append(secret.data(), secret.size()));

  BodyBuffer moved(std::move(source));
  EXPECT_EQ(Held(moved), secret);
  EXPECT_TRUE(moved.secret());
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.capacity(), 0u);

  BodyBuffer target;
  ASSERT_TRUE(target.Append("old", 3));
  // The target already owns a block and was not built as secret. The assignment has to replace
  // both the bytes and the secret mark, since storage that lost its mark would no longer be
  // handled as secret.
  target = std::move(moved);
  EXPECT_EQ(Held(target), secret);
  EXPECT_TRUE(target.secret()) << "the storage stays secret wherever it goes";
  EXPECT_EQ(moved.data(), nullptr);
  EXPECT_EQ(moved.capacity(), 0u);
  // Appending after the move shows that the target took a size and capacity that match its new
  // storage, and that it can still grow or fill it.
  ASSERT_TRUE(target.Append("!", 1));
  EXPECT_EQ(Held(target), secret + "!");
}

// ---------------------------------------------------------------------------
// The handles and the body read

// The gate runs for real with an empty host (no policy module, so the
// permitting fallback decides); WinINet is the fake.
class InternetExchangeTest : public ::testing::Test {
 protected:
  // The gate keeps state beyond a single test, so it is reset on both sides. The members are built
  // before this body runs and destroyed after the destructor's body, so both resets happen while
  // the fake modules are installed.
  InternetExchangeTest() { ResetPermissionGateForTesting(); }
  ~InternetExchangeTest() override { ResetPermissionGateForTesting(); }

  static NetPermitRequest Permit() {
    NetPermitRequest permit;
    permit.url = kUrl;
    permit.fallbackPolicy = NetPermitRequest::kFallbackPermit;
    return permit;
  }

  // Queues `exchange` under `name`; the named copy is what the test reads.
  static Exchange ExpectNamed(FakeInternet& internet, Exchange exchange, const char* name) {
    exchange.name = name;
    internet.Expect(exchange);
    return exchange;
  }

  // Opens and sends `exchange` on the whole chain.
  static void OpenAndSend(InternetExchange& exchange) {
    // A failed ASSERT leaves only this helper, not the test that called it; the test then runs on
    // with a partly opened chain and its later checks fail as well.
    NetPermitRequest permit = Permit();
    ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W("agent")));
    ASSERT_TRUE(exchange.Connect(kHost.c_str(), 80));
    ASSERT_TRUE(exchange.OpenRequest(CORVEL_W("GET"), kPath.c_str(), 0));
    ASSERT_TRUE(exchange.Send(nullptr, 0, nullptr, 0));
  }

  // Declared before the object that installs it, so it is destroyed after it: the installed
  // service never points to modules that are already gone.
  fakes::FakeHostModules modules_;
  fakes::ScopedService<platform::HostModules> installed_modules_{modules_};
};

std::vector<std::string> Closes(const FakeInternet& internet) {
  std::vector<std::string> closes;
  for (const std::string& call : internet.calls()) {
    // A search that may match only at position 0 is a test for the prefix. The order of the calls
    // is kept, since the tests compare the order of the closes too.
    if (call.rfind("CloseHandle", 0) == 0) closes.push_back(call);
  }
  return closes;
}

TEST_F(InternetExchangeTest, EachHandleIsClosedOnceChildFirstWhereverTheChainStops) {
  struct Case {
    const char* name;
    int opened;          // 0 none, 1 root, 2 and connection, 3 and request
    bool closed_early;   // Close() before the object goes
    std::vector<std::string> closes;
  };
  // A handle belongs to the one opened before it, so the expected order is the reverse of opening:
  // request, connection, root. The last case expects the same three closes as the one before it,
  // which proves that the destructor does not repeat what Close did.
  const Case cases[] = {
      {"nothing opened", 0, false, {}},
      {"root", 1, false, {"CloseHandle(root)"}},
      {"root and connection", 2, false, {"CloseHandle(connection)", "CloseHandle(root)"}},
      {"whole chain", 3, false,
       {"CloseHandle(request)", "CloseHandle(connection)", "CloseHandle(root)"}},
      {"closed, then dropped", 3, true,
       {"CloseHandle(request)", "CloseHandle(connection)", "CloseHandle(root)"}},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    // The script step is taken by the connect.
    if (c.opened >= 2) internet.Expect(Exchange().Named(c.name));
    {
      // The exchange lives in a block of its own, so its destructor has run before the closes are
      // counted. The fake is declared outside and outlives it, as the destructor still calls the
      // service.
      InternetExchange exchange;
      NetPermitRequest permit = Permit();
      if (c.opened >= 1) {
        ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W("agent"))) << c.name;
      }
      if (c.opened >= 2) {
        ASSERT_TRUE(exchange.Connect(kHost.c_str(), 80)) << c.name;
      }
      if (c.opened >= 3) {
        ASSERT_TRUE(exchange.OpenRequest(CORVEL_W("GET"), kPath.c_str(), 0)) << c.name;
        EXPECT_NE(exchange.request(), nullptr) << c.name;
      }
      if (c.closed_early) {
        exchange.Close();
        // Close must also forget the handle, or a later call could use one that is no longer open.
        EXPECT_EQ(exchange.request(), nullptr) << c.name;
      }
    }
    EXPECT_EQ(Closes(internet), c.closes) << c.name;
    EXPECT_EQ(internet.open_handle_count(), 0u) << c.name;
  }
}

TEST_F(InternetExchangeTest, ClosedChainCanBeOpenedAgainFromANewRoot) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  internet.Expect(Exchange().Named("first"));
  internet.Expect(Exchange().Named("second"));
  {
    InternetExchange exchange;
    OpenAndSend(exchange);
    exchange.Close();
    OpenAndSend(exchange);
  }
  const auto roots = internet.roots();
  const auto requests = internet.requests();
  ASSERT_EQ(roots.size(), 2u);
  ASSERT_EQ(requests.size(), 2u);
  // The second request has to hang from the second root. A chain that kept its first root would
  // still send, but on a closed handle.
  EXPECT_EQ(requests[1].root, roots[1].handle);
  // Two chains of three handles each: the reopening neither drops a close of the first chain nor
  // repeats one.
  EXPECT_EQ(Closes(internet).size(), 6u);
  EXPECT_EQ(internet.open_handle_count(), 0u);
}

TEST_F(InternetExchangeTest, BodyReadEndsAsTheAnswerAndTheStopCheckSay) {
  struct Case {
    const char* name;
    Exchange exchange;
    std::size_t ceiling;
    int stop_at_check;  // the stop check that answers true; 0: none does
    std::int32_t result;
    std::size_t kept;
    int checks;  // stop checks made
  };
  // A chunk is read, held against the ceiling, appended, and only then is the stop check asked. So
  // 20000 bytes arrive as 8192, 8192, 3616 and 0, which makes 4 checks. With a ceiling of 16384, a
  // body of 16385 fails on its third chunk of 1 byte, after 2 checks. A failed read is not
  // followed by a check: 8192 and 808 make 2. A stop at the read of 0 wins over the end of the
  // body.
  const Case cases[] = {
      {"whole body: chunks of 8192, then a read of 0", Exchange().RespondWith(200, Bytes(20000)),
       kNoBodyCeiling, 0, BodyReadResult::kEnded, 20000, 4},
      {"empty body", Exchange().RespondWith(200), kNoBodyCeiling, 0, BodyReadResult::kEnded, 0, 1},
      {"read fails midway: what came stays",
       Exchange().RespondWith(200, Bytes(20000)).FailingReadAfter(9000), kNoBodyCeiling, 0,
       BodyReadResult::kReadFailed, 9000, 2},
      {"body of exactly the ceiling is kept", Exchange().RespondWith(200, Bytes(16384)), 16384, 0,
       BodyReadResult::kEnded, 16384, 3},
      {"the chunk past the ceiling is not kept nor checked",
       Exchange().RespondWith(200, Bytes(16385)), 16384, 0, BodyReadResult::kOverCeiling, 16384,
       2},
      {"stop after the first chunk", Exchange().RespondWith(200, Bytes(20000)), kNoBodyCeiling, 1,
       BodyReadResult::kStopped, 8192, 1},
      {"stop is asked after the read of 0 too", Exchange().RespondWith(200, Bytes(100)),
       kNoBodyCeiling, 2, BodyReadResult::kStopped, 100, 2},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    const Exchange script = ExpectNamed(internet, c.exchange, c.name);
    InternetExchange exchange;
    OpenAndSend(exchange);
    BodyBuffer body;
    int checks = 0;
    // The fake itself is passed, not exchange.internet(), so each read goes straight to the script
    // and the number of checks does not depend on the reading thread. The counter is raised before
    // it is compared, so it starts at 1 and a stop_at_check of 0 never matches.
    const std::int32_t result =
        ReadBody(internet, exchange.request(), body, c.ceiling,
                 [&] { return ++checks == c.stop_at_check; });
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(body.size(), c.kept) << c.name;
    // In each case, what is kept must be an unbroken start of the body, also when the read was
    // stopped, failed or went over the ceiling.
    EXPECT_EQ(Held(body), script.response_body.substr(0, c.kept)) << c.name;
    EXPECT_EQ(checks, c.checks) << c.name;
  }
}

TEST_F(InternetExchangeTest, BodyReadWithoutAStopCheckRunsToTheEnd) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  // The two listed pieces add up to 8192, so the last 808 of the 9000 bytes come after the list. A
  // first piece of 1 byte shows that a short read is not taken for the end; only a read of 0 is.
  internet.Expect(Exchange().RespondWith(200, Bytes(9000)).InChunks({1, 8191}));
  InternetExchange exchange;
  OpenAndSend(exchange);
  BodyBuffer body(BodyBuffer::Contents::kSecret);
  // The empty braces stand for no stop check at all, which ReadBody has to accept without calling
  // it.
  EXPECT_EQ(ReadBody(internet, exchange.request(), body, kNoBodyCeiling, {}),
            BodyReadResult::kEnded);
  EXPECT_EQ(Held(body), Bytes(9000));
}

// Reads through the exchange come from its thread, which reads ahead of the
// caller: whatever the pieces the service hands out and whatever the caller
// asks, the bytes come in order, and the last read (an end or a failure)
// answers every later read alike.
TEST_F(InternetExchangeTest, ReadsAheadHandTheBodyOutInOrderAndRepeatTheLastRead) {
  struct Case {
    const char* name;
    Exchange exchange;
    std::uint32_t ask;  // bytes each caller's read asks for
    bool fails;         // the body ends in a failed read
  };
  // The first case mixes pieces smaller and larger than the 8192 asked for, so pieces of 16000
  // have to be split. In the second the caller asks for 3000 at a time and takes a chunk in
  // several parts, whose remainder must be kept for the next read.
  const Case cases[] = {
      {"pieces of every size, reads of 8192",
       Exchange().RespondWith(200, Bytes(30000)).InChunks({1, 8191, 5000, 3, 16000}), 8192,
       false},
      {"reads smaller than the pieces", Exchange().RespondWith(200, Bytes(20000)), 3000, false},
      {"empty body", Exchange().RespondWith(200), 8192, false},
      {"read fails midway", Exchange().RespondWith(200, Bytes(30000)).FailingReadAfter(12000),
       8192, true},
  };
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    const Exchange script = ExpectNamed(internet, c.exchange, c.name);
    InternetExchange exchange;
    OpenAndSend(exchange);
    platform::Internet& guarded = exchange.internet();
    std::string got;
    std::vector<char> chunk(c.ask);
    bool ok = true;
    // The limit of 100 reads turns a body that never ends into a failed comparison instead of a
    // hang; the cases need far fewer.
    for (int reads = 0; reads < 100; ++reads) {
      std::uint32_t count = 1234;
      ok = guarded.ReadData(exchange.request(), chunk.data(), c.ask, &count);
      if (!ok || count == 0) break;
      ASSERT_LE(count, c.ask) << c.name;
      got.append(chunk.data(), count);
    }
    const std::string& body = script.response_body;
    EXPECT_EQ(ok, !c.fails) << c.name;
    EXPECT_EQ(got, c.fails ? body.substr(0, 12000) : body) << c.name;
    for (int again = 0; again < 2; ++again) {
      // The count starts at a value that no read here leaves behind, so a call that returns
      // without setting it is noticed. It must be 0 after a failure too, not only at the end of
      // the body.
      std::uint32_t count = 1234;
      EXPECT_EQ(guarded.ReadData(exchange.request(), chunk.data(), c.ask, &count), !c.fails)
          << c.name;
      EXPECT_EQ(count, 0u) << c.name;
      if (c.fails) {
        // The error belongs to a read made on another thread, and it has to be handed to the
        // caller again on each repeated read.
        EXPECT_EQ(guarded.LastError(), script.read_error) << c.name;
      }
    }
  }
}

// The thread reads a bounded way ahead of a caller that stops taking.
TEST_F(InternetExchangeTest, ReadingAheadStopsAFewChunksPastTheCaller) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  // The body is 128 chunks of 8192 bytes. It has to stay longer than 1 + kReadAheadChunks chunks,
  // otherwise the thread would stop at the end of the body and not at its bound.
  internet.Expect(Exchange().RespondWith(200, Bytes(1024 * 1024)));
  InternetExchange exchange;
  OpenAndSend(exchange);
  char chunk[8192];
  std::uint32_t count = 0;
  ASSERT_TRUE(exchange.internet().ReadData(exchange.request(), chunk, sizeof chunk, &count));
  // The one chunk the caller has taken, plus the full queue behind it.
  const std::size_t most = sizeof chunk * (1 + InternetExchange::kReadAheadChunks);
  const auto read = [&] { return internet.requests()[0].body_bytes_read; };
  // Waits up to a second for the thread to fill its queue, and goes on as soon as it has.
  for (int i = 0; i < 200 && read() < most; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reaching the bound is only half of the check: this pause gives a thread that does not stop
  // there the time to read past it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read(), most);
  exchange.Close();
}

// A caller that finds nothing read yet is woken once a few chunks are in
// (or the body ended), not for each one: its first read returns only after
// the thread has read kChunksPerWake chunks, however slowly they come.
TEST_F(InternetExchangeTest, CallerWaitingForTheBodyIsWokenOncePerFewChunks) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  // Ten chunks must be more than kChunksPerWake, or the end of the body would wake the caller
  // before the count did.
  Exchange script = Exchange().RespondWith(200, Bytes(10 * 8192));
  std::atomic<bool> caller_has_bytes{false};
  std::atomic<int> reads_before_caller_had_bytes{0};
  // Each read waits up to 20 times 5 ms for the caller to return. If the caller were woken at the
  // first chunk, it would set the flag during the second read's wait and the count would stay at
  // 1. Woken after kChunksPerWake chunks, it leaves that many reads to wait in vain and be
  // counted.
  script.before_read = [&](std::size_t) {
    // Each read waits a little for the caller, who has what came before.
    for (int i = 0; i < 20 && !caller_has_bytes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!caller_has_bytes) ++reads_before_caller_had_bytes;
  };
  internet.Expect(script);
  InternetExchange exchange;
  OpenAndSend(exchange);
  char chunk[8192];
  std::uint32_t count = 0;
  ASSERT_TRUE(exchange.internet().ReadData(exchange.request(), chunk, sizeof chunk, &count));
  caller_has_bytes = true;
  EXPECT_EQ(count, sizeof chunk);
  // At least, not exactly: the thread may begin further reads before the woken caller gets to set
  // the flag.
  EXPECT_GE(reads_before_caller_had_bytes, static_cast<int>(InternetExchange::kChunksPerWake));
  exchange.Close();
}

// A close that reads what is left of the body (as Wine's does) must not hold
// the caller: an answer not read to its end is closed on the exchange's own
// thread, child first, while a finished one is closed on the caller's, so
// that its connection is free again when the call returns.
TEST_F(InternetExchangeTest, AnswerNotReadToItsEndIsClosedWithoutHoldingTheCaller) {
  struct Case {
    const char* name;
    bool send;
    std::size_t reads;  // reads of 8192 bytes before the close
    bool closed_by_caller;
  };
  // The body of 10000 bytes takes three reads to finish: 8192, 1808 and the 0 that marks its end.
  // After one read the answer is still unfinished, and a request never sent has no answer to
  // drain, so it too is closed by the caller.
  const Case cases[] = {
      {"never sent", false, 0, true},
      {"sent, body left unread", true, 0, false},
      {"a chunk of the body read", true, 1, false},
      {"body read to its read of 0", true, 3, true},
  };
  for (const Case& c : cases) {
    // All that the hook touches is declared outside the block that holds the fake, so it outlives
    // the fake's threads.
    std::mutex mutex;
    std::condition_variable changed;
    bool caller_left = false;
    bool closed = false;
    bool caller_had_left = false;
    std::thread::id closing_thread;
    const std::thread::id caller = std::this_thread::get_id();
    {
      FakeInternet internet;
      fakes::ScopedService<platform::Internet> installed(internet);
      Exchange script = Exchange().Named(c.name).RespondWith(200, Bytes(10000));
      // The hook notes which thread closes. On the caller's own thread it must not wait, because
      // that thread sets caller_left only after Close returns. On another thread the wait is
      // limited to 5 seconds, so a Close that does hold its caller ends with caller_had_left false
      // and fails the test instead of locking it up.
      script.before_close = [&](std::size_t) {
        std::unique_lock<std::mutex> lock(mutex);
        closing_thread = std::this_thread::get_id();
        // Off the caller's thread, the close lasts until the caller has left.
        if (closing_thread != caller) {
          changed.wait_for(lock, std::chrono::seconds(5), [&] { return caller_left; });
        }
        caller_had_left = caller_left;
        closed = true;
        changed.notify_all();
      };
      internet.Expect(script);
      {
        InternetExchange exchange;
        NetPermitRequest permit = Permit();
        ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W("agent"))) << c.name;
        ASSERT_TRUE(exchange.Connect(kHost.c_str(), 80)) << c.name;
        ASSERT_TRUE(exchange.OpenRequest(CORVEL_W("GET"), kPath.c_str(), 0)) << c.name;
        if (c.send) {
          ASSERT_TRUE(exchange.Send(nullptr, 0, nullptr, 0)) << c.name;
        }
        char chunk[8192];
        for (std::size_t i = 0; i < c.reads; ++i) {
          std::uint32_t got = 0;
          ASSERT_TRUE(
              exchange.internet().ReadData(exchange.request(), chunk, sizeof chunk, &got))
              << c.name;
        }
        exchange.Close();
        // The lock is declared after the exchange and so is released before the exchange's
        // destructor runs; the hook can take the mutex while that happens.
        std::lock_guard<std::mutex> lock(mutex);
        caller_left = true;
        changed.notify_all();
      }
      {
        // The hook can still be running on the other thread here, so the test waits for it to
        // finish before it looks at the closes.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return closed; });
      }
      // The fake's threads are joined as it goes, so the other closes are in.
      for (int i = 0; i < 500 && internet.open_handle_count() > 0; ++i) {
        // The hook returns before its handle is closed, and more closes follow it, so the count of
        // open handles is polled for up to 5 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(Closes(internet), (std::vector<std::string>{"CloseHandle(request)",
                                                            "CloseHandle(connection)",
                                                            "CloseHandle(root)"}))
          << c.name;
    }
    // The fake is gone and its threads are joined, so these variables can be read without the
    // mutex.
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(closing_thread == caller, c.closed_by_caller) << c.name;
    if (!c.closed_by_caller) {
      EXPECT_TRUE(caller_had_left) << c.name << ": Close waited for the close";
    }
  }
}

// ---------------------------------------------------------------------------
// Time limits

constexpr ExchangeLimits kLimits{1111, 2222, 3333};

TEST_F(InternetExchangeTest, EveryHandleGetsTheTimeOutsAndOneDeadlineRunsFromRootToClose) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  internet.Expect(Exchange().RespondWith(200, "body"));
  {
    InternetExchange exchange(kLimits);
    OpenAndSend(exchange);
    // The three limits differ from each other so that a mix-up shows: 3333 may appear only as the
    // timer's time, 1111 and 2222 only among the options.
    EXPECT_EQ(internet.timer_times(), std::vector<std::uint32_t>{3333});
    EXPECT_EQ(internet.running_timer_count(), 1u);
    exchange.Close();
    EXPECT_EQ(internet.running_timer_count(), 0u) << "Close cancels the deadline";
    // A deadline cancelled by Close has not passed, so an exchange that ended in time must not
    // report itself as expired.
    EXPECT_FALSE(exchange.expired());
  }
  std::vector<std::string> got;
  for (const fakes::OptionRecord& option : internet.options()) {
    got.push_back(option.handle_kind + " " + std::to_string(option.option) + "=" +
                  std::to_string(option.value));
  }
  // The order shows that a handle gets its three options before the next one is opened from it.
  // Option 2 takes the connect limit, options 5 and 6 both take the receive limit.
  EXPECT_EQ(got, (std::vector<std::string>{"root 2=1111", "root 5=2222", "root 6=2222",
                                            "connection 2=1111", "connection 5=2222",
                                            "connection 6=2222", "request 2=1111",
                                            "request 5=2222", "request 6=2222"}));
  // One timer in all: connecting, opening the request and sending run on the time started with the
  // root, so slow steps cannot each claim a full deadline.
  EXPECT_EQ(internet.timer_times().size(), 1u);
}

TEST_F(InternetExchangeTest, BuiltLimitsAreTheSettings) {
  const ExchangeLimits built = ExchangeLimits::Built();
  // Compared with the settings' constants and not with numbers, so a changed setting needs no
  // change here, while two crossed fields fail if their values differ.
  EXPECT_EQ(built.connectMs, config::kConnectTimeoutMs);
  EXPECT_EQ(built.receiveMs, config::kReceiveTimeoutMs);
  EXPECT_EQ(built.deadlineMs, config::kExchangeDeadlineMs);
}

// A server that goes quiet under a waiting call: the deadline closes the
// handles, which ends the call, and each handle is still closed only once.
TEST_F(InternetExchangeTest, DeadlineClosesTheHandlesUnderAWaitingCallWhichThenFails) {
  struct Case {
    const char* name;
    Exchange exchange;
    bool waits_in_send;
  };
  // The first script never answers the send. The second lets 10 of its 100 bytes through and then
  // holds the read, so the deadline is met once in each kind of waiting call.
  Exchange silent = Exchange().RespondWith(200, Bytes(100));
  silent.block_send = true;
  Exchange stalled = Exchange().RespondWith(200, Bytes(100));
  stalled.block_read_after = 10;
  const Case cases[] = {{"silent server: the send waits", silent, true},
                        {"stalled body: a read waits", stalled, false}};
  for (const Case& c : cases) {
    FakeInternet internet;
    fakes::ScopedService<platform::Internet> installed(internet);
    const Exchange script = ExpectNamed(internet, c.exchange, c.name);
    InternetExchange exchange(kLimits);
    NetPermitRequest permit = Permit();
    ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W("agent"))) << c.name;
    ASSERT_TRUE(exchange.Connect(kHost.c_str(), 80)) << c.name;
    ASSERT_TRUE(exchange.OpenRequest(CORVEL_W("GET"), kPath.c_str(), 0)) << c.name;
    // The calls have to go through this guarded service. It is what turns handles closed under a
    // waiting call into a failure for the time.
    platform::Internet& guarded = exchange.internet();
    if (c.waits_in_send) {
      EXPECT_FALSE(exchange.Send(nullptr, 0, nullptr, 0)) << c.name;
    } else {
      ASSERT_TRUE(exchange.Send(nullptr, 0, nullptr, 0)) << c.name;
      BodyBuffer body;
      EXPECT_EQ(ReadBody(guarded, exchange.request(), body, kNoBodyCeiling, {}),
                BodyReadResult::kReadFailed)
          << c.name;
      EXPECT_EQ(Held(body), Bytes(10)) << c.name << ": what came before stays";
    }
    // The caller leaves at the deadline, or the closed handle ends the call
    // first: either way it failed for the time.
    const std::uint32_t error = guarded.LastError();
    EXPECT_TRUE(error == platform::kErrorInternetTimeout ||
                error == platform::kErrorInternetOperationCancelled)
        << c.name << ": " << error;
    EXPECT_TRUE(exchange.expired()) << c.name;
    // Checked before Close is called, so these three closes can only be the deadline's own, and in
    // the same order as an ordinary close.
    EXPECT_EQ(Closes(internet), (std::vector<std::string>{"CloseHandle(request)",
                                                          "CloseHandle(connection)",
                                                          "CloseHandle(root)"}))
        << c.name << ": closed by the deadline";
    exchange.Close();
    EXPECT_EQ(Closes(internet).size(), 3u) << c.name << ": Close closes nothing twice";
    EXPECT_EQ(internet.running_timer_count(), 0u) << c.name;
  }
}

// Once the deadline has passed, nothing reaches the service: a handle the
// deadline closed is never used again, whichever call comes next.
TEST_F(InternetExchangeTest, AfterTheDeadlineEveryCallFailsWithoutReachingTheService) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  internet.Expect(Exchange().RespondWith(200, "body").WithHeader("API-RESULT", "1"));
  InternetExchange exchange(kLimits);
  OpenAndSend(exchange);
  // Runs the deadline's call now instead of waiting for 3333 ms, so the exchange has expired when
  // this returns.
  internet.ExpireTimers();
  ASSERT_TRUE(exchange.expired());
  // Counted after the expiry, so what the deadline itself called is already included and only
  // later calls would change the number.
  const std::size_t calls_before = internet.calls().size();
  platform::Internet& guarded = exchange.internet();
  const platform::InternetHandle request = exchange.request();
  char buffer[64] = {};
  std::uint32_t length = sizeof(buffer);
  std::uint32_t got = 99;
  // The calls are made while this array is being filled, in the order written, as the entries of a
  // braced list are evaluated from first to last. LastError below therefore speaks for the last of
  // them.
  const struct {
    const char* name;
    bool ok;
  } results[] = {
      {"ReadData", guarded.ReadData(request, buffer, sizeof(buffer), &got)},
      {"QueryInfoWide", guarded.QueryInfoWide(request, platform::kHttpQueryStatusCode, buffer,
                                              &length, nullptr)},
      {"AddRequestHeadersNarrow",
       guarded.AddRequestHeadersNarrow(request, "A: b\r\n", platform::kTextToTerminator, 0)},
      {"Send", exchange.Send(nullptr, 0, nullptr, 0)},
      {"OpenRequest", exchange.OpenRequest(CORVEL_W("GET"), kPath.c_str(), 0)},
  };
  for (const auto& r : results) EXPECT_FALSE(r.ok) << r.name;
  // It started at 99: a refused read still has to set its count to 0, or a caller that trusts the
  // count would take bytes that never came.
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(guarded.LastError(), platform::kErrorInternetTimeout);
  EXPECT_EQ(internet.calls().size(), calls_before) << "no call reached the service";
  exchange.Close();
  EXPECT_EQ(internet.open_handle_count(), 0u);
}

TEST_F(InternetExchangeTest, ANewRootStartsAFreshDeadline) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  internet.Expect(Exchange().Named("first"));
  internet.Expect(Exchange().RespondWith(200, "second").Named("second"));
  InternetExchange exchange(kLimits);
  OpenAndSend(exchange);
  // The first deadline is spent before the chain is closed, so the second chain shows that
  // OpenRoot clears the expired state and does not only start another timer.
  internet.ExpireTimers();
  exchange.Close();
  OpenAndSend(exchange);
  EXPECT_FALSE(exchange.expired());
  BodyBuffer body;
  EXPECT_EQ(ReadBody(exchange.internet(), exchange.request(), body, kNoBodyCeiling, {}),
            BodyReadResult::kEnded);
  EXPECT_EQ(Held(body), "second");
  // One timer for each root opened, none added by the reads.
  EXPECT_EQ(internet.timer_times().size(), 2u);
}

// The credentials dialog is the user's time: no deadline runs while it is
// up, and a whole one starts after it.
TEST_F(InternetExchangeTest, NoDeadlineRunsWhileTheCredentialsDialogIsUp) {
  FakeInternet internet;
  fakes::ScopedService<platform::Internet> installed(internet);
  fakes::ProxyCheck check = fakes::ProxyCheck::Answering(407);
  internet.Expect(check);
  InternetExchange exchange(kLimits);
  NetPermitRequest permit = Permit();
  ASSERT_TRUE(exchange.OpenRoot(permit, CORVEL_W("")));
  // OpenUrl leads from the root to a request without a separate Connect, and the proxy check
  // answers 407, the status with which a proxy asks for credentials.
  ASSERT_TRUE(exchange.OpenUrl(kUrl.c_str(), 0));
  std::size_t running_in_dialog = 99;
  // The fake's dialog runs on this thread; ask about timers once it is back.
  platform::Internet& guarded = exchange.internet();
  EXPECT_EQ(guarded.ErrorDialog(guarded.DesktopWindow(), exchange.request(),
                                platform::kErrorInternetIncorrectPassword, 0, nullptr),
            platform::kErrorCancelled);
  running_in_dialog = internet.running_timer_count();
  EXPECT_EQ(running_in_dialog, 1u) << "one deadline again after the dialog";
  // Two timers started and one running means that the first was stopped and a new one started with
  // its whole time. A deadline left running through the dialog would give a single entry.
  EXPECT_EQ(internet.timer_times().size(), 2u) << "the first was cancelled for the dialog";
  exchange.Close();
}

// The service's timer itself, as the platform builds it: natively a thread
// of its own, on Windows (the unit tests under Wine) the timer queue.
TEST(InternetTimerTest, FiresOnceUnlessCancelledFirstAndCancelWaitsForItsCall) {
  // No fake is installed here: this is the platform's service, so the delays below are real.
  platform::Internet& service = platform::PlatformInternet();
  struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    int fired = 0;
  };
  const auto expire = [](void* context) {
    auto& count = *static_cast<Count*>(context);
    std::lock_guard<std::mutex> lock(count.mutex);
    ++count.fired;
    count.changed.notify_all();
  };
  {
    Count count;
    platform::InternetTimerHandle timer = service.StartTimer(20, expire, &count);
    ASSERT_NE(timer, nullptr);
    {
      std::unique_lock<std::mutex> lock(count.mutex);
      ASSERT_TRUE(count.changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return count.fired > 0; }));
    }
    // Cancelling after the call has fired must also work. It waits for a call still on its way
    // out, so the count can then be read without the mutex and can leave the scope.
    service.CancelTimer(timer);
    EXPECT_EQ(count.fired, 1);
  }
  {
    Count count;
    // A minute is far longer than the test runs, so the call cannot fire before the cancel. A
    // cancel that waited for the time to run out would show as a test lasting a minute.
    platform::InternetTimerHandle timer = service.StartTimer(60000, expire, &count);
    ASSERT_NE(timer, nullptr);
    service.CancelTimer(timer);
    EXPECT_EQ(count.fired, 0);
  }
  {
    // A call under way when the cancel comes is waited for.
    struct Slow {
      std::atomic<bool> started{false};
      std::atomic<bool> finished{false};
    } slow;
    platform::InternetTimerHandle timer = service.StartTimer(
        0,
        [](void* context) {
          auto& s = *static_cast<Slow*>(context);
          s.started = true;
          // Holds the call open for 100 ms, so that the cancel below meets it halfway.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          s.finished = true;
        },
        &slow);
    ASSERT_NE(timer, nullptr);
    while (!slow.started) std::this_thread::yield();
    // Called only once the call has started, so there is one to wait for. Without that wait
    // finished would still be false, and the call would later write to a local object that no
    // longer exists.
    service.CancelTimer(timer);
    EXPECT_TRUE(slow.finished);
  }
}

}  // namespace
}  // namespace corvel
