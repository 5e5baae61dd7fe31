// The fixed-size text that the filter-chain printer and lister build. Appends stop silently at
// the last usable position; a text that reached it counts as too long, so the caller never gets
// a cut-off result.
#pragma once

#include "core/common.h"

constexpr size_t TEXT_BUFFER_SIZE = 800;
constexpr size_t TEXT_BUFFER_LIMIT = TEXT_BUFFER_SIZE - 1;

struct text_buffer {
    char *buf;
    size_t pos;
};

// Allocates the buffer through the allocator; false when that fails.
bool text_buffer_init(text_buffer *text, const vuro_allocator *allocator);

void text_append(text_buffer *text, const char *str);
void text_append_char(text_buffer *text, char c);

// Prints a value in decimal; with suffixes allowed, an exact multiple of 1024 is printed in the
// largest of KiB, MiB and GiB that divides it.
void text_append_number(text_buffer *text, uint32_t value, bool byte_suffix);

// Terminates the text and hands it to *result, or releases it and returns VURO_PROG_ERROR when
// it did not fit.
vuro_ret text_buffer_finish(text_buffer *text, char **result, const vuro_allocator *allocator);
