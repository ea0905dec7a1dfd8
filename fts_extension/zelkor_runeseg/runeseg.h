// The C-callable bridge between the SQLite tokenizer and the two services it needs: word
// segmentation of arbitrary multilingual text, and entity dictionaries (verified, in-memory maps
// from case-folded names to canonical terms). It also carries the build's identity, the texts
// that let an index prove it was built by this exact token stream.
//
// Every failure is a return value; nothing here throws or reports text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Build identity: 64 lowercase hexadecimal characters naming the token stream of this build.
const char* zelkor_runeseg_algorithm(void);
// The legacy fingerprint text: one key=value pair per policy that changes the token stream.
const char* zelkor_runeseg_fingerprint(void);
// Id of the entity dictionary used by the legacy tokenizer (64 lowercase hexadecimal).
const char* zelkor_runeseg_default_dictionary(void);

// 1 when bytes[0, length) is well-formed UTF-8, else 0. Length 0 gives 1 even with a null
// pointer; a null pointer with a non-zero length, or a negative length, gives 0.
int32_t zelkor_runeseg_valid_utf8(const char* bytes, int32_t length);

// Called once per word token with its normalised text and the byte offsets [start, end) of the
// token in the text passed to zelkor_runeseg_tokenize. A non-zero return stops segmentation.
typedef int32_t (*zelkor_runeseg_token_fn)(void* context, const char* token, int32_t token_length,
                                           int32_t start, int32_t end);

// Segments `bytes` into normalised word tokens. 0 on success, 1 on a bad argument (null
// pointer, negative length, malformed UTF-8) or a token too long, otherwise the first non-zero
// callback result.
int32_t zelkor_runeseg_tokenize(const char* bytes, int32_t length, void* context,
                                zelkor_runeseg_token_fn callback);

typedef struct zelkor_entity_dictionary zelkor_entity_dictionary;

// Opens (or shares) the dictionary `id` under the absolute folder `root`: root/id/priority.fst
// and root/id/priority.terms, fully verified. Null on any failure. Each handle is one
// reference; close it with zelkor_entity_dictionary_close.
zelkor_entity_dictionary* zelkor_entity_dictionary_open(const char* root, const char* id);
void zelkor_entity_dictionary_close(zelkor_entity_dictionary* dictionary);

// Length in bytes of the longest dictionary key that is a prefix of text[0, length), 0 when
// none, -1 when a pointer is null. `offsets` maps each text position (0..length inclusive) to
// an input offset or -1: a match must start where offsets[0] >= 0 and end at a position i with
// offsets[0] < offsets[i]. On a match *term receives the key's value (a term record offset).
int32_t zelkor_entity_longest(const zelkor_entity_dictionary* dictionary, const char* text, size_t length,
                              const int32_t* offsets, uint64_t* term);

// 1 and the canonical term of the record at `record` (bytes owned by the dictionary, valid
// while the handle lives), or 0 when there is no such term.
int32_t zelkor_entity_term(const zelkor_entity_dictionary* dictionary, uint64_t record, const char** text,
                           size_t* length);

#ifdef __cplusplus
}
#endif
