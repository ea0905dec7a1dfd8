// Opening the text and image stores once per data-bridge engine run: older store files of
// earlier layouts are brought into place, the store is switched to write-ahead logging and its
// tables and shard registry are created or migrated through the store's writer connection;
// then the store's embedding-model upgrade manager and (image store) the image backfill are
// started through the seams below, once those parts exist.
#pragma once

#include <functional>
#include <string>

#include "go/context.h"
#include "go/error.h"

namespace engine::vectorstore {

// Paths of the live stores under the data folder.
inline constexpr const char* kTextStorePath = "sqlite/text.db";
std::string ImageStorePath();  // clipDBNameWithPath("")

// What the openings start after the store is ready. An empty function is skipped.
struct OpeningSeams {
  // Creates and starts the store's upgrade manager (with its start-up cleanup); an error
  // ends the opening.
  std::function<go::Error(const go::Context&)> start_text_upgrade;
  std::function<go::Error(const go::Context&)> start_image_upgrade;
  // Runs on a task of its own after the image store opened.
  std::function<void(const go::Context&)> image_backfill;
};
OpeningSeams& GlobalOpeningSeams();

}  // namespace engine::vectorstore

namespace engine::vlm {
// Opens the text store: adopts the newest of "sqlite/{large,medium,mini}_text.db" when there is
// no "sqlite/text.db" (deleting the others), then WAL, registry and shard migration.
go::Error ModelInit(const go::Context& ctx);
}  // namespace engine::vlm

namespace engine::clip {
// Opens the image store: sets an earlier layout (a "video_url" column) aside as ".bak", then
// WAL and the migration in one transaction, then adopts the "*_cross.db" beside it with the
// most live frames when the live store has none.
go::Error ModelInit(const go::Context& ctx);
}  // namespace engine::clip
