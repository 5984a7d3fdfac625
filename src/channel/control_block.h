// The record one instance shares with its controlling process, and the
// commands the controller puts into it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// 32 bytes at the start of the instance's section: eight 32-bit
// little-endian fields, no gaps.
struct MirrorControlBlock {
  int32_t x;        // left edge of the window, screen coordinates
  int32_t y;        // top edge of the window, screen coordinates
  int32_t width;    // width as last requested
  int32_t height;   // height as last requested
  uint32_t hwnd;    // the window's handle
  int32_t command;  // a MirrorCommand
  int32_t param1;
  int32_t param2;
};

static_assert(sizeof(MirrorControlBlock) == 32);
static_assert(offsetof(MirrorControlBlock, x) == 0);
static_assert(offsetof(MirrorControlBlock, y) == 4);
static_assert(offsetof(MirrorControlBlock, width) == 8);
static_assert(offsetof(MirrorControlBlock, height) == 12);
static_assert(offsetof(MirrorControlBlock, hwnd) == 16);
static_assert(offsetof(MirrorControlBlock, command) == 20);
static_assert(offsetof(MirrorControlBlock, param1) == 24);
static_assert(offsetof(MirrorControlBlock, param2) == 28);

enum class MirrorCommand : int32_t {
  Quit = 1,
  Move = 2,
  Resize = 3,
  Show = 4,
};

// The record is shared with another process without a lock: every field is
// read and written as one aligned 32-bit access that the compiler may not
// merge, split or cache, never as a copy of the whole record.
template <typename Field>
Field ReadField(MirrorControlBlock* block, Field MirrorControlBlock::*field) {
  static_assert(sizeof(Field) == 4);
  return std::atomic_ref<Field>(block->*field).load(std::memory_order_relaxed);
}

template <typename Field>
void WriteField(MirrorControlBlock* block, Field MirrorControlBlock::*field, Field value) {
  static_assert(sizeof(Field) == 4);
  std::atomic_ref<Field>(block->*field).store(value, std::memory_order_relaxed);
}

// The first byte of param1 (its lowest-order byte, at offset 24): the only
// part of it that Show looks at.
inline uint8_t ReadShowFlag(MirrorControlBlock* block) {
  return static_cast<uint8_t>(static_cast<uint32_t>(ReadField(block, &MirrorControlBlock::param1)) & 0xFF);
}
