#include "video_face_ocr_zk_service/core/face/tamsel_allocator.h"

#include <cstdlib>
#include <cstring>

#include "video_face_ocr_zk_service/core/face/tamsel_log.h"

namespace {

// Three 8-byte words before the head: the owner's context, its close function, zero.
struct Prefix {
  void* context;
  TamselCloseFn closeFn;
  uint64_t reserved;
};
static_assert(sizeof(Prefix) == 24);

Prefix* PrefixOf(const TamselHead* head) {
  return reinterpret_cast<Prefix*>(reinterpret_cast<uintptr_t>(head) - sizeof(Prefix));
}

}  // namespace

extern "C" int32_t TAMSEL_Alloc(TamselHead** ppHead, uint32_t size, void* context, TamselCloseFn closeFn) {
  TAMSEL_CHECK(ppHead != nullptr, tamsel::kTamselErrNull);
  // The head always fits, whatever size the caller asks for; `size` still records the request.
  const size_t body = size < sizeof(TamselHead) ? sizeof(TamselHead) : size;
  void* buf = std::calloc(1, sizeof(Prefix) + body);
  TAMSEL_CHECK(buf != nullptr, tamsel::kTamselErrNoMemory);
  auto* prefix = static_cast<Prefix*>(buf);
  prefix->context = context;
  prefix->closeFn = closeFn;
  auto* head = reinterpret_cast<TamselHead*>(prefix + 1);
  head->size = size;
  *ppHead = head;
  return tamsel::kTamselOk;
}

extern "C" int32_t TAMSEL_Clone(const TamselHead* pSrcHead, TamselHead** ppHead, void* context,
                                TamselCloseFn closeFn, TamselCloneFn cloneFn) {
  TAMSEL_CHECK(pSrcHead != nullptr, tamsel::kTamselErrNull);
  TAMSEL_CHECK(ppHead != nullptr, tamsel::kTamselErrNull);
  TamselHead* head = nullptr;
  const int32_t code = TAMSEL_Alloc(&head, pSrcHead->size, context, closeFn);
  if (code != tamsel::kTamselOk) {
    TAMSEL_LOG_FAILURE("TAMSEL_Alloc(ppHead, pSrcHead->size, context, closeFn)", code);
    return code;
  }
  std::memcpy(head, pSrcHead, pSrcHead->size < sizeof(TamselHead) ? sizeof(TamselHead) : pSrcHead->size);
  *ppHead = head;
  if (cloneFn) cloneFn(context, head, pSrcHead);
  return tamsel::kTamselOk;
}

extern "C" int32_t TAMSEL_Free(TamselHead** ppHead) {
  TAMSEL_CHECK(ppHead != nullptr, tamsel::kTamselErrNull);
  TamselHead* head = *ppHead;
  if (!head) return tamsel::kTamselOk;
  Prefix* prefix = PrefixOf(head);
  if (prefix->closeFn) prefix->closeFn(prefix->context, head);
  std::free(prefix);
  *ppHead = nullptr;
  return tamsel::kTamselOk;
}
