#include "center/internal/storage/sqlite/workers.h"

#include <google/protobuf/util/json_util.h>

namespace norvik::storage {
namespace {

int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::system_clock::time_point FromMillis(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// The plain JSON form: proto field names, zero values left out, enums as numbers. A failure to
// encode stores the empty text, which reads back as empty capabilities.
std::string CapabilitiesJson(const center::WorkerCapabilities& caps) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_enums_as_ints = true;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(caps, &text, options).ok()) return "";
  return text;
}

}  // namespace

go::Error SaveWorker(Storage& store, const go::Context& ctx, const std::string& id, const std::string& name,
                     const std::string& endpoint, const center::WorkerCapabilities& caps, int status) {
  const std::string caps_json = CapabilitiesJson(caps);
  return store.ExecuteWrite(ctx, [&](Tx& tx) {
    const int64_t now = NowMS();
    return tx.Exec(
        "INSERT OR REPLACE INTO workers (worker_id, worker_name, worker_endpoint, capabilities_json, status, "
        "registered_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        id, name, endpoint, caps_json, status, now, now);
  });
}

go::Error UpdateWorkerStatus(Storage& store, const go::Context& ctx, const std::string& id, int status) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) {
    return tx.Exec("UPDATE workers SET status = ?, last_seen_at = ? WHERE worker_id = ?", status, NowMS(), id);
  });
}

go::Error DeleteWorker(Storage& store, const go::Context& ctx, const std::string& id) {
  return store.ExecuteWrite(ctx, [&](Tx& tx) { return tx.Exec("DELETE FROM workers WHERE worker_id = ?", id); });
}

go::Error GetWorkers(Storage& store, const go::Context& ctx, std::vector<DBWorker>* workers) {
  workers->clear();
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(
        "SELECT worker_id, worker_name, worker_endpoint, capabilities_json, status, registered_at, last_seen_at "
        "FROM workers",
        &e);
    if (e) return e;
    while (s.Step(&e)) {
      DBWorker w;
      w.worker_id = s.Text(0);
      w.worker_name = s.Text(1);
      w.worker_endpoint = s.Text(2);
      const std::string caps = s.Text(3);
      if (!caps.empty()) {
        // A damaged form is ignored: the worker keeps whatever was decoded.
        google::protobuf::util::JsonParseOptions options;
        options.ignore_unknown_fields = true;
        (void)google::protobuf::util::JsonStringToMessage(caps, &w.capabilities, options);
      }
      w.status = static_cast<int>(s.Int(4));
      w.registered_at = FromMillis(s.Int(5));
      w.last_seen_at = FromMillis(s.Int(6));
      workers->push_back(std::move(w));
    }
    return e;
  });
  if (err) workers->clear();
  return err;
}

}  // namespace norvik::storage
