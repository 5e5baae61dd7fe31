// Tells which container compressed data is in from its first bytes: the magic bytes of .xz and
// lzip, and for .lzma, which has none, a header whose values a .lzma encoder would write (the
// strict test of the automatic decoder).
#include "formats/format_common.h"
#include "lzma/lzma_options.h"

#include <cstring>

namespace {

constexpr uint8_t XZ_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t LZIP_MAGIC[4] = {'L', 'Z', 'I', 'P'};
// Uncompressed sizes from here up (but not "unknown") are taken as a sign that the data is not
// .lzma.
constexpr uint64_t LZMA_SIZE_LIMIT = uint64_t(1) << 38;

uint64_t read_le(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

bool plausible_lzma_header(const uint8_t *head) {
    vuro_options_lzma options;
    std::memset(&options, 0, sizeof options);
    if (lclppb_decode(&options, head[0])) return false;
    const auto dict_size = static_cast<uint32_t>(read_le(head + 1, 4));
    if (dict_size != UINT32_MAX && dict_size_round_up(dict_size) != dict_size) return false;
    const uint64_t size = read_le(head + 5, 8);
    return size < LZMA_SIZE_LIMIT || size == UINT64_MAX;
}

} // namespace

extern "C" VURO_API vuro_container vuro_container_probe(const uint8_t *head, size_t size) {
    if (head == nullptr) return VURO_CONTAINER_UNKNOWN;
    if (size >= sizeof XZ_MAGIC && std::memcmp(head, XZ_MAGIC, sizeof XZ_MAGIC) == 0)
        return VURO_CONTAINER_XZ;
    if (size >= sizeof LZIP_MAGIC && std::memcmp(head, LZIP_MAGIC, sizeof LZIP_MAGIC) == 0)
        return VURO_CONTAINER_LZIP;
    if (size >= VURO_CONTAINER_PROBE_BYTES && plausible_lzma_header(head))
        return VURO_CONTAINER_LZMA;
    return VURO_CONTAINER_UNKNOWN;
}
