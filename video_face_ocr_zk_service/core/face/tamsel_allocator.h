// The face library's result blocks. Every block begins with a TamselHead whose `size` is the
// byte count of the whole block, head included; a hidden prefix before it keeps the owner's
// context and a close function that runs when the block is freed. A block the library returns
// to its caller belongs to the caller, who gives it back with TAMSEL_Free.
#pragma once

#include <cstdint>

extern "C" {

struct TamselHead {
  uint32_t size;
};

typedef void (*TamselCloseFn)(void* context, TamselHead* head);
typedef int (*TamselCloneFn)(void* context, TamselHead* newHead, const TamselHead* srcHead);

// A zero-filled block of `size` bytes (never less than the head) with its context and close
// function. 0; -1 when ppHead is null; -2 when memory runs out (nothing stored).
int32_t TAMSEL_Alloc(TamselHead** ppHead, uint32_t size, void* context, TamselCloseFn closeFn);
// A new block of the source's size holding a copy of its bytes, with its own context and close
// function; cloneFn, when given, then deepens the copy. 0; -1 for a null argument; -2 when the
// allocation fails (nothing copied, cloneFn not called).
int32_t TAMSEL_Clone(const TamselHead* pSrcHead, TamselHead** ppHead, void* context, TamselCloseFn closeFn,
                     TamselCloneFn cloneFn);
// Runs the close function, releases the block and nulls *ppHead. -1 when ppHead is null; a null
// *ppHead does nothing.
int32_t TAMSEL_Free(TamselHead** ppHead);

}  // extern "C"
