// Template snapshots: every template version the center has ever loaded is stored once, and
// the stored definition of a version wins over a later file with the same id and version, so a
// workflow always runs against the exact template version it was pinned to.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "center/internal/storage/sqlite/storage.h"

namespace norvik::storage {

// Template id -> version -> template, as the template loader produces it. A null entry stands
// for an absent template.
using TemplateMap = std::map<std::string, std::map<std::string, std::shared_ptr<center::WorkflowTemplate>>>;

// Stores every template of `loaded` not stored yet (all or nothing: a template without id or
// version fails the whole call), then answers `loaded` completed with every stored version, a
// stored definition replacing a loaded one of the same id and version. `loaded` is not changed.
go::Error ResolveWorkflowTemplates(Storage& store, const go::Context& ctx, const TemplateMap& loaded,
                                   TemplateMap* resolved);

}  // namespace norvik::storage
