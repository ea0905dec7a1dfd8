// Test fixture for the crash-safety test: opens a store, creates one running task and reports
// result chunks 0, 1, 2, ... through the writer for ever, printing "acked N" once chunk N's
// transaction has committed. The test kills it with SIGKILL in the middle of the stream.
#include <cstdio>
#include <string>

#include "center/internal/storage/sqlite/chunks.h"
#include "center/internal/storage/sqlite/test_rows.h"

int main(int argc, char** argv) {
  using namespace norvik::storage;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
    return 2;
  }
  std::unique_ptr<Storage> store;
  if (go::Error err = Storage::Open(argv[1], &store)) {
    std::fprintf(stderr, "open: %s\n", err.Text().c_str());
    return 1;
  }
  if (go::Error err = testing::InsertTaskRow(*store, {})) {
    std::fprintf(stderr, "task: %s\n", err.Text().c_str());
    return 1;
  }
  const std::string pad(200, 'x');
  for (int32_t seq = 0;; ++seq) {
    const std::string payload = "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"" + pad + "\"}";
    norvik::center::ChunkAck ack = norvik::center::CHUNK_ACK_UNSPECIFIED;
    go::Error err = store->ExecuteWrite(go::Context::Background(), [&](Tx& tx) {
      return SaveTaskChunkWithValidationTx(tx, "task-n-1-1", seq, payload, false,
                                           static_cast<int32_t>(payload.size()), &ack);
    });
    if (err || ack != norvik::center::CHUNK_ACK_ACCEPTED) {
      std::fprintf(stderr, "chunk %d: ack %d %s\n", seq, static_cast<int>(ack), err.Text().c_str());
      return 1;
    }
    std::printf("acked %d\n", seq);
    std::fflush(stdout);
  }
}
