// The zstd-compressed German word list used to split compounds, generated at build time and
// placed in read-only data as it is.
#ifndef ZELKOR_WORDLIST_FILE
#error "ZELKOR_WORDLIST_FILE must name the compressed word list"
#endif

__asm__(
    ".pushsection .rodata\n"
    ".balign 16\n"
    ".global zelkor_runeseg_wordlist_start\n"
    ".hidden zelkor_runeseg_wordlist_start\n"
    ".global zelkor_runeseg_wordlist_end\n"
    ".hidden zelkor_runeseg_wordlist_end\n"
    "zelkor_runeseg_wordlist_start:\n"
    ".incbin \"" ZELKOR_WORDLIST_FILE "\"\n"
    "zelkor_runeseg_wordlist_end:\n"
    ".popsection\n");
