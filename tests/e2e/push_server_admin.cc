#include "push_server_admin.h"

#include <algorithm>
#include <stdexcept>

#ifndef CORVEL_E2E_PUSH_PORT
#error "CORVEL_E2E_PUSH_PORT must be defined by the build"
#endif

namespace corvel::e2e {

const std::uint16_t kPushPort = CORVEL_E2E_PUSH_PORT;

std::string EncodeFrame(const PushFrame& frame) {
  const std::size_t length =
      frame.length_byte >= 0 ? static_cast<std::size_t>(frame.length_byte) : 4 + frame.payload.size();
  if (length > 255) throw std::runtime_error("a frame's L is one byte");
  std::string bytes;
  bytes.push_back(static_cast<char>(frame.lead));
  bytes.push_back(static_cast<char>(length));
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(frame.id >> shift));
  bytes += frame.payload;
  return bytes;
}

Json::Value PushServerAdmin::Write(Json::Value request, const PushWriteOptions& options) const {
  if (!options.sid.empty()) request["sid"] = options.sid;
  if (!options.split.empty()) {
    Json::Value& split = request["split"] = Json::Value(Json::arrayValue);
    for (int offset : options.split) split.append(offset);
  }
  if (options.write_gap_ms > 0) request["write_gap_ms"] = options.write_gap_ms;
  if (options.repeat > 0) request["repeat"] = options.repeat;
  if (options.interval_us > 0) request["interval_us"] = options.interval_us;
  return admin_.Post("/admin/push/send", request);
}

Json::Value PushServerAdmin::Send(const std::vector<PushFrame>& frames,
                                  const PushWriteOptions& options) const {
  Json::Value request;
  Json::Value& list = request["frames"] = Json::Value(Json::arrayValue);
  for (const PushFrame& frame : frames) {
    Json::Value item;
    item["id"] = frame.id;
    item["payload_b64"] = EncodeBase64(frame.payload);
    item["lead"] = frame.lead;
    if (frame.length_byte >= 0) item["length_byte"] = frame.length_byte;
    list.append(item);
  }
  return Write(request, options);
}

Json::Value PushServerAdmin::SendRaw(const std::string& bytes, const PushWriteOptions& options) const {
  Json::Value request;
  request["raw_b64"] = EncodeBase64(bytes);
  return Write(request, options);
}

void PushServerAdmin::Close(const std::string& sid) const {
  Json::Value request;
  request["sid"] = sid;
  admin_.Post("/admin/push/close", request);
}

void PushServerAdmin::CloseAll() const {
  Json::Value request;
  request["all"] = true;
  admin_.Post("/admin/push/close", request);
}

void PushServerAdmin::Refuse(bool refuse) const {
  Json::Value request;
  request["refuse"] = refuse;
  admin_.Post("/admin/push/refuse", request);
}

void PushServerAdmin::RefuseFor(int for_ms) const {
  Json::Value request;
  request["refuse"] = true;
  request["for_ms"] = for_ms;
  admin_.Post("/admin/push/refuse", request);
}

Json::Value PushServerAdmin::Sessions() const { return admin_.Get("/admin/push/sessions"); }

void PushServerAdmin::ScriptLocator(const std::string& body_text, int status, int count) const {
  Json::Value request;
  request["body_text"] = body_text;
  request["status"] = status;
  request["count"] = count;
  admin_.Post("/admin/locator", request);
}

void PushServerAdmin::ClearLocator() const {
  Json::Value request;
  request["clear"] = true;
  admin_.Post("/admin/locator", request);
}

PushMark PushServerAdmin::Mark() const {
  PushMark mark;
  mark.log = admin_.Get("/admin/log?limit=0")["next_id"].asInt() - 1;
  const Json::Value sessions = Sessions()["sessions"];
  for (const Json::Value& session : sessions) {
    mark.session = std::max(mark.session, session["id"].asInt());
  }
  return mark;
}

std::vector<LocatorLookup> PushServerAdmin::Lookups(const PushMark& since) const {
  std::vector<LocatorLookup> lookups;
  for (const Json::Value& entry : admin_.Log(since.log)) {
    if (!entry["parsed"]["lookup"].asBool()) continue;
    LocatorLookup lookup;
    lookup.log_id = entry["id"].asInt();
    lookup.method = entry["method"].asString();
    lookup.path = entry["path"].asString();
    lookup.query = entry["query"].asString();
    lookup.answered_sid = entry["parsed"]["sid"].asString();
    lookups.push_back(lookup);
  }
  return lookups;
}

std::vector<PushSession> PushServerAdmin::Connections(const PushMark& since) const {
  std::vector<PushSession> connections;
  const Json::Value sessions = Sessions()["sessions"];
  for (const Json::Value& entry : sessions) {
    if (entry["id"].asInt() <= since.session) continue;
    PushSession session;
    session.id = entry["id"].asInt();
    session.handshake = DecodeBase64(entry["handshake_b64"].asString());
    session.handshake_complete = entry["handshake_complete"].asBool();
    session.sid = entry["sid"].asString();
    session.connected = entry["connected"].asBool();
    session.closed_by = entry["closed_by"].asString();
    session.received_after_handshake = entry["received_after_handshake"].asInt();
    connections.push_back(session);
  }
  std::sort(connections.begin(), connections.end(),
            [](const PushSession& a, const PushSession& b) { return a.id < b.id; });
  return connections;
}

std::vector<PushSession> PushServerAdmin::Handshakes(const PushMark& since) const {
  std::vector<PushSession> handshakes;
  for (const PushSession& session : Connections(since)) {
    if (session.handshake_complete) handshakes.push_back(session);
  }
  return handshakes;
}

std::string LocatorAnswer(const std::string& ip, const std::string& port, const std::string& sid,
                          const std::string& status) {
  Json::Value answer;
  answer["status"] = status;
  answer["ip"] = ip;
  answer["port"] = port;
  answer["sid"] = sid;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, answer);
}

}  // namespace corvel::e2e
