// The ordered output queue of the threaded coders, with its pool of spare buffers.
#include "mt/output_queue.h"

#include "core/thread_primitives.h"

namespace {

// Largest buffer whose accounting is accepted (beyond any real allocation, and small enough
// that two per thread for THREADS_MAX threads cannot overflow 64 bits).
constexpr uint64_t BUFFER_SIZE_LIMIT = uint64_t(1) << 48;

// The buffer must already be off both lists and out of bytes_in_use: only the allocated totals are
// lowered here. Placeholders never entered those totals, so they must not come this way.
void free_buffer(output_queue *queue, const vuro_allocator *allocator, output_buffer *buf) {
    --queue->count_allocated;
    queue->bytes_allocated -= BUFFER_HEADER_CHARGE + buf->capacity;
    coder_free(buf, allocator);
}

// Frees the first spare; the caller knows there is one.
void free_first_spare(output_queue *queue, const vuro_allocator *allocator) {
    output_buffer *buf = queue->spares;
    queue->spares = buf->next;
    free_buffer(queue, allocator, buf);
}

// Moves the oldest in-use buffer to the spares (a placeholder is freed). A spare pool holds one
// capacity only, so spares of another capacity are freed first.
void retire_first(output_queue *queue, const vuro_allocator *allocator) {
    output_buffer *buf = queue->first;
    queue->first = buf->next;
    // append_in_use tells an empty list by last alone, so a stale pointer here would link the next
    // buffer behind a retired one.
    if (queue->first == nullptr) queue->last = nullptr;
    --queue->count_in_use;
    if (buf->placeholder) {
        coder_free(buf, allocator);
        return;
    }
    queue->bytes_in_use -= BUFFER_HEADER_CHARGE + buf->capacity;
    // Done before buf is linked in, since dropping the spares would otherwise free buf as well.
    if (queue->spares != nullptr && queue->spares->capacity != buf->capacity)
        queue_drop_spares(queue, allocator);
    buf->next = queue->spares;
    queue->spares = buf;
}

void retire_all(output_queue *queue, const vuro_allocator *allocator) {
    while (queue->first != nullptr)
        retire_first(queue, allocator);
    // The oldest buffer may have been retired half read; its position must not carry over to the
    // next one.
    queue->read_pos = 0;
}

} // namespace

uint64_t queue_memusage(uint64_t buffer_size, uint32_t threads) {
    if (threads > THREADS_MAX || buffer_size >= BUFFER_SIZE_LIMIT) return UINT64_MAX;
    // With 4 threads and buffers of 1048576 bytes: 2 * 4 * (1048576 + 64) = 8389120.
    return 2 * uint64_t(threads) * (buffer_size + BUFFER_HEADER_CHARGE);
}

vuro_ret queue_init(output_queue *queue, const vuro_allocator *allocator, uint32_t threads) {
    if (threads > THREADS_MAX) return VURO_OPTIONS_ERROR;
    retire_all(queue, allocator);
    const uint32_t limit = 2 * threads;
    // After retire_all every counted buffer is a spare, so this loop reaches the limit: for 3
    // threads and 9 buffers, three are freed and 6 stay.
    while (queue->count_allocated > limit && queue->spares != nullptr)
        free_first_spare(queue, allocator);
    queue->count_limit = limit;
    return VURO_OK;
}

void queue_limit_in_use(output_queue *queue, const vuro_allocator *allocator, uint32_t limit) {
    // The limit can only go down here. For 4 threads queue_init sets 8 and
    // mt_decoder_blocks_in_flight gives 4 + 5 / 2 = 6, so 6 holds; a limit of 0 becomes 1, or no
    // buffer could ever be taken.
    queue->count_limit = my_max<uint32_t>(my_min(queue->count_limit, limit), 1);
    while (queue->count_allocated > queue->count_limit && queue->spares != nullptr)
        free_first_spare(queue, allocator);
}

void queue_end(output_queue *queue, const vuro_allocator *allocator) {
    // Must come first: it turns the in-use buffers into spares, which the next call then frees.
    retire_all(queue, allocator);
    queue_drop_spares(queue, allocator);
}

vuro_ret queue_prepare_buffer(output_queue *queue, const vuro_allocator *allocator,
                              size_t capacity) {
    if (queue->spares != nullptr && queue->spares->capacity == capacity) return VURO_OK;
    // The first test keeps header plus capacity from wrapping size_t. Both come before the spares
    // are dropped, so a refused size leaves the pool as it was, whereas a failed allocation leaves
    // it empty.
    if (capacity > SIZE_MAX - sizeof(output_buffer) || capacity >= BUFFER_SIZE_LIMIT)
        return VURO_MEM_ERROR;
    queue_drop_spares(queue, allocator);
    auto *buf =
        static_cast<output_buffer *>(coder_alloc(sizeof(output_buffer) + capacity, allocator));
    if (buf == nullptr) return VURO_MEM_ERROR;
    buf->next = nullptr;
    buf->worker = nullptr;
    buf->capacity = capacity;
    queue->spares = buf;
    ++queue->count_allocated;
    queue->bytes_allocated += BUFFER_HEADER_CHARGE + capacity;
    return VURO_OK;
}

namespace {

// Leaves capacity alone: a reused buffer keeps its own, and a placeholder's is set by its caller.
// front returns to 0, so room in front has to be set after the buffer is taken.
void buffer_reset(output_buffer *buf, void *worker) {
    buf->next = nullptr;
    buf->worker = worker;
    buf->pos = 0;
    buf->in_pos = 0;
    buf->finished = false;
    buf->placeholder = false;
    buf->front = 0;
    buf->finish_result = VURO_STREAM_END;
    buf->unpadded_size = 0;
    buf->uncompressed_size = 0;
}

void append_in_use(output_queue *queue, output_buffer *buf) {
    if (queue->last == nullptr)
        queue->first = buf;
    else
        queue->last->next = buf;
    queue->last = buf;
    ++queue->count_in_use;
}

// The prepared spare, off the spare list and counted in use.
output_buffer *take_spare(output_queue *queue, void *worker) {
    // There must be a spare, as nothing checks for null here. The allocated totals stay, because
    // the buffer only changes lists.
    output_buffer *buf = queue->spares;
    queue->spares = buf->next;
    buffer_reset(buf, worker);
    // count_in_use is left to the callers: queue_take_buffer raises it through append_in_use,
    // while queue_fill_placeholder inherits the place its placeholder already counts.
    queue->bytes_in_use += BUFFER_HEADER_CHARGE + buf->capacity;
    return buf;
}

} // namespace

output_buffer *queue_take_buffer(output_queue *queue, void *worker) {
    output_buffer *buf = take_spare(queue, worker);
    append_in_use(queue, buf);
    return buf;
}

output_buffer *queue_take_placeholder(output_queue *queue, const vuro_allocator *allocator) {
    // Not added to count_allocated or bytes_allocated, which is why retire_first releases a
    // placeholder with coder_free directly.
    auto *buf = static_cast<output_buffer *>(coder_alloc(sizeof(output_buffer), allocator));
    if (buf == nullptr) return nullptr;
    buffer_reset(buf, nullptr);
    buf->capacity = 0;
    buf->placeholder = true;
    append_in_use(queue, buf);
    return buf;
}

output_buffer *queue_fill_placeholder(output_queue *queue, const vuro_allocator *allocator,
                                      output_buffer *placeholder, void *worker) {
    output_buffer *buf = take_spare(queue, worker);
    buf->next = placeholder->next;
    if (queue->first == placeholder) {
        queue->first = buf;
    } else {
        // The list is singly linked, so the predecessor has to be searched for. The placeholder
        // must still be in the list, or the walk would run off its end.
        output_buffer *before = queue->first;
        while (before->next != placeholder)
            before = before->next;
        before->next = buf;
    }
    if (queue->last == placeholder) queue->last = buf;
    coder_free(placeholder, allocator);
    return buf;
}

vuro_ret queue_read(output_queue *queue, const vuro_allocator *allocator, uint8_t *out,
                    size_t *out_pos, size_t out_size, vuro_vli *unpadded_size,
                    vuro_vli *uncompressed_size) {
    output_buffer *buf = queue->first;
    if (buf == nullptr) return VURO_OK;
    // With 100 finished bytes and room for 60, this call leaves read_pos at 60 and returns
    // VURO_OK; the next one copies the other 40 and retires the buffer. A finished buffer without
    // data completes at once, even when out is full.
    buf_copy(buf->output(), &queue->read_pos, buf->pos, out, out_pos, out_size);
    if (!buf->finished || queue->read_pos < buf->pos) return VURO_OK;
    if (unpadded_size != nullptr) *unpadded_size = buf->unpadded_size;
    if (uncompressed_size != nullptr) *uncompressed_size = buf->uncompressed_size;
    // Saved first because retire_first frees a placeholder, after which buf can no longer be read.
    const vuro_ret result = buf->finish_result;
    retire_first(queue, allocator);
    queue->read_pos = 0;
    return result;
}

void queue_enable_partial(output_queue *queue, void (*enable)(void *worker)) {
    output_buffer *buf = queue->first;
    // A placeholder has no worker, so nothing is asked for it; once a real buffer has taken its
    // place, this has to be called again.
    if (buf == nullptr || buf->finished || buf->worker == nullptr) return;
    enable(buf->worker);
    buf->worker = nullptr;
}

void queue_drop_spares(output_queue *queue, const vuro_allocator *allocator) {
    while (queue->spares != nullptr)
        free_first_spare(queue, allocator);
}

void queue_drop_spares_except(output_queue *queue, const vuro_allocator *allocator,
                              size_t capacity) {
    if (queue->spares == nullptr) return;
    // Unlinks the second spare each time, so the first one stays and the list is whole before each
    // free.
    while (queue->spares->next != nullptr) {
        output_buffer *second = queue->spares->next;
        queue->spares->next = second->next;
        free_buffer(queue, allocator, second);
    }
    if (queue->spares->capacity != capacity) free_first_spare(queue, allocator);
}
