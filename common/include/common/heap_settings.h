// How the C library's allocator keeps what a process frees, for a process that makes
// and frees messages of megabytes: the shell, which sends and receives a screen's large
// answers and requests in pieces.
#pragma once

namespace common {

// Buffers of a megabyte and more get mappings of their own, which go back to the system
// once freed; smaller ones (a large message's pieces) come from the heap, which keeps up
// to 64 MiB of what is freed at its top. So the pieces of the next large message are made
// in pages the process holds already (faulting in and clearing fresh pages for every
// piece makes sending a large message about twice as slow), and what the heap keeps stays
// bounded. Fixed values: glibc's own move with what the process happened to free before.
// Called once, early in main.
void keep_heap_for_large_messages();

}  // namespace common
