// The development server's push side, as the test hosts drive it: the
// message-server locator's scripted answers, frames written to a session,
// closed sessions, and the lookups and handshakes in the request log.
#ifndef CORVEL_TESTS_E2E_PUSH_SERVER_ADMIN_H_
#define CORVEL_TESTS_E2E_PUSH_SERVER_ADMIN_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "devserver_admin.h"

namespace corvel::e2e {

// The port of the message server, from the build's settings.
extern const std::uint16_t kPushPort;

// One frame as the server writes it: lead byte, L, identifier (32-bit
// little-endian), payload. length_byte below 0 sends the true L.
struct PushFrame {
  PushFrame(std::uint32_t frame_id, std::string frame_payload = std::string(), int lead_byte = 0,
            int frame_length_byte = -1)
      : id(frame_id), payload(std::move(frame_payload)), lead(lead_byte),
        length_byte(frame_length_byte) {}
  std::uint32_t id;
  std::string payload;
  int lead;
  int length_byte;
};

// The frame's bytes, made by the test itself (for raw writes).
std::string EncodeFrame(const PushFrame& frame);

// How the bytes go out: split at these offsets into separate writes with
// write_gap_ms between them; repeat sends the whole lot that many times,
// interval_us apart (0: back to back).
struct PushWriteOptions {
  std::string sid;  // empty: the server's current session
  std::vector<int> split;
  int write_gap_ms = 0;
  int repeat = 0;
  int interval_us = 0;
};

// A lookup as the request log holds it.
struct LocatorLookup {
  int log_id = 0;
  std::string method;
  std::string path;
  std::string query;
  std::string answered_sid;  // the sid the server issued in its answer, if any
};

// One connection to the message server.
struct PushSession {
  int id = 0;
  std::string handshake;       // the first line the client sent, CR LF included
  bool handshake_complete = false;
  std::string sid;             // as the server read it from the handshake
  bool connected = false;
  std::string closed_by;       // "client", "admin", ... once closed
  int received_after_handshake = 0;
};

// Where the log and the session list stood, to ask for what came after.
struct PushMark {
  int log = 0;
  int session = 0;
};

class PushServerAdmin {
 public:
  explicit PushServerAdmin(const DevServerAdmin& admin) : admin_(admin) {}

  // Writes frames (or raw bytes) to a session; the server's answer lists the
  // writes it made ("written", "writes": [{"bytes", "at"}]).
  Json::Value Send(const std::vector<PushFrame>& frames, const PushWriteOptions& options = {}) const;
  Json::Value SendRaw(const std::string& bytes, const PushWriteOptions& options = {}) const;
  // The server closes one session, or every session.
  void Close(const std::string& sid) const;
  void CloseAll() const;
  // New connections to the message server are refused while set; with
  // for_ms the server listens again by itself that much later.
  void Refuse(bool refuse) const;
  void RefuseFor(int for_ms) const;
  Json::Value Sessions() const;

  // The next count lookups get this answer; ClearLocator returns to the
  // server's own answer (a fresh sid for a server on the push port).
  void ScriptLocator(const std::string& body_text, int status = 200, int count = 1) const;
  void ClearLocator() const;

  PushMark Mark() const;
  // Lookups and connections after the mark, oldest first; Handshakes only
  // the connections whose first line is complete.
  std::vector<LocatorLookup> Lookups(const PushMark& since) const;
  std::vector<PushSession> Connections(const PushMark& since) const;
  std::vector<PushSession> Handshakes(const PushMark& since) const;

 private:
  Json::Value Write(Json::Value request, const PushWriteOptions& options) const;

  const DevServerAdmin& admin_;
};

// A locator answer in the form the library expects.
std::string LocatorAnswer(const std::string& ip, const std::string& port, const std::string& sid,
                          const std::string& status = "ok");

}  // namespace corvel::e2e

#endif  // CORVEL_TESTS_E2E_PUSH_SERVER_ADMIN_H_
