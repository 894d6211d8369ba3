// The per-thread caches behind parsing and writing JSON: each thread keeps one parser for
// documents up to 1 MiB (a larger document has a parser of its own, sized to it and freed
// with its Document) and one writer scratch buffer of up to 1 MiB (a larger one is freed
// once its text is taken). A thread that ends or idles for long may give them back early;
// the next parse or writer on the thread then starts afresh.
#pragma once

namespace corvane::json {

// Frees the calling thread's cached parser (value.cpp).
void ReleaseThreadParser();
// Frees the calling thread's writer scratch buffer (writer.cpp).
void ReleaseThreadWriterBuffer();

inline void ReleaseThreadCaches() {
  ReleaseThreadParser();
  ReleaseThreadWriterBuffer();
}

// Gives back what the calling thread holds that it no longer uses, for a thread that has
// finished work on a whole large document (a request, a start-up step, a background pass):
// its JSON caches, and the free pages of every heap, which glibc keeps in its lists of free
// blocks until trimmed. Costs a walk of the heaps' free blocks: call it after large work,
// not after every small one.
void ReleaseThreadMemory();

}  // namespace corvane::json
