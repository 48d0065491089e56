#pragma once
// KELO_UNDER_ASAN is 1 in a build with AddressSanitizer (scripts/sanitize.sh), which makes every allocation
// far slower: the pass unwinds each one's stack the exact way. Tests that allocate millions of times do
// less of the same work there.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELO_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KELO_UNDER_ASAN)
#define KELO_UNDER_ASAN 1
#endif
#ifndef KELO_UNDER_ASAN
#define KELO_UNDER_ASAN 0
#endif
