// The engine's wire schemas as their clients see them: file names and imports, every service
// and method path with its streaming kind, where each request keeps its body, which fields keep
// presence, and the JSON names. The tables are the contract the front end, the workflow worker,
// the MCP server and the worker manager were built against; a difference here breaks a peer.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "ai_chat.pb.h"
#include "annotator.pb.h"
#include "asr.pb.h"
#include "asr_summary.pb.h"
#include "asr_translate.pb.h"
#include "asset_manager.pb.h"
#include "chat.pb.h"
#include "clip.pb.h"
#include "common.pb.h"
#include "extract_subtitle.pb.h"
#include "faceset.pb.h"
#include "greeting.grpc.pb.h"
#include "media.pb.h"
#include "nvk/workermgr/v1/worker.grpc.pb.h"
#include "query_recommend.pb.h"
#include "rerank.pb.h"
#include "search_orchestrator.pb.h"
#include "segment.pb.h"
#include "settings.pb.h"
#include "speaker.pb.h"
#include "svg_generator.pb.h"
#include "system.grpc.pb.h"
#include "vlm.pb.h"
#include "voice.pb.h"
#include "zrpc/common/common.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// A schema's descriptor joins the generated pool only when its generated code is linked in,
// and a static library contributes only what something refers to; touch one message of each.
const DescriptorPool* Pool() {
  static const bool linked = [] {
    const Descriptor* any[] = {
        ai_chat::SummaryRequest::descriptor(),
        annotator::TagRequest::descriptor(),
        asr::RecognizeRequest::descriptor(),
        asr_summary::Template::descriptor(),
        asr_translate::TranslateRequest::descriptor(),
        asset_manager::FilePerson::descriptor(),
        chat::TurnRequest::descriptor(),
        clip::AddRequest::descriptor(),
        common::Clip::descriptor(),
        extract_subtitle::ExtractSubtitleRequest::descriptor(),
        faceset::DetectRequest::descriptor(),
        GreetingResponse::descriptor(),
        media::MediaClip::descriptor(),
        nvk::workermgr::v1::TaskRef::descriptor(),
        query_recommend::SummaryRequest::descriptor(),
        rerank::RerankRequest::descriptor(),
        search_orchestrator::SearchRequest::descriptor(),
        segment::SegmentRequest::descriptor(),
        settings::UpdateDataBridgeRequest::descriptor(),
        speaker::FileSpeaker::descriptor(),
        svg_generator::GenerateBipartiteGraphRequest::descriptor(),
        system_pb::StoreUpgrade::descriptor(),
        vlm::AddRequest::descriptor(),
        voice::AddRequest::descriptor(),
        zrpc::common::RequestHead::descriptor(),
    };
    for (const Descriptor* d : any) EXPECT_NE(d, nullptr);
    return true;
  }();
  (void)linked;
  return DescriptorPool::generated_pool();
}

// Every schema file the engine serves or calls, with its package and imports in order
// ("+" marks a public import).
struct FileRow {
  const char* name;
  const char* package;
  std::vector<std::string> imports;
};

const std::vector<FileRow>& Files() {
  static const std::vector<FileRow> rows = {
      {"zrpc/common/common.proto", "zrpc.common", {}},
      {"common.proto", "common", {}},
      {"vlm.proto", "vlm", {"+zrpc/common/common.proto", "common.proto"}},
      {"faceset.proto", "faceset", {"+zrpc/common/common.proto", "common.proto"}},
      {"segment.proto", "segment", {"+zrpc/common/common.proto"}},
      {"speaker.proto", "speaker", {"+zrpc/common/common.proto", "common.proto"}},
      {"asset_manager.proto", "asset_manager", {"+zrpc/common/common.proto", "common.proto"}},
      {"media.proto", "media", {"+zrpc/common/common.proto", "common.proto"}},
      {"clip.proto", "clip", {"zrpc/common/common.proto", "common.proto"}},
      {"voice.proto", "voice", {"zrpc/common/common.proto", "common.proto"}},
      {"search_orchestrator.proto", "search_orchestrator", {"zrpc/common/common.proto"}},
      {"rerank.proto", "rerank", {"zrpc/common/common.proto", "common.proto"}},
      {"query_recommend.proto", "query_recommend", {"zrpc/common/common.proto"}},
      {"greeting.proto", "", {"zrpc/common/common.proto"}},
      {"settings.proto", "settings", {"zrpc/common/common.proto"}},
      {"asr.proto", "asr", {"zrpc/common/common.proto", "common.proto", "speaker.proto"}},
      {"asr_summary.proto", "asr_summary", {"zrpc/common/common.proto", "common.proto"}},
      {"asr_translate.proto", "asr_translate", {"zrpc/common/common.proto"}},
      {"extract_subtitle.proto", "extract_subtitle", {"zrpc/common/common.proto"}},
      {"ai_chat.proto", "ai_chat", {"zrpc/common/common.proto", "common.proto"}},
      {"chat.proto", "chat", {"zrpc/common/common.proto"}},
      {"svg_generator.proto", "svg_generator", {"zrpc/common/common.proto"}},
      {"annotator.proto", "annotator", {"zrpc/common/common.proto", "common.proto"}},
      {"system.proto", "system", {"zrpc/common/common.proto"}},
      {"nvk/workermgr/v1/worker.proto",
       "nvk.workermgr.v1",
       {"google/protobuf/duration.proto", "google/protobuf/empty.proto",
        "google/protobuf/timestamp.proto"}},
  };
  return rows;
}

// The generated pool loads a file on first lookup; the headers above link every file in.
const FileDescriptor* File(const std::string& name) {
  const FileDescriptor* f = Pool()->FindFileByName(name);
  EXPECT_NE(f, nullptr) << name;
  return f;
}

std::vector<const FileDescriptor*> AllFiles() {
  std::vector<const FileDescriptor*> out;
  for (const auto& row : Files()) {
    if (const auto* f = File(row.name)) out.push_back(f);
  }
  return out;
}

void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>* out) {
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

std::vector<const Descriptor*> Messages(const FileDescriptor* f) {
  std::vector<const Descriptor*> out;
  for (int i = 0; i < f->message_type_count(); ++i) CollectMessages(f->message_type(i), &out);
  return out;
}

int EnumCount(const FileDescriptor* f) {
  int n = f->enum_type_count();
  for (const Descriptor* d : Messages(f)) n += d->enum_type_count();
  return n;
}

TEST(SchemaFiles, NamesPackagesAndImports) {
  for (const auto& row : Files()) {
    SCOPED_TRACE(row.name);
    const FileDescriptor* f = File(row.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), row.package);
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) {
      bool is_public = false;
      for (int j = 0; j < f->public_dependency_count(); ++j) {
        if (f->public_dependency(j) == f->dependency(i)) is_public = true;
      }
      imports.push_back((is_public ? "+" : "") + f->dependency(i)->name());
    }
    EXPECT_EQ(imports, row.imports);
  }
}

// Where the schemas state how many messages and enums a file declares (map entries and
// nested messages included).
TEST(SchemaFiles, MessageAndEnumCounts) {
  struct Row {
    const char* file;
    int top_level, all_messages, enums;
  };
  const Row rows[] = {
      {"zrpc/common/common.proto", 8, 8, 1},
      {"common.proto", 13, 14, 4},
      {"vlm.proto", 24, 57, 2},
      {"faceset.proto", 11, 26, 0},
      {"segment.proto", 6, 20, 0},
      {"speaker.proto", 7, 12, 0},
      {"asset_manager.proto", 8, 13, 0},
      {"asr.proto", 10, 28, 0},
      {"asr_summary.proto", 4, 9, 1},
      {"asr_translate.proto", 2, 4, 0},
      {"extract_subtitle.proto", 2, 7, 0},
      {"nvk/workermgr/v1/worker.proto", 10, 10, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const FileDescriptor* f = File(row.file);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->message_type_count(), row.top_level);
    EXPECT_EQ(static_cast<int>(Messages(f).size()), row.all_messages);
    EXPECT_EQ(EnumCount(f), row.enums);
  }
  // The speech schema has one real oneof: the payload of a live-transcription message.
  int real_oneofs = 0;
  for (const Descriptor* d : Messages(File("asr.proto"))) real_oneofs += d->real_oneof_decl_count();
  EXPECT_EQ(real_oneofs, 1);
}

enum Kind { kUnary, kServerStream, kClientStream, kBidi };

struct MethodRow {
  const char* path;
  const char* request;
  const char* response;
  Kind kind;
};

// Every method of every service, in declaration order within each service.
const std::vector<MethodRow>& Methods() {
  static const std::vector<MethodRow> rows = {
      {"/vlm.Vlm/Add", "vlm.AddRequest", "vlm.AddResponse", kServerStream},
      {"/vlm.Vlm/Remove", "vlm.RemoveRequest", "zrpc.common.EmptyResponse", kUnary},
      {"/vlm.Vlm/SearchText", "vlm.SearchTextRequest", "vlm.SearchTextResponse", kUnary},
      {"/vlm.Vlm/AddClips", "vlm.AddClipsRequest", "vlm.AddClipsResponse", kUnary},
      {"/vlm.Vlm/AddClipsByContentType", "vlm.AddClipsByContentTypeRequest",
       "vlm.AddClipsByContentTypeResponse", kServerStream},
      {"/vlm.Vlm/AddDescriptionEmbeddings", "vlm.AddDescriptionEmbeddingsRequest",
       "vlm.AddDescriptionEmbeddingsResponse", kServerStream},
      {"/vlm.Vlm/AddSegmentImageEmbeddings", "vlm.AddSegmentImageEmbeddingsRequest",
       "vlm.AddSegmentImageEmbeddingsResponse", kServerStream},
      {"/vlm.Vlm/QueryClips", "vlm.QueryClipsRequest", "vlm.SearchTextResponse", kUnary},
      {"/vlm.Vlm/UpdateClipsStatus", "vlm.UpdateClipsStatusRequest", "zrpc.common.EmptyResponse",
       kUnary},
      {"/vlm.Vlm/GetSegments", "vlm.GetSegmentsRequest", "vlm.GetSegmentsResponse",
       kServerStream},
      {"/vlm.Vlm/ImportPack", "vlm.ImportPackRequest", "vlm.ImportPackResponse", kUnary},
      {"/vlm.Vlm/RemovePack", "vlm.RemovePackRequest", "zrpc.common.EmptyResponse", kUnary},

      {"/faceset.Faceset/Detect", "faceset.DetectRequest", "faceset.DetectResponse", kUnary},
      {"/faceset.Faceset/AddFace", "faceset.AddFaceRequest", "faceset.AddFaceResponse", kUnary},
      {"/faceset.Faceset/RemoveFaces", "faceset.RemoveFacesRequest",
       "faceset.RemoveFacesResponse", kUnary},
      {"/faceset.Faceset/BindingFace", "faceset.BindingFaceRequest", "zrpc.common.EmptyResponse",
       kUnary},
      {"/faceset.Faceset/Match", "faceset.MatchRequest", "faceset.MatchResponse", kUnary},
      {"/faceset.Faceset/MergeFaceDB", "faceset.MergeFaceDBRequest",
       "faceset.MergeFaceDBResponse", kUnary},

      {"/segment.Segment/Segment", "segment.SegmentRequest", "segment.SegmentResponse",
       kServerStream},
      {"/segment.Segment/ScriptCut", "segment.ScriptCutRequest", "segment.ScriptCutResponse",
       kServerStream},
      {"/segment.Segment/MomentGeneration", "segment.MomentGenerationRequest",
       "segment.MomentGenerationResponse", kServerStream},

      {"/speaker.Speaker/MatchFileSpeakers", "speaker.MatchFileSpeakersRequest",
       "speaker.DiarizationResponse", kServerStream},
      {"/speaker.Speaker/Diarization", "speaker.DiarizationRequest",
       "speaker.DiarizationResponse", kServerStream},
      {"/speaker.Speaker/Detect", "speaker.DetectRequest", "speaker.DetectResponse",
       kServerStream},

      {"/asset_manager.AssetManager/Analyse", "asset_manager.AnalyseRequest",
       "asset_manager.AnalyseResponse", kServerStream},
      {"/asset_manager.AssetManager/MatchFilePersons", "asset_manager.MatchFilePersonsRequest",
       "asset_manager.AMAnalyseVideoResponse", kBidi},
      {"/asset_manager.AssetManager/AnalyseVideo", "asset_manager.AMAnalyseVideoRequest",
       "asset_manager.AMAnalyseVideoResponse", kServerStream},
      {"/asset_manager.AssetManager/AnalyseVideoTags", "asset_manager.AMAnalyseVideoRequest",
       "asset_manager.AMAnalyseVideoResponse", kServerStream},

      {"/media.Media/Evaluate", "media.EvaluateRequest", "media.EvaluateResponse", kServerStream},
      {"/media.Media/Estimate", "media.EstimateRequest", "media.EstimateResponse", kUnary},
      {"/media.Media/Aggregate", "media.AggregateRequest", "media.AggregateResponse", kUnary},

      {"/clip.Clip/Add", "clip.AddRequest", "clip.AddResponse", kServerStream},
      {"/clip.Clip/AddImageClip", "clip.AddImageClipRequest", "zrpc.common.EmptyResponse",
       kUnary},
      {"/clip.Clip/Remove", "clip.RemoveRequest", "zrpc.common.EmptyResponse", kUnary},
      {"/clip.Clip/SearchText", "clip.SearchTextRequest", "clip.SearchTextResponse", kUnary},
      {"/clip.Clip/AddClips", "clip.AddClipsRequest", "clip.AddClipsResponse", kUnary},
      {"/clip.Clip/QueryClips", "clip.QueryClipsRequest", "clip.SearchTextResponse", kUnary},
      {"/clip.Clip/UpdateImageClipsStatus", "clip.UpdateImageClipsStatusRequest",
       "zrpc.common.EmptyResponse", kUnary},
      {"/clip.Clip/ImportPack", "clip.ImportPackRequest", "clip.ImportPackResponse", kUnary},
      {"/clip.Clip/RemovePack", "clip.RemovePackRequest", "zrpc.common.EmptyResponse", kUnary},

      {"/voice.Voice/Add", "voice.AddRequest", "voice.AddResponse", kUnary},
      {"/voice.Voice/UpdateVoice", "voice.UpdateVoiceRequest", "zrpc.common.EmptyResponse",
       kUnary},
      {"/voice.Voice/Delete", "voice.DeleteRequest", "zrpc.common.EmptyResponse", kUnary},
      {"/voice.Voice/Match", "voice.MatchRequest", "voice.MatchResponse", kUnary},
      {"/voice.Voice/Attach", "voice.AttachRequest", "voice.AttachResponse", kUnary},
      {"/voice.Voice/TryAttach", "voice.TryAttachRequest", "voice.TryAttachResponse", kUnary},
      {"/voice.Voice/PickupVoices", "voice.PickupVoicesRequest", "voice.PickupVoicesResponse",
       kUnary},
      {"/voice.Voice/MergeVoiceDB", "voice.MergeVoiceDBRequest", "voice.MergeVoiceDBResponse",
       kUnary},

      {"/search_orchestrator.SearchOrchestrator/Search", "search_orchestrator.SearchRequest",
       "search_orchestrator.SearchResponse", kServerStream},

      {"/rerank.Rerank/Rerank", "rerank.RerankRequest", "rerank.RerankResponse", kServerStream},
      {"/rerank.Rerank/AIOverview", "rerank.AIOverviewRequest", "rerank.AIOverviewResponse",
       kServerStream},

      {"/query_recommend.QueryRecommend/Summary", "query_recommend.SummaryRequest",
       "query_recommend.SummaryResponse", kUnary},
      {"/query_recommend.QueryRecommend/Recommend", "query_recommend.QueryRecommendRequest",
       "query_recommend.QueryRecommendResponse", kServerStream},

      {"/Greeting/SayHello", "zrpc.common.EmptyRequest", "GreetingResponse", kUnary},

      {"/settings.Settings/UpdateDataBridge", "settings.UpdateDataBridgeRequest",
       "zrpc.common.EmptyResponse", kUnary},

      {"/asr.Asr/Recognize", "asr.RecognizeRequest", "asr.RecognizeResponse", kServerStream},
      {"/asr.Asr/StreamRecognize", "asr.StreamRecognizeRequest", "asr.StreamRecognizeResponse",
       kBidi},
      {"/asr.Asr/Correct", "asr.CorrectRequest", "asr.CorrectResponse", kServerStream},
      {"/asr.Asr/IsCorrectionSupported", "asr.IsCorrectionSupportedRequest",
       "asr.IsCorrectionSupportedResponse", kUnary},
      {"/asr.Asr/PostProcess", "asr.PostProcessRequest", "asr.PostProcessResponse", kUnary},

      {"/asr_summary.AsrSummary/Summary", "asr_summary.SummaryRequest",
       "asr_summary.SummaryResponse", kServerStream},
      {"/asr_summary.AsrSummary/TemplateList", "zrpc.common.EmptyRequest",
       "asr_summary.TemplateListResponse", kUnary},

      {"/asr_translate.AsrTranslate/Translate", "asr_translate.TranslateRequest",
       "asr_translate.TranslateResponse", kServerStream},

      {"/extract_subtitle.ExtractSubtitle/ExtractSubtitle",
       "extract_subtitle.ExtractSubtitleRequest", "extract_subtitle.ExtractSubtitleResponse",
       kServerStream},

      {"/ai_chat.AIChat/QueryIntention", "ai_chat.QueryIntentionRequest",
       "ai_chat.QueryIntentionResponse", kUnary},
      {"/ai_chat.AIChat/Summary", "ai_chat.SummaryRequest", "ai_chat.SummaryResponse",
       kServerStream},
      {"/ai_chat.AIChat/CalculateSimilarity", "ai_chat.CalculateSimilarityRequest",
       "ai_chat.CalculateSimilarityResponse", kUnary},
      {"/ai_chat.AIChat/ClusterStrings", "ai_chat.ClusterStringsRequest",
       "ai_chat.ClusterStringsResponse", kUnary},
      {"/ai_chat.AIChat/GlobalSummary", "ai_chat.GlobalSummaryRequest",
       "ai_chat.GlobalSummaryResponse", kUnary},
      {"/ai_chat.AIChat/IntentClassify", "ai_chat.IntentClassifyRequest",
       "ai_chat.IntentClassifyResponse", kUnary},

      {"/chat.Chat/OpenSession", "chat.OpenSessionRequest", "chat.OpenSessionResponse", kUnary},
      {"/chat.Chat/CloseSession", "chat.CloseSessionRequest", "zrpc.common.EmptyResponse",
       kUnary},
      {"/chat.Chat/DeleteSession", "chat.DeleteSessionRequest", "zrpc.common.EmptyResponse",
       kUnary},
      {"/chat.Chat/ResetSession", "chat.ResetSessionRequest", "chat.OpenSessionResponse", kUnary},
      {"/chat.Chat/GetSession", "chat.GetSessionRequest", "chat.GetSessionResponse", kUnary},
      {"/chat.Chat/ListSessions", "zrpc.common.EmptyRequest", "chat.ListSessionsResponse",
       kUnary},
      {"/chat.Chat/Turn", "chat.TurnRequest", "chat.TurnResponse", kServerStream},

      {"/svg_generator.SvgGenerator/GenerateBipartiteGraph",
       "svg_generator.GenerateBipartiteGraphRequest",
       "svg_generator.GenerateBipartiteGraphResponse", kUnary},

      {"/annotator.Annotator/Tag", "annotator.TagRequest", "annotator.TagResponse",
       kServerStream},
      {"/annotator.Annotator/CameraTag", "annotator.CameraTagRequest",
       "annotator.CameraTagResponse", kServerStream},
      {"/annotator.Annotator/AssetClassification", "annotator.AssetClassificationRequest",
       "annotator.AssetClassificationResponse", kServerStream},
      {"/annotator.Annotator/ExtractKeywords", "annotator.ExtractKeywordsRequest",
       "annotator.ExtractKeywordsResponse", kServerStream},
      {"/annotator.Annotator/GenerateTitle", "annotator.GenerateTitleRequest",
       "annotator.GenerateTitleResponse", kServerStream},
      {"/annotator.Annotator/MultiModelClassification",
       "annotator.MultiModelClassificationRequest", "annotator.MultiModelClassificationResponse",
       kServerStream},

      {"/system.System/Statistics", "zrpc.common.EmptyRequest", "system.StatisticsResponse",
       kUnary},
      {"/system.System/Cleanup", "system.CleanupRequest", "zrpc.common.EmptyResponse", kUnary},
      {"/system.System/PreRun", "system.PreRunRequest", "system.PreRunResponse", kUnary},
      {"/system.System/AllTasks", "zrpc.common.EmptyRequest", "system.AllTasksResponse", kUnary},
      {"/system.System/UpgradeStatus", "zrpc.common.EmptyRequest",
       "system.UpgradeStatusResponse", kUnary},
      {"/system.System/PrepareSearch", "system.EngineHandoffRequest",
       "system.EngineHandoffResponse", kUnary},
      {"/system.System/EngineStatus", "zrpc.common.EmptyRequest", "system.EngineHandoffResponse",
       kUnary},
      {"/system.System/ResumeEngines", "system.EngineHandoffRequest",
       "system.EngineHandoffResponse", kUnary},

      {"/nvk.workermgr.v1.WorkerManagerService/RegisterWorker",
       "nvk.workermgr.v1.RegisterWorkerRequest", "nvk.workermgr.v1.RegisterWorkerResponse",
       kUnary},
      {"/nvk.workermgr.v1.WorkerManagerService/GetTask", "nvk.workermgr.v1.GetTaskRequest",
       "nvk.workermgr.v1.GetTaskResponse", kUnary},
      {"/nvk.workermgr.v1.WorkerManagerService/ReportProgress",
       "nvk.workermgr.v1.ReportProgressRequest", "google.protobuf.Empty", kUnary},
      {"/nvk.workermgr.v1.WorkerManagerService/UnregisterWorker",
       "nvk.workermgr.v1.UnregisterWorkerRequest", "google.protobuf.Empty", kUnary},
  };
  return rows;
}

Kind KindOf(const google::protobuf::MethodDescriptor* m) {
  if (m->client_streaming()) return m->server_streaming() ? kBidi : kClientStream;
  return m->server_streaming() ? kServerStream : kUnary;
}

TEST(SchemaServices, EveryMethodPathAndKind) {
  // Walk the files' services in declaration order and compare with the table row by row, so a
  // missing, extra, renamed or reordered method shows up.
  std::vector<std::string> got, want;
  for (const FileDescriptor* f : AllFiles()) {
    for (int s = 0; s < f->service_count(); ++s) {
      const auto* service = f->service(s);
      for (int i = 0; i < service->method_count(); ++i) {
        const auto* m = service->method(i);
        got.push_back("/" + service->full_name() + "/" + m->name() + " " +
                      m->input_type()->full_name() + " -> " + m->output_type()->full_name() +
                      " kind " + std::to_string(KindOf(m)));
      }
    }
  }
  for (const MethodRow& row : Methods()) {
    want.push_back(std::string(row.path) + " " + row.request + " -> " + row.response + " kind " +
                   std::to_string(row.kind));
  }
  EXPECT_EQ(got, want);
}

TEST(SchemaServices, GreetingHasNoPackage) {
  EXPECT_NE(Pool()->FindMethodByName("Greeting.SayHello"), nullptr);
  EXPECT_EQ(Pool()->FindServiceByName("greeting.Greeting"), nullptr);
  EXPECT_EQ(std::string(Greeting::service_full_name()), "Greeting");
}

TEST(SchemaServices, SystemPackageKeepsItsWireName) {
  // The C++ namespace is renamed; the service on the wire is still system.System.
  EXPECT_EQ(std::string(system_pb::System::service_full_name()), "system.System");
  EXPECT_EQ(system_pb::StoreUpgrade::descriptor()->full_name(), "system.StoreUpgrade");
}

// Every request opens with its RequestHead as field 1 and every response with its
// ResponseHead; the body is `data`, field 2 except where a schema placed it elsewhere.
TEST(SchemaMessages, HeadIsFieldOneAndDataWhereExpected) {
  const std::map<std::string, int> data_elsewhere = {
      {"vlm.AddRequest", 5},
      {"clip.AddRequest", 5},
      {"clip.AddImageClipRequest", 5},
      {"asset_manager.AMAnalyseVideoRequest", 5},
      {"annotator.CameraTagRequest", 5},
      {"annotator.MultiModelClassificationRequest", 5},
      {"search_orchestrator.SearchResponse", 3},
  };
  int headed = 0;
  for (const FileDescriptor* f : AllFiles()) {
    for (const Descriptor* d : Messages(f)) {
      const FieldDescriptor* head = d->FindFieldByName("head");
      if (head == nullptr || head->message_type() == nullptr ||
          head->message_type()->file()->name() != "zrpc/common/common.proto") {
        continue;
      }
      SCOPED_TRACE(d->full_name());
      ++headed;
      EXPECT_EQ(head->number(), 1);
      const FieldDescriptor* data = d->FindFieldByName("data");
      if (data != nullptr) {
        auto it = data_elsewhere.find(d->full_name());
        EXPECT_EQ(data->number(), it == data_elsewhere.end() ? 2 : it->second);
        EXPECT_EQ(d->field_count(), 2);
      }
    }
  }
  EXPECT_GT(headed, 150);

  // The search response's old field 2 may never come back.
  const Descriptor* search = search_orchestrator::SearchResponse::descriptor();
  ASSERT_EQ(search->reserved_range_count(), 1);
  EXPECT_EQ(search->reserved_range(0)->start, 2);
  EXPECT_EQ(search->reserved_range(0)->end, 3);
  ASSERT_EQ(search->reserved_name_count(), 1);
  EXPECT_EQ(search->reserved_name(0), "stage");
}

// The fields that keep presence (proto3 `optional`), and no others: an absent one makes the
// engine apply its own default, a present zero does not.
TEST(SchemaMessages, ExactlyTheseFieldsKeepPresence) {
  std::set<std::string> want;
  auto add = [&want](const std::string& message, std::initializer_list<const char*> fields) {
    for (const char* f : fields) want.insert(message + "." + f);
  };
  add("zrpc.common.PaginationRequest", {"pageNumber"});
  add("common.AMVoiceClip", {"defaultSegment"});
  add("vlm.AddRequest.hparams",
      {"sizeOfPromptContext", "numberOfGeneratedTokens", "temperature", "topPSampling",
       "topKSampling", "repeatPenalty", "maxSideSize", "microBatchSize"});
  add("vlm.AddRequest.SceneOptions",
      {"minSceneDurationIsMs", "maxSceneDurationIsMs", "deltaHueWeight", "deltaSaturationWeight",
       "deltaLuminanceWeight", "deltaWeightPercentiles", "maxSideSize", "minSideSize",
       "skipFrames", "fallbackDurationIsMs", "deltaWeightFallbackPercentiles"});
  add("vlm.AddRequest.Data", {"batchSize"});
  add("vlm.SearchTextRequest.Data", {"threshold", "decay"});
  add("vlm.QueryClipsRequest.Data", {"decay"});
  add("vlm.AddDescriptionEmbeddingsRequest.Data", {"batchSize"});
  add("vlm.AddSegmentImageEmbeddingsRequest.Data", {"batchSize"});
  add("vlm.SplitTextBySemanticsRequest.Data",
      {"minSegmentLen", "maxSegmentLen", "simThreshold", "chunkSize", "maxRecursionDepth"});
  add("vlm.SplitVLMDescriptionRequest.Data", {"minChunkLen"});
  add("faceset.AddFaceRequest.Data", {"faceThreshold"});
  add("faceset.MergeFaceDBRequest.Data", {"faceThreshold"});
  add("segment.ScriptCutRequest.Data", {"similarityThreshold"});
  add("segment.MomentGenerationRequest.Options", {"includeAudit"});
  add("speaker.DiarizationRequest.Data", {"threshold", "clusterThreshold"});
  add("speaker.MatchFileSpeakersRequest.Data", {"threshold"});
  add("asset_manager.AMAnalyseVideoRequest.Data",
      {"faceTheshold", "minClipGaps", "detectFaceTheshold", "clustorTheshold", "clustorMinSize",
       "faceBrightMinThreshold", "faceYawMaxThreshold", "faceQualityThreshold",
       "faceTrackingIouThreshold", "useCoreML"});
  add("asset_manager.MatchFilePersonsRequest.Data", {"faceThreshold", "minClipGaps"});
  add("asset_manager.AnalyseRequest.Data", {"clusterThreshold"});
  add("clip.SearchTextRequest.Data", {"threshold", "decay"});
  add("clip.QueryClipsRequest.Data", {"decay"});
  add("voice.AttachRequest.Data", {"minClusterDistance", "maxClusterDistance"});
  add("voice.TryAttachRequest.Data", {"minClusterDistance", "maxClusterDistance"});
  add("voice.MergeVoiceDBRequest.Data", {"threshold"});
  add("search_orchestrator.SearchRequest.IntentConfig", {"enabled", "rule_based", "slot_filling"});
  add("search_orchestrator.SearchRequest.RetrievalConfig",
      {"enable_vlm", "enable_person", "enable_asr", "enable_ner", "enable_fulltext",
       "enable_text_embedding", "enable_cross_embedding", "enable_clip"});
  add("search_orchestrator.SearchRequest.FusionConfig", {"rrf_k"});
  add("search_orchestrator.SearchRequest.RerankConfig", {"top_n", "rrf_rerank_blend_weight"});
  add("search_orchestrator.SearchRequest.AIOverviewConfig",
      {"top_n", "match_threshold", "enable_query_coverage_skip"});
  add("search_orchestrator.SearchResponse.Data", {"is_final"});
  add("search_orchestrator.SearchResponse.SearchEvidence", {"raw_vector_score"});
  add("asr.RecognizeRequest.Data", {"clusterThreshold"});
  add("ai_chat.ClusterStringsRequest.Data", {"max_norm_distance", "strict_norm_distance"});
  add("chat.OpenSessionRequest.Data", {"bucket", "promptID"});
  add("chat.ResetSessionRequest.Data", {"bucket", "promptID"});
  add("chat.GetSessionResponse.Content", {"text", "imageURL"});
  add("chat.TurnRequest.Data", {"maxTokens", "temperature", "top_p", "top_k", "repeat_penalty"});
  add("svg_generator.GenerateBipartiteGraphRequest.Config",
      {"canvas_width", "canvas_height", "video_width", "video_height", "person_diameter",
       "person_ring_radius", "grid_gap"});

  std::set<std::string> got;
  for (const FileDescriptor* f : AllFiles()) {
    for (const Descriptor* d : Messages(f)) {
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* field = d->field(i);
        if (!field->has_optional_keyword()) continue;
        got.insert(field->full_name());
        // Each sits alone in its synthetic oneof, named after it.
        EXPECT_EQ(field->containing_oneof()->name(), "_" + field->name()) << field->full_name();
      }
    }
  }
  EXPECT_EQ(got, want);
}

std::string LowerCamel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

// JSON names follow the standard mapping of the field names (capitals kept: videoURL, voiceID),
// except the snake-case names the moment generator's clients use, which are set explicitly.
TEST(SchemaJson, NamesFollowTheMappingWithTheExplicitExceptions) {
  const std::map<std::string, std::string> explicit_names = {
      {"segment.MomentGenerationRequest.Asset.assetId", "asset_id"},
      {"segment.MomentGenerationRequest.Asset.fileName", "file_name"},
      {"segment.MomentGenerationRequest.Options.includeAudit", "include_audit"},
      {"segment.MomentGenerationRequest.Data.asrCorrection", "ASR_Correction"},
      {"segment.MomentGenerationResponse.Keyframe.keyframeId", "keyframe_id"},
      {"segment.MomentGenerationResponse.Segment.segmentId", "segment_id"},
      {"segment.MomentGenerationResponse.Segment.segmentType", "segment_type"},
  };
  std::map<std::string, std::string> got_explicit;
  for (const FileDescriptor* f : AllFiles()) {
    for (const Descriptor* d : Messages(f)) {
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* field = d->field(i);
        auto it = explicit_names.find(field->full_name());
        EXPECT_EQ(field->json_name(),
                  it == explicit_names.end() ? LowerCamel(field->name()) : it->second)
            << field->full_name();
        if (field->has_json_name()) got_explicit[field->full_name()] = field->json_name();
      }
    }
  }
  EXPECT_EQ(got_explicit, explicit_names);
}

template <typename M>
std::string ToJson(const M& m) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
  return out;
}

template <typename M>
M FromJson(const std::string& json) {
  M m;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &m).ok()) << json;
  return m;
}

TEST(SchemaJson, MappingWritesThePartsNamesAndReadsBothForms) {
  segment::MomentGenerationRequest::Data moment;
  moment.set_asrcorrection("x.json");
  moment.mutable_asset()->set_assetid("a1");
  moment.mutable_keyframes()->add_frametimestamp(40);
  moment.mutable_options()->set_includeaudit(false);
  EXPECT_EQ(ToJson(moment),
            R"({"asset":{"asset_id":"a1"},"ASR_Correction":"x.json",)"
            R"("keyframes":{"frameTimestamp":[40]},"options":{"include_audit":false}})");
  EXPECT_EQ(FromJson<segment::MomentGenerationRequest::Data>(R"({"asrCorrection":"y"})")
                .asrcorrection(),
            "y");

  vlm::SearchTextResponse::Clip hit;
  hit.set_raw_score(0.5f);
  hit.set_createdat(1700000000123);
  hit.set_sourcetype(vlm::VLM);
  EXPECT_EQ(ToJson(hit), R"({"createdAt":"1700000000123","sourceType":"VLM","rawScore":0.5})");
  EXPECT_EQ(FromJson<vlm::SearchTextResponse::Clip>(R"({"raw_score":0.25,"sourceType":7})")
                .sourcetype(),
            vlm::VLM);

  clip::QueryClipsRequest::Data query;
  query.add_folder_paths("/media");
  EXPECT_EQ(ToJson(query), R"({"folderPaths":["/media"]})");

  asset_manager::AnalyseResponse::Data analysed;
  analysed.set_inputtoken(3);
  analysed.mutable_result()->add_key_frames(7);
  EXPECT_EQ(ToJson(analysed), R"({"result":{"keyFrames":[7]},"inputToken":"3"})");

  // The workflow worker's JSON decoding refuses unknown names, and so does ours.
  asr::RecognizeRequest::Data recognize;
  EXPECT_FALSE(
      google::protobuf::util::JsonStringToMessage(R"({"videoUrl":"a"})", &recognize).ok());
  EXPECT_TRUE(
      google::protobuf::util::JsonStringToMessage(R"({"videoURL":"a","minGaps":2})", &recognize)
          .ok());
}

// Numbers a schema leaves unused travel on as unknown fields rather than being taken for a
// neighbour, and bodies written under the wrong number are not read as `data`.
TEST(SchemaWire, UnusedNumbersStayUnknown) {
  // Transcription: field 4 (varint 9) beside segment (5).
  const std::string bytes("\x20\x09\x2a\x02\x08\x01", 6);
  common::Transcription t;
  ASSERT_TRUE(t.ParseFromString(bytes));
  EXPECT_EQ(t.segment_size(), 1);
  EXPECT_EQ(t.segment(0).start(), 1);
  EXPECT_EQ(t.SerializeAsString().size(), bytes.size());

  // An AddImageClip body sent as field 2 does not arrive as data.
  clip::AddImageClipRequest wrong;
  ASSERT_TRUE(wrong.ParseFromString(std::string("\x12\x02\x0a\x00", 4)));
  EXPECT_FALSE(wrong.has_data());
}

TEST(SchemaWire, OptionalZeroTravelsAndAbsentDoesNot) {
  vlm::AddRequest::Data zero, absent;
  zero.set_batchsize(0);
  EXPECT_EQ(zero.SerializeAsString(), std::string("\x40\x00", 2));
  EXPECT_EQ(absent.SerializeAsString(), "");
  vlm::AddRequest::Data back;
  ASSERT_TRUE(back.ParseFromString(zero.SerializeAsString()));
  EXPECT_TRUE(back.has_batchsize());

  common::AMVoiceClip clip;
  clip.set_defaultsegment(0);
  EXPECT_TRUE(clip.has_defaultsegment());
  EXPECT_EQ(clip.SerializeAsString(), std::string("\x18\x00", 2));
}

TEST(SchemaWire, WorkerManagerOpenEnumAndEmptyOneof) {
  nvk::workermgr::v1::GetTaskResponse none;
  ASSERT_TRUE(none.ParseFromString(""));
  EXPECT_EQ(none.result_case(), nvk::workermgr::v1::GetTaskResponse::RESULT_NOT_SET);

  // task_result { status: 9 }: a status outside the table is held as its number.
  nvk::workermgr::v1::GetTaskResponse outcome;
  ASSERT_TRUE(outcome.ParseFromString(std::string("\x12\x02\x10\x09", 4)));
  ASSERT_TRUE(outcome.has_task_result());
  EXPECT_EQ(static_cast<int>(outcome.task_result().status()), 9);
  EXPECT_EQ(outcome.task_result().task().task_id(), "");
  EXPECT_EQ(outcome.task_result().task().attempt_no(), 0u);
  const auto* attempt = nvk::workermgr::v1::TaskRef::descriptor()->FindFieldByName("attempt_no");
  EXPECT_EQ(attempt->type(), FieldDescriptor::TYPE_UINT32);
}

}  // namespace
