// Process-wide store of up to 255 growable in-memory files. Memory grows in chunks of 512 KB,
// so appending never moves data already written. The AVI writer keeps each recording's index
// entries in one of them until it closes the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tdmb {

constexpr uint32_t kMemFileChunk = 524288;
constexpr uint32_t kMemFileMaxChunks = 8192;
constexpr int kMemFileSlots = 255;

// Prepares the store once per process; later calls do nothing.
void MemFileInit();
// The first free slot (1..255), 0 when the store is not prepared, all slots are taken or its
// first chunk cannot be allocated.
int MemFileAlloc();
// Copies `length` bytes at the slot's position; returns `length`, or 0 when the slot is not in
// use, a chunk could not be added (8192 already, or no memory) or the file would pass 4 GiB.
uint32_t MemFileWrite(const void* data, uint32_t length, int slot);
// Copies up to `length` bytes from the position; the count read (0 at the end).
uint32_t MemFileRead(void* buffer, uint32_t length, int slot);
// origin 0: from the start, 1: from the position, 2: from the end. 0 on success, -1 when the
// result would lie outside 0..size or the slot is not in use.
int MemFileSeek(int slot, int64_t offset, int origin);
// The size (highest position written); 0 for a slot not in use.
uint32_t MemFileSize(int slot);
// Chunks the slot holds (0 for a slot not in use).
uint32_t MemFileChunks(int slot);
// Releases every chunk and the slot; -1 for a slot not in use.
int MemFileFree(int slot);

}  // namespace tdmb
