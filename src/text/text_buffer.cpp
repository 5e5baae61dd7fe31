// Fixed-size text building for the filter-chain printer and lister.
#include "text/text_buffer.h"

// Builds a short text in one allocated block: the appends advance pos, and finishing either hands
// the block over or frees it. Appends need a successful init first.
bool text_buffer_init(text_buffer *text, const vuro_allocator *allocator) {
    text->buf = static_cast<char *>(coder_alloc(TEXT_BUFFER_SIZE, allocator));
    text->pos = 0;
    return text->buf != nullptr;
}

void text_append(text_buffer *text, const char *str) {
    const size_t len = std::strlen(str);
    // Cannot wrap, as pos never passes the limit. At pos 795 the room is 4, so "delta" is cut to
    // "delt".
    const size_t room = TEXT_BUFFER_LIMIT - text->pos;
    const size_t n = len < room ? len : room;
    std::memcpy(text->buf + text->pos, str, n);
    text->pos += n;
}

void text_append_char(text_buffer *text, char c) {
    if (text->pos < TEXT_BUFFER_LIMIT) text->buf[text->pos++] = c;
}

void text_append_number(text_buffer *text, uint32_t value, bool byte_suffix) {
    static const char *const suffixes[] = {"", "KiB", "MiB", "GiB"};
    size_t divisions = 0;
    // Zero divides evenly every time and would otherwise print as 0GiB.
    if (byte_suffix && value != 0) {
        // 1572864 becomes 1536 and stops there, giving 1536KiB.
        while (value % 1024 == 0 && divisions < 3) {
            value /= 1024;
            ++divisions;
        }
    }
    char digits[16];
    size_t n = sizeof(digits);
    digits[--n] = '\0';
    do {
        digits[--n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    text_append(text, digits + n);
    text_append(text, suffixes[divisions]);
}

vuro_ret text_buffer_finish(text_buffer *text, char **result, const vuro_allocator *allocator) {
    // Exactly 799 characters also fails, since a cut text looks the same.
    if (text->pos == TEXT_BUFFER_LIMIT) {
        coder_free(text->buf, allocator);
        text->buf = nullptr;
        return VURO_PROG_ERROR;
    }
    text->buf[text->pos] = '\0';
    *result = text->buf;
    text->buf = nullptr;
    return VURO_OK;
}
