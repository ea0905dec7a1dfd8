// Node-type text forms, scheduling attributes and the engine method table.
#include "center/genpb/node_type.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvik::center {
namespace {

TEST(ParseNodeType, AcceptsTextFormsAliasesAndPrefixes) {
  struct Case {
    std::string_view text;
    NodeType want;
  };
  const Case cases[] = {
      {"asr", NODE_TYPE_ASR},
      {"media.asr", NODE_TYPE_ASR},
      {"mock.asr", NODE_TYPE_ASR},
      {"mock.echo", NODE_TYPE_MOCK_ECHO},
      {"echo", NODE_TYPE_MOCK_ECHO},
      {"media.mock.echo", NODE_TYPE_MOCK_ECHO},
      // "mock." is looked for before "llm.", so it stays in front of "echo" here.
      {"llm.mock.echo", NODE_TYPE_UNSPECIFIED},
      {"mock.llm.chat", NODE_TYPE_LLM_CHAT},
      {"llm.chat", NODE_TYPE_LLM_CHAT},
      {"mm_cls", NODE_TYPE_MM_CLS},
      {"mm-cls", NODE_TYPE_MM_CLS},
      {"media.mm_cls", NODE_TYPE_MM_CLS},
      {"speaker-recognition", NODE_TYPE_SPEAKER_DETECTION},
      {"face-detection", NODE_TYPE_FACE},
      {"voice-detection", NODE_TYPE_VOICE},
      {"summarization", NODE_TYPE_SUMMARIZE},
      {"asr-translate", NODE_TYPE_ASR_TRANSLATION},
      {"asr_translation", NODE_TYPE_ASR_TRANSLATION},
      {"audio_extract", NODE_TYPE_AUDIO_EXTRACT},
      {"node_ingest", NODE_TYPE_NODE_INGEST},
      // No hit: no trimming, no case folding, prefixes must keep their dots.
      {"", NODE_TYPE_UNSPECIFIED},
      {"media.", NODE_TYPE_UNSPECIFIED},
      {"chunk-to-index", NODE_TYPE_UNSPECIFIED},
      {"ASR", NODE_TYPE_UNSPECIFIED},
      {" asr", NODE_TYPE_UNSPECIFIED},
      {"media_asr", NODE_TYPE_UNSPECIFIED},
      {"media.media.asr", NODE_TYPE_UNSPECIFIED},
      {"unspecified", NODE_TYPE_UNSPECIFIED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNodeType(c.text), c.want) << "text \"" << c.text << "\"";
  }
}

TEST(ToString, RoundTripsThroughParseForEveryValue) {
  int seen = 0;
  for (int n = 1; n <= 34; ++n) {
    if (n == 23) continue;
    const auto type = static_cast<NodeType>(n);
    ASSERT_TRUE(NodeType_IsValid(n)) << n;
    EXPECT_NE(ToString(type), "unspecified") << n;
    EXPECT_EQ(ParseNodeType(ToString(type)), type) << ToString(type);
    ++seen;
  }
  EXPECT_EQ(seen, 33);
  EXPECT_EQ(ToString(NODE_TYPE_UNSPECIFIED), "unspecified");
  EXPECT_EQ(ToString(static_cast<NodeType>(23)), "unspecified");
  EXPECT_EQ(ToString(static_cast<NodeType>(99)), "unspecified");
  EXPECT_EQ(ToString(NODE_TYPE_MOCK_ECHO), "mock.echo");
  EXPECT_EQ(ToString(NODE_TYPE_MM_CLS), "mm_cls");
  EXPECT_EQ(ToString(NODE_TYPE_AUDIO_EXTRACT), "audio-extract");
}

TEST(LookupTaskTypeByMethod, FindsPathsDottedFormsAndSuffixedNames) {
  struct Case {
    std::string_view method;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/vlm.Vlm/Add", "vlm"},
      {"vlm.Vlm.Add", "vlm"},
      {"vlm.Vlm/Add", "vlm"},
      {"/vlm.Vlm/Add@worker-3", "vlm"},
      {"vlm.Vlm.Add@", "vlm"},
      {"/vlm.Vlm/AddClipsByContentType", "chunk-to-index"},
      {"/annotator.Annotator/MultiModelClassification", "mm_cls"},
      {"/asset_manager.AssetManager/AnalyseVideo", "face"},
      {"", std::nullopt},
      {"/vlm.Vlm/Remove", std::nullopt},
      {"//vlm.Vlm/Add", std::nullopt},
      {"@/vlm.Vlm/Add", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LookupTaskTypeByMethod(c.method), c.want) << "method \"" << c.method << "\"";
  }
}

TEST(LookupTaskTypeByMethod, TableHoldsEachMethodTwice) {
  const auto& table = MethodToTaskType();
  EXPECT_EQ(table.size(), 42u);
  for (const auto& [key, task_type] : table) {
    if (key[0] != '/') continue;
    std::string dotted = key.substr(1);
    for (char& c : dotted) {
      if (c == '/') c = '.';
    }
    ASSERT_TRUE(table.count(dotted)) << key;
    EXPECT_EQ(table.at(dotted), task_type);
    // Every task type is a node-type text, except the indexing step.
    if (task_type != "chunk-to-index") EXPECT_NE(ParseNodeType(task_type), NODE_TYPE_UNSPECIFIED) << task_type;
  }
}

TEST(NodeTypeAttributes, ParallelLimitFollowsTheSchemaOption) {
  EXPECT_EQ(GetMaxParallel(NODE_TYPE_ASR), 1);
  EXPECT_EQ(GetMaxParallel(NODE_TYPE_ASR, 7), 1);
  EXPECT_EQ(GetMaxParallel(NODE_TYPE_DYNAMIC_BREL), 1);
  EXPECT_EQ(GetMaxParallel(NODE_TYPE_PROBE), 2);
  EXPECT_EQ(GetMaxParallel(NODE_TYPE_PROBE, 5), 5);
  EXPECT_EQ(GetMaxParallel(NODE_TYPE_UNSPECIFIED), 2);
  EXPECT_EQ(GetMaxParallel(NODE_TYPE_UNSPECIFIED, 3), 3);
  EXPECT_EQ(GetMaxParallel(static_cast<NodeType>(23)), 2);
  EXPECT_EQ(GetMaxParallel(static_cast<NodeType>(23), 4), 4);

  int limited = 0;
  for (int n = 0; n <= 40; ++n) {
    if (GetMaxParallel(static_cast<NodeType>(n), 9) == 1) ++limited;
  }
  EXPECT_EQ(limited, 5);  // asr, face, speaker-detection, voice, dynamic-brel
}

TEST(NodeTypeAttributes, ResourceBindingTellsAbsentFromFalse) {
  EXPECT_FALSE(IsResourceBound(NODE_TYPE_PROBE));
  EXPECT_FALSE(IsResourceBound(NODE_TYPE_DYNAMIC_BREL));
  EXPECT_TRUE(IsResourceBound(NODE_TYPE_ASR));
  EXPECT_TRUE(IsResourceBound(NODE_TYPE_VLM));
  EXPECT_TRUE(IsResourceBound(NODE_TYPE_UNSPECIFIED));
  EXPECT_TRUE(IsResourceBound(static_cast<NodeType>(23)));

  EXPECT_EQ(ResourceBoundOption(NODE_TYPE_PROBE), std::optional<bool>(false));
  EXPECT_EQ(ResourceBoundOption(NODE_TYPE_VLM), std::nullopt);
  EXPECT_EQ(DefaultMaxParallelOption(NODE_TYPE_VOICE), std::optional<int32_t>(1));
  EXPECT_EQ(DefaultMaxParallelOption(NODE_TYPE_PROBE), std::nullopt);

  const NodeType not_bound[] = {
      NODE_TYPE_PROBE,         NODE_TYPE_TRANSCODE,        NODE_TYPE_AUDIO_EXTRACT,
      NODE_TYPE_CLIP,          NODE_TYPE_FILE_SYNC,        NODE_TYPE_EMBEDDING,
      NODE_TYPE_SCRIPT_TRANSFORM, NODE_TYPE_DYNAMIC_BREL,  NODE_TYPE_MM_CLS,
      NODE_TYPE_NODE_INGEST,   NODE_TYPE_VLM_DESCRIPTION_EMBEDDING, NODE_TYPE_SEGMENT_IMAGE_EMBEDDING,
  };
  int unbound = 0;
  for (int n = 0; n <= 34; ++n) {
    if (!IsResourceBound(static_cast<NodeType>(n))) ++unbound;
  }
  EXPECT_EQ(unbound, 12);
  for (NodeType t : not_bound) EXPECT_FALSE(IsResourceBound(t)) << ToString(t);
}

TEST(NodeTypeAttributes, StreamingNodeTypes) {
  const int streaming[] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 21, 22, 26, 27, 28, 30, 31, 33, 34};
  int count = 0;
  for (int n = 0; n <= 40; ++n) {
    const bool want = std::find(std::begin(streaming), std::end(streaming), n) != std::end(streaming);
    EXPECT_EQ(IsStreamingNodeType(static_cast<NodeType>(n)), want) << n;
    count += want;
  }
  EXPECT_EQ(count, 24);
}

TEST(EnumName, PrintsValueNamesAndUndeclaredNumbers) {
  EXPECT_EQ(EnumName(NODE_STATUS_READY), "NODE_STATUS_READY");
  EXPECT_EQ(EnumName(CHUNK_ACK_ACCEPTED), "CHUNK_ACK_ACCEPTED");
  EXPECT_EQ(EnumName(NODE_TYPE_ASR), "NODE_TYPE_ASR");
  EXPECT_EQ(EnumName(static_cast<WorkflowStatus>(9)), "9");
}

TEST(EnumName, UndeclaredNumbersSurviveDecodeAndEncode) {
  Workflow workflow;
  workflow.set_status(static_cast<WorkflowStatus>(9));
  Workflow copy;
  ASSERT_TRUE(copy.ParseFromString(workflow.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(copy.status()), 9);
  EXPECT_EQ(copy.SerializeAsString(), workflow.SerializeAsString());
  EXPECT_EQ(Workflow().status(), WORKFLOW_STATUS_UNSPECIFIED);
}

}  // namespace
}  // namespace norvik::center
