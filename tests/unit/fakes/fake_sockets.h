#ifndef CORVEL_TESTS_UNIT_FAKES_FAKE_SOCKETS_H_
#define CORVEL_TESTS_UNIT_FAKES_FAKE_SOCKETS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/scoped_service.h"
#include "platform/sockets.h"

namespace corvel::fakes {

// What the wait for a connect in progress (select on the write and exception
// sets, then SO_ERROR) sees.
enum class ConnectOutcome {
  kEstablished,   // in the set, no error pending
  kNeverAnswers,  // not in the set when the limit runs out (answered at once)
  kWaitFails,     // select fails
  kRefused,       // in a set with a refused connect pending
  kUnreadable,    // in the set, but the pending error cannot be read
};

// One step of a socket script. Make them with the functions in `steps`.
struct SocketStep {
  enum class Kind {
    kOpen,            // OpenTcpSocket
    kNonBlocking,     // SetNonBlocking(on)
    kKeepAlive,       // SetKeepAlive(idle, interval)
    kResolve,         // ResolveIPv4(name)
    kConnect,         // Connect(address, port)
    kConnectWait,     // Select(write) on a connect in progress, then PendingError
    kWrite,           // Send
    kWriteBlocked,    // Select(write) on a connected socket: no room
    kWritePollFails,  // Select(write) on a connected socket fails
    kRead,            // Recv
    kReadPollFails,   // Select(read) fails
    kPause,           // holds the code until the test resumes it
  };
  Kind kind = Kind::kPause;
  // kResolve: the name asked for. kWrite: the bytes the send takes (the call
  // must offer them first; it may offer more). kRead: the bytes handed out,
  // over as many recv calls as their capacity needs; none: end of stream.
  std::string bytes;
  // The Winsock error the call fails with; 0: it succeeds.
  std::int32_t error = 0;
  // kResolve: the answer; kConnect: the address expected. Network order.
  std::uint32_t address = 0;
  std::uint16_t port = 0;  // kConnect: expected, host order
  ConnectOutcome outcome = ConnectOutcome::kEstablished;
  std::int32_t seconds = 0;  // kConnectWait: the limit expected
  std::int32_t microseconds = 0;
  std::uint32_t idle_ms = 0;  // kKeepAlive: the times expected
  std::uint32_t interval_ms = 0;
};

// "Write \"Get /s\\r\\n\"", "Read end of stream", "Connect 127.0.0.1:4000 fails 10035", ...
std::string Describe(const SocketStep& step);

namespace steps {
SocketStep Open();
SocketStep OpenFails(std::int32_t error = platform::kWsaEInvalid);
SocketStep NonBlocking();
SocketStep NonBlockingFails(std::int32_t error = platform::kWsaEInvalid);
SocketStep KeepAlive(std::uint32_t idleMs, std::uint32_t intervalMs);
SocketStep KeepAliveFails(std::uint32_t idleMs, std::uint32_t intervalMs,
                          std::int32_t error = platform::kWsaEInvalid);
// `address` dotted, e.g. "127.0.0.1".
SocketStep Resolve(const std::string& name, const char* address);
SocketStep ResolveFails(const std::string& name);
// 0 (connected at once) when `error` is 0; a connect in progress fails with
// WSAEWOULDBLOCK.
SocketStep Connect(const char* address, std::uint16_t port, std::int32_t error = 0);
SocketStep ConnectWait(ConnectOutcome outcome, std::int32_t seconds, std::int32_t microseconds);
// A send taking `bytes`; an empty one sends nothing (returns 0).
SocketStep Write(std::string bytes);
SocketStep WriteError(std::int32_t error);
SocketStep WriteBlocked();
SocketStep WritePollFails(std::int32_t error = platform::kWsaEConnReset);
// Bytes from the peer; empty: end of stream (recv returns 0).
SocketStep Read(std::string bytes);
SocketStep ReadEof();
SocketStep ReadError(std::int32_t error);
SocketStep ReadWouldBlock();  // readable, yet the recv would block
SocketStep ReadPollFails(std::int32_t error = platform::kWsaEConnReset);
SocketStep Pause();
}  // namespace steps

// The sockets service as a script, in the manner of Chromium's scripted
// socket data: one ordered list of steps, numbered from 0, each met by the
// call it names with exactly the arguments it names. A call the script does
// not foresee at that point, or with other arguments or bytes, fails the
// running test naming the step; so does, at Verify or destruction, a step
// left unconsumed, a socket left open or a start-up not cleaned up.
//
// Readiness is the script's: a read poll finds data only when a read (or a
// read poll failure) is next, and otherwise waits out its limit (or until
// the script moves on) and answers 0. A poll for room on a connected socket
// finds room unless a WriteBlocked or WritePollFails step is next, so that
// a send the script does not foresee is caught. Each Open starts a new
// socket, and the steps that follow are for it: a read poll on an older
// one finds nothing, and a send or recv on it fails the test. A Pause holds
// every call that meets it (closes and start-ups aside) inside the fake
// until Resume. Startup, Cleanup, CloseSocket and LastError are not steps.
// Steps may be added while the code runs. Safe from any thread.
class FakeSockets : public platform::Sockets {
 public:
  explicit FakeSockets(std::vector<SocketStep> script = {});
  ~FakeSockets() override;

  void Add(const std::vector<SocketStep>& steps);
  // Lets the code go on past the Pause that is next.
  void Resume();
  // Waits until a call is held at the Pause that is next; whether it came.
  bool WaitUntilPaused(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until every step is consumed; whether it came to that.
  bool WaitUntilDone(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Fails the running test for each step left, each socket open, and
  // start-ups not cleaned up. The destructor does the same.
  void Verify();

  // Every call in order, by name: "Startup(514)", "Cleanup",
  // "OpenTcpSocket", "CloseSocket", "SetNonBlocking(1)", "Resolve(host)",
  // "KeepAlive(idle,interval)", "Connect(a.b.c.d:port)",
  // "Select(read,0,50000)", "Select(write,0,0)", "Select(connect,20,0)",
  // "PendingError", "Send(n)", "Recv". For what the script leaves open:
  // polls, closes and the order around them.
  std::vector<std::string> calls() const;
  std::size_t open_socket_count() const;

  // platform::Sockets
  int Startup(std::uint16_t version) override;
  int Cleanup() override;
  platform::SocketHandle OpenTcpSocket() override;
  int CloseSocket(platform::SocketHandle socket) override;
  int SetNonBlocking(platform::SocketHandle socket, bool on) override;
  int SetKeepAlive(platform::SocketHandle socket, std::uint32_t idleMs,
                   std::uint32_t intervalMs) override;
  bool ResolveIPv4(const char* name, std::uint32_t* address) override;
  int Connect(platform::SocketHandle socket, std::uint32_t address, std::uint16_t port) override;
  int Select(platform::SocketHandle socket, platform::SelectSet set, std::int32_t seconds,
             std::int32_t microseconds) override;
  std::int32_t PendingError(platform::SocketHandle socket) override;
  int Send(platform::SocketHandle socket, const void* bytes, int length) override;
  int Recv(platform::SocketHandle socket, void* buffer, int capacity) override;
  std::int32_t LastError() override;

 private:
  enum class Phase { kFresh, kConnecting, kConnected, kFailed };

  // Records the call, then holds it while a Pause is next.
  void BeginLocked(std::unique_lock<std::mutex>& lock, std::string call);
  void HoldLocked(std::unique_lock<std::mutex>& lock);
  // The next step, or null when the script has run out.
  const SocketStep* NextLocked() const;
  bool NextIsLocked(SocketStep::Kind kind) const;
  void ConsumeLocked();
  // "step 3 (Write \"abc\")", or "the end of the script".
  std::string WhereLocked() const;
  // The phase of an open socket the next steps are for, or null after
  // reporting the misuse.
  Phase* ScriptedLocked(platform::SocketHandle socket, const char* call);
  // Fails the test with the call the script did not foresee.
  void UnexpectedLocked(const std::string& call) const;
  bool DoneLocked() const;
  static int Fail(std::int32_t error);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SocketStep> script_;
  std::size_t next_ = 0;
  std::size_t read_offset_ = 0;          // bytes of the next read step handed out
  bool awaiting_pending_error_ = false;  // the connect wait said "in the set"
  std::size_t held_ = 0;                 // calls held at a Pause
  std::vector<std::string> calls_;
  std::map<platform::SocketHandle, Phase> sockets_;
  platform::SocketHandle current_ = platform::kInvalidSocket;
  platform::SocketHandle next_socket_ = 100;
  std::size_t startups_in_force_ = 0;
};

}  // namespace corvel::fakes

#endif  // CORVEL_TESTS_UNIT_FAKES_FAKE_SOCKETS_H_
