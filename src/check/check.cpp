// Dispatch of the incremental check functions by check type, and the check-type queries.
#include "check/check.h"

#include "core/common.h"

namespace {

// Check value size of every identifier the format allows (0 to 15).
constexpr uint8_t check_sizes[VURO_CHECK_ID_MAX + 1] = {0,  4,  4,  4,  8,  8,  8,  16,
                                                        16, 16, 32, 32, 32, 64, 64, 64};

// Indexed by check id, so the position of each entry matters. An id set to true needs its case in
// check_init(), check_update() and check_finish(), which otherwise ignore it.
constexpr bool check_supported[VURO_CHECK_ID_MAX + 1] = {
    true, // none
    true, // CRC32
    false, false,
    true, // CRC64
    false, false, false, false, false,
    true, // SHA-256
    false, false, false, false, false,
};

} // namespace

// The cast to unsigned makes a negative value large, so one comparison guards the table at both
// ends.
extern "C" VURO_API bool vuro_check_is_supported(vuro_check type) {
    const auto id = static_cast<uint32_t>(type);
    return id <= VURO_CHECK_ID_MAX && check_supported[id];
}

// Answers for unsupported ids as well: id 2 gives 4 bytes. UINT32_MAX marks an id out of range,
// since 0 is the valid size of no check.
extern "C" VURO_API uint32_t vuro_check_size(vuro_check type) {
    const auto id = static_cast<uint32_t>(type);
    return id <= VURO_CHECK_ID_MAX ? check_sizes[id] : UINT32_MAX;
}

// Must run before check_update() and check_finish(), with the same type in all three, as the type
// selects the member of state in use.
void check_init(check_state *check, vuro_check type) {
    switch (type) {
    case VURO_CHECK_CRC32:
        check->state.crc32 = 0;
        break;
    case VURO_CHECK_CRC64:
        check->state.crc64 = 0;
        break;
    case VURO_CHECK_SHA256:
        sha256_init(check);
        break;
    default:
        break;
    }
}

void check_update(check_state *check, vuro_check type, const uint8_t *buf, size_t size) {
    switch (type) {
    case VURO_CHECK_CRC32:
        // The previous result goes back in, so data may arrive in pieces of any size.
        check->state.crc32 = vuro_crc32(buf, size, check->state.crc32);
        break;
    case VURO_CHECK_CRC64:
        check->state.crc64 = vuro_crc64(buf, size, check->state.crc64);
        break;
    case VURO_CHECK_SHA256:
        sha256_update(check, buf, size);
        break;
    default:
        break;
    }
}

// Leaves the result in buffer, CRCs in little-endian order: 0x12345678 becomes 78 56 34 12. For a
// type without a case, buffer is not written.
void check_finish(check_state *check, vuro_check type) {
    switch (type) {
    case VURO_CHECK_CRC32:
        write32le(check->buffer.u8, check->state.crc32);
        break;
    case VURO_CHECK_CRC64:
        write64le(check->buffer.u8, check->state.crc64);
        break;
    case VURO_CHECK_SHA256:
        sha256_finish(check);
        break;
    default:
        break;
    }
}
