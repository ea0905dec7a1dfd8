#include "vez/ple/forward_session.h"

#include <stdexcept>

#include "mlx/mlx.h"
#include "vez/ple/adapter.h"
#include "vez/ple/cpu_lookup.h"

namespace vez::ple {

namespace mx = mlx::core;

namespace {

bool SamePrefix(const mx::array& a, const mx::array& embeddings) {
  if (a.ndim() + 1 != embeddings.ndim()) return false;
  for (size_t d = 0; d < a.ndim(); ++d) {
    if (a.shape(static_cast<int>(d)) != embeddings.shape(static_cast<int>(d))) return false;
  }
  return true;
}

// Ids outside the vocabulary would otherwise gather some other row (or wrap, for negative ids):
// every path refuses them with the CPU bank's message.
void CheckIds(const mx::array& ids, uint64_t vocab_size) {
  const mx::array bad = mx::logical_or(mx::less(ids, mx::array(int64_t{0})),
                                       mx::greater_equal(ids, mx::array(static_cast<int64_t>(vocab_size))));
  if (!mx::any(bad).item<bool>()) return;
  for (int64_t id : ids.to_vector<int64_t>()) CheckTokenId(id, vocab_size);
}

}  // namespace

RudevEzuForwardSession::RudevEzuForwardSession(const RudevEzuAdapter* adapter, const mx::array& input_embeddings,
                                               const RudevEzuForwardInputs* inputs)
    : adapter_(adapter), input_embeddings_(input_embeddings) {
  const mx::array& emb = *input_embeddings_;
  if (emb.ndim() != 2 && emb.ndim() != 3) {
    throw std::runtime_error("RudevEZU input_embeddings must be [tokens, hidden] or [batch, seq, hidden]");
  }
  position_count_ = 1;
  for (size_t d = 0; d + 1 < emb.ndim(); ++d) position_count_ *= static_cast<uint64_t>(emb.shape(static_cast<int>(d)));
  if (static_cast<uint64_t>(emb.shape(-1)) != adapter_->revision().config.hidden_size) {
    throw std::runtime_error("RudevEZU forward hidden size does not match adapter");
  }
  const RudevEzuAdapterOptions& options = adapter_->options();
  const uint64_t vocab = adapter_->revision().config.vocab_size;
  const bool has_ids = inputs != nullptr && inputs->token_ids.has_value();
  const bool has_mask = inputs != nullptr && inputs->multimodal_mask.has_value();
  const bool device_path = options.lookup_mode == 0 && options.device_token_lookup && has_ids && !has_mask;
  if (has_ids && !SamePrefix(*inputs->token_ids, emb)) {
    throw std::runtime_error("RudevEZU token_ids shape does not match embeddings");
  }
  mx::Shape prefix(emb.shape().begin(), emb.shape().end() - 1);

  std::optional<mx::array> ids;
  if (device_path) {
    text_blend_ = adapter_->unit_blend();
    ids = mx::astype(*inputs->token_ids, mx::int64);
    CheckIds(*ids, vocab);
  } else {
    std::vector<bool> multimodal(position_count_, false);
    const auto read_mask = [&] {
      const std::vector<uint8_t> values =
          mx::astype(mx::astype(*inputs->multimodal_mask, mx::bool_), mx::uint8).to_vector<uint8_t>();
      for (size_t i = 0; i < values.size() && i < multimodal.size(); ++i) multimodal[i] = values[i] != 0;
      return values;
    };
    if (has_ids) {
      const std::vector<int64_t> host_ids = mx::astype(*inputs->token_ids, mx::int64).to_vector<int64_t>();
      if (has_mask) {
        if (!SamePrefix(*inputs->multimodal_mask, emb)) {
          throw std::runtime_error("RudevEZU multimodal_mask shape does not match embeddings");
        }
        read_mask();
      }
      for (uint64_t i = 0; i < position_count_; ++i) {
        if (multimodal[i]) continue;
        text_positions_.push_back(i);
        lookup_token_ids_.push_back(host_ids[i]);
      }
    } else if (has_mask) {
      for (uint8_t v : read_mask()) {
        if (v == 0) throw std::runtime_error("RudevEZU token_ids are required for every text position");
      }
    }
    std::vector<float> blend(position_count_, 0.0f);
    for (uint64_t p : text_positions_) blend[p] = 1.0f;
    mx::Shape blend_shape = prefix;
    blend_shape.push_back(1);
    text_blend_ = HostArrayFromFloats(blend, blend_shape, adapter_->context_norm().weight().dtype());
    if (options.lookup_mode != 0) {
      // The submission is the last step of opening, so a failure above leaves nothing submitted.
      if (adapter_->site_count() > 0) {
        pipeline_ = &adapter_->PipelineForCurrentThread();
        pipeline_->SubmitAll(lookup_token_ids_);
        cpu_lookup_outstanding_ = true;
      }
      return;
    }
    for (int64_t id : lookup_token_ids_) CheckTokenId(id, vocab);
    std::vector<int64_t> placed(position_count_, 0);
    for (size_t j = 0; j < text_positions_.size(); ++j) placed[text_positions_[j]] = lookup_token_ids_[j];
    ids = mx::array(placed.begin(), prefix, mx::int64);
  }
  token_rows_ = mx::take(*adapter_->token_factors(), *ids, 0);
  if (adapter_->site_count() == 0) return;
  if (options.precomputed_site_signals) {
    site_signals_ = adapter_->PrepareAcceleratorSiteSignals(emb, *token_rows_, *text_blend_);
    if (adapter_->direct()) {
      direct_residuals_ = adapter_->PrepareAcceleratorDirectResiduals(*site_signals_);
      mx::async_eval(*direct_residuals_);
    } else {
      mx::async_eval(*site_signals_);
    }
  } else if (options.batched_token_signals) {
    token_signals_ = adapter_->PrepareAcceleratorTokenSignals(emb, *token_rows_);
    mx::async_eval(*token_signals_);
  }
}

RudevEzuForwardSession::~RudevEzuForwardSession() { CancelOutstanding(); }

RudevEzuForwardSession::RudevEzuForwardSession(RudevEzuForwardSession&& other) noexcept { TakeOver(other); }

RudevEzuForwardSession& RudevEzuForwardSession::operator=(RudevEzuForwardSession&& other) noexcept {
  if (this != &other) {
    CancelOutstanding();
    TakeOver(other);
  }
  return *this;
}

void RudevEzuForwardSession::TakeOver(RudevEzuForwardSession& other) {
  adapter_ = other.adapter_;
  pipeline_ = other.pipeline_;
  input_embeddings_ = std::move(other.input_embeddings_);
  cpu_token_signals_ = std::move(other.cpu_token_signals_);
  token_rows_ = std::move(other.token_rows_);
  text_blend_ = std::move(other.text_blend_);
  token_signals_ = std::move(other.token_signals_);
  site_signals_ = std::move(other.site_signals_);
  direct_residuals_ = std::move(other.direct_residuals_);
  lookup_token_ids_ = std::move(other.lookup_token_ids_);
  text_positions_ = std::move(other.text_positions_);
  position_count_ = other.position_count_;
  next_site_ = other.next_site_;
  cpu_lookup_outstanding_ = other.cpu_lookup_outstanding_;
  finished_ = other.finished_;
  other.adapter_ = nullptr;
  other.pipeline_ = nullptr;
  other.cpu_lookup_outstanding_ = false;
  other.finished_ = true;
}

mx::array RudevEzuForwardSession::ApplyAfterLayer(uint64_t layer, const mx::array& hidden) {
  if (finished_ || adapter_ == nullptr) throw std::logic_error("RudevEZU forward session is already finished");
  const auto& sites = adapter_->revision().sites;
  const uint64_t c = next_site_;
  if (c >= sites.size() || layer < sites[c].layer_index) return hidden;
  if (sites[c].layer_index < layer) {
    throw std::runtime_error("RudevEZU decoder execution skipped requested site " + sites[c].name);
  }
  next_site_ = c + 1;
  const mx::array& emb = *input_embeddings_;
  if (adapter_->options().lookup_mode != 0) {
    if (!cpu_token_signals_) {
      // While the lookup still runs, the layers issued so far get to work before this thread blocks.
      std::vector<float> values = pipeline_->Consume([&hidden] { mx::async_eval(hidden); });
      cpu_lookup_outstanding_ = false;
      cpu_token_signals_ = adapter_->StageCpuBatch(emb, values, text_positions_, position_count_);
    }
    return adapter_->ApplySite(c, emb, mx::take(*cpu_token_signals_, static_cast<int>(c), 0), *text_blend_, hidden);
  }
  if (direct_residuals_) {
    mx::array r = mx::take(*direct_residuals_, static_cast<int>(c), static_cast<int>(direct_residuals_->ndim()) - 2);
    if (r.dtype() != hidden.dtype()) r = mx::astype(r, hidden.dtype());
    return mx::add(hidden, r);
  }
  if (site_signals_) {
    return adapter_->ApplyPreparedSite(c, mx::take(*site_signals_, static_cast<int>(c), static_cast<int>(site_signals_->ndim()) - 2),
                                       hidden);
  }
  if (!token_signals_) return adapter_->ApplyAcceleratorSite(c, emb, *token_rows_, *text_blend_, hidden);
  return adapter_->ApplySite(c, emb, mx::take(*token_signals_, static_cast<int>(c), 0), *text_blend_, hidden);
}

void RudevEzuForwardSession::Finish() {
  if (finished_) return;
  if (next_site_ != adapter_->revision().sites.size()) {
    throw std::runtime_error("RudevEZU forward ended before all requested injection sites executed");
  }
  if (cpu_lookup_outstanding_) throw std::logic_error("RudevEZU forward ended with an unconsumed CPU lookup");
  finished_ = true;
}

void RudevEzuForwardSession::CancelOutstanding() {
  if (cpu_lookup_outstanding_ && pipeline_ != nullptr) {
    try {
      pipeline_->Consume(nullptr);
    } catch (...) {
    }
  }
  cpu_lookup_outstanding_ = false;
}

}  // namespace vez::ple
