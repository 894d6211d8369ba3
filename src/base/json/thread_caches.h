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

}  // namespace corvane::json
