// libFuzzer target for the filter-chain text. The first input byte picks the parser flags; the
// rest is the text. Whatever parses must print in every form, and the encoder form must parse
// back into a byte-identical chain; the error position never leaves the text.
#include "vuro.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) abort();
}

size_t options_size(vuro_vli id) {
    if (id == VURO_FILTER_LZMA1 || id == VURO_FILTER_LZMA2) return sizeof(vuro_options_lzma);
    if (id == VURO_FILTER_DELTA) return sizeof(vuro_options_delta);
    return sizeof(vuro_options_bcj);
}

char *print(const vuro_filter *filters, uint32_t flags) {
    char *text = nullptr;
    check(vuro_str_from_filters(&text, filters, flags, nullptr) == VURO_OK);
    check(text != nullptr);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint32_t flags = data[0] & (VURO_STR_ALL_FILTERS | VURO_STR_NO_VALIDATION);
    const size_t len = size - 1;
    char *text = static_cast<char *>(malloc(len + 1));
    memcpy(text, data + 1, len);
    text[len] = '\0';
    const size_t text_len = strlen(text);

    vuro_filter chain[VURO_FILTERS_MAX + 1];
    int pos = -1;
    const char *msg = vuro_str_to_filters(text, &pos, chain, flags, nullptr);
    check(pos >= 0 && static_cast<size_t>(pos) <= text_len);
    if (msg != nullptr) {
        free(text);
        return 0;
    }

    char *encoder_text = print(chain, VURO_STR_ENCODER);
    vuro_filter again[VURO_FILTERS_MAX + 1];
    check(vuro_str_to_filters(encoder_text, nullptr, again, flags, nullptr) == nullptr);
    for (size_t i = 0;; ++i) {
        check(chain[i].id == again[i].id);
        if (chain[i].id == VURO_VLI_UNKNOWN) break;
        check(memcmp(chain[i].options, again[i].options, options_size(chain[i].id)) == 0);
    }
    vuro_filters_free(again, nullptr);
    free(encoder_text);

    // The other forms name the same filters in the same order.
    const uint32_t forms[] = {0, VURO_STR_DECODER, VURO_STR_DECODER | VURO_STR_GETOPT_LONG,
                              VURO_STR_ENCODER | VURO_STR_GETOPT_LONG | VURO_STR_NO_SPACES};
    for (uint32_t form : forms) {
        char *form_text = print(chain, form);
        check(vuro_str_to_filters(form_text, nullptr, again, flags, nullptr) == nullptr);
        for (size_t i = 0;; ++i) {
            check(chain[i].id == again[i].id);
            if (chain[i].id == VURO_VLI_UNKNOWN) break;
        }
        vuro_filters_free(again, nullptr);
        free(form_text);
    }

    vuro_filters_free(chain, nullptr);
    free(text);
    return 0;
}
