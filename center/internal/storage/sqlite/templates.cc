#include "center/internal/storage/sqlite/templates.h"

#include <openssl/evp.h>

#include <chrono>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "center/genpb/json_text.h"
#include "go/format.h"

namespace norvik::storage {
namespace {

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// One line, proto field names, default values left out, enums by name.
go::Error TemplateJson(const center::WorkflowTemplate& t, std::string* out) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  auto status = google::protobuf::util::MessageToJsonString(t, out, options);
  if (!status.ok()) return go::New(status.ToString());
  return nullptr;
}

go::Error SnapshotTx(Tx& tx, const TemplateMap& loaded) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (const auto& [id, versions] : loaded) {
    for (const auto& [version, tmpl] : versions) {
      if (tmpl == nullptr || tmpl->template_id().empty() || tmpl->template_version().empty()) {
        return go::New("template snapshot requires non-empty template_id and template_version");
      }
      std::string definition;
      if (go::Error err = TemplateJson(*tmpl, &definition)) {
        return go::Errorf("marshal template %s:%s: %w", tmpl->template_id(), tmpl->template_version(), err);
      }
      nlohmann::json labels = nlohmann::json::object();
      for (const auto& [key, value] : tmpl->labels()) labels[key] = value;
      if (go::Error err = tx.Exec(
              "INSERT INTO workflow_templates (template_id, template_version, display_name, description, "
              "source_path, source_hash, labels_json, definition_json, loaded_at, deprecated) "
              "VALUES (?, ?, ?, ?, '', ?, ?, ?, ?, 0) "
              "ON CONFLICT(template_id, template_version) DO UPDATE SET definition_json = excluded.definition_json "
              "WHERE workflow_templates.definition_json IS NULL OR workflow_templates.definition_json = ''",
              tmpl->template_id(), tmpl->template_version(), tmpl->display_name(), tmpl->description(),
              Sha256Hex(definition), center::EncodeJson(labels), definition, now)) {
        return go::Errorf("snapshot template %s:%s: %w", tmpl->template_id(), tmpl->template_version(), err);
      }
    }
  }
  return nullptr;
}

TemplateMap Clone(const TemplateMap& loaded) {
  TemplateMap out;
  for (const auto& [id, versions] : loaded) {
    auto& copy = out[id];
    for (const auto& [version, tmpl] : versions) {
      if (tmpl != nullptr) copy[version] = std::make_shared<center::WorkflowTemplate>(*tmpl);
    }
  }
  return out;
}

}  // namespace

go::Error ResolveWorkflowTemplates(Storage& store, const go::Context& ctx, const TemplateMap& loaded,
                                   TemplateMap* resolved) {
  if (go::Error err = store.ExecuteWrite(ctx, [&](Tx& tx) { return SnapshotTx(tx, loaded); })) return err;
  TemplateMap out = Clone(loaded);
  go::Error err = store.Read(ctx, [&](Conn& db) -> go::Error {
    go::Error e;
    Stmt s = db.Prepare(
        "SELECT template_id, template_version, definition_json FROM workflow_templates "
        "WHERE definition_json IS NOT NULL AND definition_json <> ''",
        &e);
    if (e) return go::Errorf("load template snapshots: %w", e);
    while (s.Step(&e)) {
      const std::string id = s.Text(0), version = s.Text(1);
      auto tmpl = std::make_shared<center::WorkflowTemplate>();
      google::protobuf::util::JsonParseOptions options;  // undefined members are an error
      auto status = google::protobuf::util::JsonStringToMessage(s.Text(2), tmpl.get(), options);
      if (!status.ok()) {
        return go::Errorf("decode template snapshot %s:%s: %w", id, version, go::New(status.ToString()));
      }
      if (tmpl->template_id() != id || tmpl->template_version() != version) {
        return go::Errorf("template snapshot key mismatch: row=%s:%s definition=%s:%s", id, version,
                          tmpl->template_id(), tmpl->template_version());
      }
      out[id][version] = std::move(tmpl);
    }
    if (e) return go::Errorf("iterate template snapshots: %w", e);
    return nullptr;
  });
  if (err) return err;
  *resolved = std::move(out);
  return nullptr;
}

}  // namespace norvik::storage
