#include "engine/functions/zudivi/request_transport.h"

#include <thread>

#include "engine/functions/zudivi/control.h"
#include "engine/functions/zudivi/gate.h"
#include "engine/functions/zudivi/router.h"
#include "engine/functions/zudivi/settings.h"
#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace engine::zudivi {

namespace {

namespace zerr = zrpc::errors;

constexpr uint32_t kTracked[] = {kLanguageService, kNLPService, kEmbeddingService, kChatService, kEntityService};

const go::ContextKey<std::shared_ptr<RequestTransport>>& TransportKey() {
  static const go::ContextKey<std::shared_ptr<RequestTransport>> key;
  return key;
}

std::string Text(const json& payload, const char* key) {
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const go::ContextKey<bool>& DrainKey() {
  static const go::ContextKey<bool> key;
  return key;
}

uint32_t TrackedServiceID(uint32_t service_id) {
  if (service_id == kControlPlane) return 0;
  for (uint32_t id : kTracked) {
    if (id == service_id) return id;
  }
  std::shared_ptr<Router> router = CurrentRouter();
  if (!router) return 0;
  const std::string endpoint = router->ServiceEndpoint(service_id);
  if (endpoint.empty()) return 0;
  for (uint32_t id : kTracked) {
    if (router->ServiceEndpoint(id) == endpoint) return id;
  }
  return 0;
}

go::Context NewRequestTransport(const go::Context& ctx, uint32_t service_id, const Payload& payload,
                                std::shared_ptr<RequestTransport>* out) {
  out->reset();
  const uint32_t tracked = TrackedServiceID(service_id);
  if (tracked == 0) return ctx;
  // The transport keeps the caller's context (not the child that carries it), so the child does
  // not hold a reference to itself.
  auto transport = std::make_shared<RequestTransport>(ctx, tracked, payload);
  *out = transport;
  return go::WithValue(ctx, TransportKey(), transport);
}

std::shared_ptr<RequestTransport> TransportFromContext(const go::Context& ctx) {
  const auto* t = ctx.Value(TransportKey());
  return t ? *t : nullptr;
}

std::string AdditionalCancelTask(uint32_t service_id, const json& payload) {
  if (!payload.is_object()) return "";
  switch (service_id) {
    case kLanguageService:
      return Text(payload, "lora_id");
    case kNLPService: {
      const auto it = payload.find("b_service_id");
      if (it == payload.end() || !it->is_number()) return "";
      const double b = it->get<double>();
      if (b == 4) return "intention";
      if (b == 6) return "script_segmenter";
      if (b == 7) return "graph_splitter";
      if (b == 5) {
        const std::string t = Text(payload, "task_type");
        if (t == "chat" || t == "correct" || t == "summary" || t == "classification") return t;
        if (t == "classification_form" || t == "classification_topic" || t == "classification_domain" ||
            t == "classification_keypoints") {
          return "classification";
        }
      }
      return "";
    }
    case kChatService:
      return Text(payload, "chat_action") == "chat_turn" ? "chat_turn" : "";
    case kSpeechService:
    case kSpeakerService: {
      const std::string t = Text(payload, "task_type");
      if (t == "speaker") return "speaker";
      if (t == "embedding") return "audio_embedding";
      if (t == "asr_offline") return "asr_offline";
      return "";
    }
    case kEntityService: {
      const std::string id = Text(payload, "lora_id");
      return id == "ner" || id == "ner_summary" ? id : "";
    }
    case kVideoService: {
      const auto it = payload.find("task_types");
      if (it == payload.end() || !it->is_array() || it->size() != 1 || !(*it)[0].is_string()) return "";
      const std::string t = (*it)[0].get<std::string>();
      if (t == "face" || t == "face_detect") return "face";
      if (t == "shot_label") return "video_shot_label";
      if (t == "extract_subtitle") return "extract_subtitle";
      return "";
    }
    default:
      return "";
  }
}

TransactionCallback RequestTransport::Wrap(TransactionCallback cb) {
  std::weak_ptr<RequestTransport> weak = weak_from_this();
  return [weak, cb = std::move(cb)](bool final, const std::string& payload, const go::Error& err) -> go::Error {
    auto self = weak.lock();
    if (!self) return nullptr;
    if (final) self->terminal_ = true;
    if (!self->abandoned_ && !self->ctx_.IsDone()) {
      if (cb(final, payload, err)) self->abandoned_ = true;
    }
    return nullptr;
  };
}

void RequestTransport::StartCancel(const std::string& transaction_id) {
  std::call_once(cancel_once_, [&] {
    cancel_sent_ = true;
    auto self = shared_from_this();
    std::thread([self, transaction_id] {
      const std::string name = self->service_id_ == kEmbeddingService ? Text(self->payload_.body, "task")
                                                                      : AdditionalCancelTask(self->service_id_, self->payload_.body);
      if (!name.empty()) {
        go::Context ctx = go::WithValue(self->ctx_, DrainKey(), true);
        if (go::Error err = CancelTask(ctx, name, transaction_id)) {
          engine::log::WarnWithContextf(
              ctx, "cancelTasks control failed; original transaction terminal still required: task=%s transaction_id=%s: %v",
              name, transaction_id, err);
        }
      }
      self->cancel_done_.Put(true);
    }).detach();
  });
}

void RequestTransport::Finish(const std::shared_ptr<Service>& client, const std::string& transaction_id,
                              Mailbox<go::Error>& receiver, bool* receiver_taken, go::Error* receiver_err) {
  if (submitted_ && !terminal_) {
    abandoned_ = true;
    StartCancel(transaction_id);
    if (!*receiver_taken) {
      if (auto r = receiver.TakeWithin(CurrentSettings().terminal_drain)) {
        *receiver_err = *r;
        *receiver_taken = true;
      } else {
        RecordCleanupError(ctx_, zerr::Newf(zerr::kDeliveryUncertain, "zudivi transaction %s terminal drain timed out",
                                            transaction_id));
        client->Dispose();
        *receiver_err = receiver.Take();
        *receiver_taken = true;
      }
    }
    if (!terminal_) {
      RecordCleanupError(ctx_, zerr::Newf(zerr::kDeliveryUncertain,
                                          "zudivi transaction %s transport ended without terminal response: %+v",
                                          transaction_id, *receiver_err));
    }
  }
  if (cancel_sent_) cancel_done_.Take();
}

bool RequestInterrupted(const go::Context& ctx, const go::Error& err) {
  if (!err) return false;
  if (ctx.IsDone()) return true;
  return go::Is(err, go::Canceled()) || go::Is(err, go::DeadlineExceeded());
}

void CancelAdditionalRequest(const go::Context& ctx, uint32_t service_id, const Payload& payload,
                             const std::string& transaction_id, const go::Error& err) {
  if (transaction_id.empty() || !RequestInterrupted(ctx, err)) return;
  const std::string name = AdditionalCancelTask(service_id, payload.body);
  if (name.empty()) return;
  if (go::Error cerr = CancelTask(ctx, name, transaction_id)) {
    engine::log::WarnWithContextf(ctx, "cancelTasks failed: task=%s transaction_id=%s: %v", name, transaction_id, cerr);
  }
}

}  // namespace engine::zudivi
