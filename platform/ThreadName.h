#pragma once
// Names the calling thread (the kernel keeps 15 characters), so that tools and the idle benchmark's
// per-thread figures say which thread of ours it is.

namespace kelo {

void NameThisThread(const char* name);

}  // namespace kelo
