// The in-memory Index: Streams and their Blocks kept in two levels of balanced trees (Streams
// of the Index, record groups of each Stream), with size queries, concatenation, duplication
// and an iterator that can also locate a Block by uncompressed offset.
#include "xz/index.h"

#include <bit>

namespace {

// Key header of every Stream node and record group. The meaning of the two bases depends on
// the tree (Index coordinates for Streams, Stream-relative sums for groups).
struct tree_node {
    // In-order traversal of either tree keeps this value from decreasing, which is what
    // tree_locate relies on. Several nodes may share a value when Streams or Blocks hold no
    // uncompressed data.
    vuro_vli uncompressed_base;
    vuro_vli compressed_base;
    tree_node *parent;
    tree_node *left;
    tree_node *right;
};

struct node_tree {
    tree_node *root;
    tree_node *leftmost;
    tree_node *rightmost;
    // More than a statistic: tree_append derives the rotation point from it, so it has to match
    // the number of linked nodes exactly.
    uint32_t count;
};

// Running sums after one Block of a Stream.
struct index_record {
    vuro_vli cum_uncompressed;
    // Earlier Blocks count here rounded up to a multiple of four, while the newest one counts
    // unrounded. Unpadded sizes 21 and 30 give sums 21 and 24 + 30 = 54. Subtracting the rounded
    // previous sum recovers the exact unpadded size, 54 - 24 = 30.
    vuro_vli cum_unpadded;
};

// A run of consecutive records of one Stream; the records follow the header in memory.
struct record_group {
    tree_node node;
    // One-based number, within the Stream, of the first Block in this group.
    vuro_vli number_base;
    size_t allocated;
    // Index of the last record in use, not a count: the group holds last + 1 records. A group
    // therefore has no way to express being empty, and is created only together with its first
    // record.
    size_t last;
};

// Five 8-byte node fields and three more 8-byte fields make up the 64 bytes. A group of n records
// takes 64 + 16n bytes, with the first record directly behind the header.
static_assert(sizeof(record_group) == 64, "record groups have a 64-byte header");
static_assert(sizeof(index_record) == 16, "records take 16 bytes");

struct stream_node {
    // Has to stay the first member, as in record_group, because as_stream and as_group cast a node
    // pointer straight to its container.
    tree_node node;
    // How many Streams follow this one. Counting from the end means that the source Streams of a
    // concatenation keep their numbers and only the prepended ones need an update.
    uint32_t number;
    // Index coordinate equal to the Block number origin plus the number of Blocks in earlier
    // Streams.
    vuro_vli block_number_base;
    node_tree groups;
    vuro_vli record_count;
    // Bytes that the encoded size pairs of this Stream's records take in its Index field, without
    // the other parts of that field.
    vuro_vli list_size;
    vuro_stream_flags stream_flags;
    vuro_vli stream_padding;
};

// Where new Index coordinates start, so that concatenation can lower them freely.
constexpr vuro_vli INDEX_ORIGIN = VURO_VLI_MAX;

// Fixed allowances of the memory estimate.
constexpr uint64_t INDEX_MEM_BASE = 136;
constexpr uint64_t INDEX_MEM_STREAM = 296;
constexpr uint64_t INDEX_MEM_GROUP = 8288;

// iter_method values: how the iterator's group slot leads back to the current group.
constexpr size_t ITER_METHOD_NORMAL = 0;
constexpr size_t ITER_METHOD_NEXT = 1;
constexpr size_t ITER_METHOD_LEFTMOST = 2;

// Slots of vuro_index_iter::internal.
constexpr size_t ITER_INDEX = 0;
constexpr size_t ITER_STREAM = 1;
constexpr size_t ITER_GROUP = 2;
constexpr size_t ITER_RECORD = 3;
constexpr size_t ITER_METHOD = 4;

// The records start at the first byte past the header, so this holds only for memory obtained with
// room for them, as group_new does.
inline index_record *group_records(record_group *g) {
    return reinterpret_cast<index_record *>(g + 1);
}

inline const index_record *group_records(const record_group *g) {
    return reinterpret_cast<const index_record *>(g + 1);
}

// The node sits at offset zero, so a null node becomes a null group. Callers use this to turn an
// empty tree's end pointer into "no group".
inline record_group *as_group(tree_node *n) {
    return reinterpret_cast<record_group *>(n);
}
inline const record_group *as_group(const tree_node *n) {
    return reinterpret_cast<const record_group *>(n);
}
inline stream_node *as_stream(tree_node *n) {
    return reinterpret_cast<stream_node *>(n);
}
inline const stream_node *as_stream(const tree_node *n) {
    return reinterpret_cast<const stream_node *>(n);
}

// ---- Trees ----------------------------------------------------------------------------------

void tree_init(node_tree *tree) {
    tree->root = nullptr;
    tree->leftmost = nullptr;
    tree->rightmost = nullptr;
    tree->count = 0;
}

// Nodes are only ever added at one end, which lets the tree stay balanced from its node count
// alone: whenever the count is not a power of two, one rotation a fixed height above the new
// node restores the shape.
void tree_append(node_tree *tree, tree_node *node, bool at_right) {
    // The links are reset here, so callers may pass a node with stale or uninitialised links, but
    // must first save any children they still need.
    node->left = nullptr;
    node->right = nullptr;
    ++tree->count;

    if (tree->root == nullptr) {
        node->parent = nullptr;
        tree->root = node;
        tree->leftmost = node;
        tree->rightmost = node;
        return;
    }

    if (at_right) {
        node->parent = tree->rightmost;
        tree->rightmost->right = node;
        tree->rightmost = node;
    } else {
        node->parent = tree->leftmost;
        tree->leftmost->left = node;
        tree->leftmost = node;
    }

    // A count that is a power of two starts a new level, for which the extra depth is accepted
    // without a rotation.
    if (std::has_single_bit(tree->count)) return;

    // Counts 3 and 5 give 2 steps up, count 6 gives 3. With nodes 1 to 6 appended at the right,
    // the walk from 6 passes 5 and 4 and stops at 2. Node 4 then becomes the root, with 2 on its
    // left and 5 on its right. At least two steps are taken, so the new node is below the pivot
    // and remains a leaf.
    uint32_t up = static_cast<uint32_t>(std::countr_zero(tree->count)) + 2;
    tree_node *r = node;
    do {
        r = r->parent;
    } while (--up > 0);

    tree_node *pivot;
    if (at_right) {
        pivot = r->right;
        // The pivot's inner subtree lies between r and the pivot in order, so handing it to r
        // keeps the traversal order unchanged.
        r->right = pivot->left;
        if (r->right != nullptr) r->right->parent = r;
        pivot->left = r;
    } else {
        pivot = r->left;
        r->left = pivot->right;
        if (r->left != nullptr) r->left->parent = r;
        pivot->right = r;
    }

    // The pivot must take over r's parent link before r->parent is overwritten below, since the
    // old link also tells which child slot, or the root, to update.
    pivot->parent = r->parent;
    if (r->parent == nullptr)
        tree->root = pivot;
    else if (r->parent->right == r)
        r->parent->right = pivot;
    else
        r->parent->left = pivot;
    r->parent = pivot;
}

const tree_node *tree_next(const tree_node *node) {
    if (node->right != nullptr) {
        node = node->right;
        while (node->left != nullptr)
            node = node->left;
        return node;
    }
    // Climb as long as we come from a right child; the first ancestor reached from its left side
    // is the successor. From the last node the climb ends at the root, whose null parent is
    // returned.
    while (node->parent != nullptr && node->parent->right == node)
        node = node->parent;
    return node->parent;
}

// The node with the largest key not above target; among equal keys the rightmost one.
const tree_node *tree_locate(const node_tree *tree, vuro_vli target) {
    const tree_node *result = nullptr;
    const tree_node *node = tree->root;
    while (node != nullptr) {
        if (node->uncompressed_base > target) {
            node = node->left;
        } else {
            // A fitting node is remembered, but the search goes on to the right even on an equal
            // key. That skips empty Streams or groups which share their start with a later one
            // that has data.
            result = node;
            node = node->right;
        }
    }
    return result;
}

// Frees a tree bottom-up. The trees are balanced, so the recursion depth stays below 64.
void tree_free(tree_node *node, const vuro_allocator *allocator, bool is_stream) {
    // is_stream has to match the real node type, as it decides whether the node is read as a
    // stream_node that owns a group tree. Children go first because their links live in the node
    // being freed.
    if (node == nullptr) return;
    tree_free(node->left, allocator, is_stream);
    tree_free(node->right, allocator, is_stream);
    if (is_stream) tree_free(as_stream(node)->groups.root, allocator, false);
    coder_free(node, allocator);
}

// ---- Streams and groups ---------------------------------------------------------------------

stream_node *stream_new(vuro_vli uncompressed_base, vuro_vli compressed_base, uint32_t number,
                        vuro_vli block_number_base, const vuro_allocator *allocator) {
    // The tree links stay unset; the node must go through tree_append before anything walks it.
    auto *s = static_cast<stream_node *>(coder_alloc(sizeof(stream_node), allocator));
    if (s == nullptr) return nullptr;
    s->node.uncompressed_base = uncompressed_base;
    s->node.compressed_base = compressed_base;
    s->number = number;
    s->block_number_base = block_number_base;
    tree_init(&s->groups);
    s->record_count = 0;
    s->list_size = 0;
    std::memset(&s->stream_flags, 0, sizeof(s->stream_flags));
    // Marks the flags as not supplied yet. The iterator then reports a null flags pointer and
    // vuro_index_checks leaves this Stream out.
    s->stream_flags.version = STREAM_FLAGS_UNSET_VERSION;
    s->stream_padding = 0;
    return s;
}

record_group *group_new(size_t records, const vuro_allocator *allocator) {
    // Keeps the byte count below from wrapping, which would yield a block far smaller than the
    // requested record count. The caller sees the same null as for a failed allocation and must
    // fill in the whole header itself.
    if (records > (SIZE_MAX - sizeof(record_group)) / sizeof(index_record)) return nullptr;
    return static_cast<record_group *>(
        coder_alloc(sizeof(record_group) + records * sizeof(index_record), allocator));
}

stream_node *last_stream(const vuro_index *i);

// Sums after the last Block of a Stream (0 for a Stream without Blocks).
vuro_vli stream_uncompressed_end(const stream_node *s) {
    const record_group *g = as_group(s->groups.rightmost);
    return g == nullptr ? 0 : group_records(g)[g->last].cum_uncompressed;
}

vuro_vli stream_compressed_end(const stream_node *s) {
    const record_group *g = as_group(s->groups.rightmost);
    // The last sum is unrounded, so the padding of the last Block is added here. The result is
    // also the point where the next Block would start.
    return g == nullptr ? 0 : vli_ceil4(group_records(g)[g->last].cum_unpadded);
}

} // namespace

struct vuro_index_s {
    node_tree streams;
    // Coordinate of the start of the file. Public offsets are differences from it, so
    // concatenation can put Streams in front by lowering the origin without touching the nodes
    // already present.
    vuro_vli uncompressed_origin;
    vuro_vli compressed_origin;
    vuro_vli block_number_origin;
    vuro_vli uncompressed_size;
    vuro_vli total_size;
    vuro_vli record_count;
    vuro_vli list_size;
    // Number of record slots for the next group to be allocated. vuro_index_append puts it back to
    // the default once it has been used.
    size_t group_alloc;
    // Check types of the Streams before the last one. The last Stream's flags can still change, so
    // vuro_index_checks adds its type on demand.
    uint32_t checks_mask;
};

namespace {

stream_node *last_stream(const vuro_index *i) {
    return as_stream(i->streams.rightmost);
}

// Size of the file from the start of the first Stream to the end of s (and its padding) if s
// held compressed_end bytes of Blocks, record_count records and list_size bytes of list;
// VURO_VLI_UNKNOWN when that exceeds VURO_VLI_MAX.
vuro_vli file_size_with(const vuro_index *i, const stream_node *s, vuro_vli compressed_end,
                        vuro_vli record_count, vuro_vli list_size) {
    // Appends and padding keep offset + padding + Blocks within VURO_VLI_MAX plus a small
    // margin, so none of these sums wraps.
    const vuro_vli size = (s->node.compressed_base - i->compressed_origin) +
                          XZ_STREAM_HEADER_FOOTER_SIZE + s->stream_padding + compressed_end;
    // Testing before the Index field is added means the second sum starts from a bounded value.
    if (size > VURO_VLI_MAX) return VURO_VLI_UNKNOWN;
    const vuro_vli with_index = size + index_field_size(record_count, list_size);
    return with_index > VURO_VLI_MAX ? VURO_VLI_UNKNOWN : with_index;
}

} // namespace

// ---- Construction and destruction -----------------------------------------------------------

extern "C" VURO_API vuro_index *vuro_index_init(const vuro_allocator *allocator) {
    auto *i = static_cast<vuro_index *>(coder_alloc(sizeof(vuro_index), allocator));
    if (i == nullptr) return nullptr;
    // An Index has one Stream from the start, even without Blocks. last_stream and the functions
    // built on it dereference the result without a null test because of this.
    stream_node *s = stream_new(INDEX_ORIGIN, INDEX_ORIGIN, 0, INDEX_ORIGIN, allocator);
    if (s == nullptr) {
        coder_free(i, allocator);
        return nullptr;
    }
    tree_init(&i->streams);
    i->uncompressed_origin = INDEX_ORIGIN;
    i->compressed_origin = INDEX_ORIGIN;
    i->block_number_origin = INDEX_ORIGIN;
    i->uncompressed_size = 0;
    i->total_size = 0;
    i->record_count = 0;
    i->list_size = 0;
    i->group_alloc = INDEX_GROUP_SIZE;
    i->checks_mask = 0;
    tree_append(&i->streams, &s->node, false);
    return i;
}

extern "C" VURO_API void vuro_index_end(vuro_index *i, const vuro_allocator *allocator) {
    if (i == nullptr) return;
    tree_free(i->streams.root, allocator, true);
    coder_free(i, allocator);
}

// ---- Sizes ----------------------------------------------------------------------------------

extern "C" VURO_API uint64_t vuro_index_memusage(vuro_vli streams, vuro_vli blocks) {
    constexpr uint64_t limit = UINT64_MAX - INDEX_MEM_BASE;
    // Zero Streams is refused since an Index has at least one. UINT64_MAX doubles as the answer
    // for bad arguments and for an estimate that does not fit.
    if (streams == 0 || streams > UINT32_MAX || blocks > VURO_VLI_MAX) return UINT64_MAX;
    // Rounded up, so a single Block is charged a whole group: one Stream with one Block comes to
    // 136 + 296 + 8288 = 8720 bytes.
    const uint64_t groups = (blocks + INDEX_GROUP_SIZE - 1) / INDEX_GROUP_SIZE;
    const uint64_t streams_mem = streams * INDEX_MEM_STREAM;
    if (streams_mem > limit || groups > limit / INDEX_MEM_GROUP ||
        limit - streams_mem < groups * INDEX_MEM_GROUP)
        return UINT64_MAX;
    return INDEX_MEM_BASE + streams_mem + groups * INDEX_MEM_GROUP;
}

extern "C" VURO_API uint64_t vuro_index_memused(const vuro_index *i) {
    if (i == nullptr) return UINT64_MAX;
    return vuro_index_memusage(i->streams.count, i->record_count);
}

extern "C" VURO_API vuro_vli vuro_index_stream_count(const vuro_index *i) {
    return i == nullptr ? 0 : i->streams.count;
}

extern "C" VURO_API vuro_vli vuro_index_block_count(const vuro_index *i) {
    return i == nullptr ? 0 : i->record_count;
}

extern "C" VURO_API vuro_vli vuro_index_size(const vuro_index *i) {
    return i == nullptr ? 0 : index_field_size(i->record_count, i->list_size);
}

extern "C" VURO_API vuro_vli vuro_index_stream_size(const vuro_index *i) {
    if (i == nullptr) return 0;
    return index_stream_size(i->total_size, i->record_count, i->list_size);
}

extern "C" VURO_API vuro_vli vuro_index_total_size(const vuro_index *i) {
    return i == nullptr ? 0 : i->total_size;
}

extern "C" VURO_API vuro_vli vuro_index_uncompressed_size(const vuro_index *i) {
    return i == nullptr ? 0 : i->uncompressed_size;
}

extern "C" VURO_API vuro_vli vuro_index_file_size(const vuro_index *i) {
    if (i == nullptr) return VURO_VLI_UNKNOWN;
    // Looking at the last Stream is enough, because its compressed base already includes the full
    // size and padding of the Streams before it.
    const stream_node *s = last_stream(i);
    return file_size_with(i, s, stream_compressed_end(s), s->record_count, s->list_size);
}

uint32_t index_field_padding(const vuro_index *i) {
    // The indicator byte and the CRC32 of the Index field add 5 bytes, and -5 is 3 modulo 4. With
    // one record and a 5-byte list the result is (3 - 6) & 3 = 1, which brings 11 bytes up to 12.
    // The unsigned conversion keeps the low two bits right when the difference is negative.
    return static_cast<uint32_t>(3 - (i->list_size + vuro_vli_size(i->record_count))) & 3;
}

void index_group_hint(vuro_index *i, vuro_vli records) {
    // A count above the limit is ignored silently and the earlier setting stays; zero restores the
    // default. The hint influences just the next group.
    if (i == nullptr || records > INDEX_GROUP_RECORDS_MAX) return;
    i->group_alloc = records == 0 ? INDEX_GROUP_SIZE : static_cast<size_t>(records);
}

// ---- Stream flags, padding and checks -------------------------------------------------------

extern "C" VURO_API vuro_ret vuro_index_stream_flags(vuro_index *i,
                                                     const vuro_stream_flags *stream_flags) {
    if (i == nullptr || stream_flags == nullptr) return VURO_PROG_ERROR;
    // Comparing the flags with themselves runs all of their validity checks.
    const vuro_ret ret = vuro_stream_flags_compare(stream_flags, stream_flags);
    if (ret != VURO_OK) return ret;
    // Only the last Stream can be changed. Once another Index has been appended, the flags of the
    // earlier Streams are out of reach here, so set them before concatenating.
    last_stream(i)->stream_flags = *stream_flags;
    return VURO_OK;
}

extern "C" VURO_API vuro_ret vuro_index_stream_padding(vuro_index *i, vuro_vli stream_padding) {
    if (i == nullptr || stream_padding > VURO_VLI_MAX || (stream_padding & 3) != 0)
        return VURO_PROG_ERROR;
    stream_node *s = last_stream(i);
    const vuro_vli old_padding = s->stream_padding;
    // vuro_index_file_size counts the current padding, so it is cleared first to make the new
    // value replace the old one instead of adding to it. The failure path has to put it back.
    s->stream_padding = 0;
    const vuro_vli file_size = vuro_index_file_size(i);
    if (file_size == VURO_VLI_UNKNOWN || file_size + stream_padding > VURO_VLI_MAX) {
        s->stream_padding = old_padding;
        return VURO_DATA_ERROR;
    }
    s->stream_padding = stream_padding;
    return VURO_OK;
}

extern "C" VURO_API uint32_t vuro_index_checks(const vuro_index *i) {
    if (i == nullptr) return 0;
    uint32_t checks = i->checks_mask;
    const stream_node *s = last_stream(i);
    if (s->stream_flags.version != STREAM_FLAGS_UNSET_VERSION)
        checks |= uint32_t(1) << s->stream_flags.check;
    return checks;
}

// ---- Appending ------------------------------------------------------------------------------

extern "C" VURO_API vuro_ret vuro_index_append(vuro_index *i, const vuro_allocator *allocator,
                                               vuro_vli unpadded_size, vuro_vli uncompressed_size) {
    if (i == nullptr || uncompressed_size > VURO_VLI_MAX || !unpadded_size_is_valid(unpadded_size))
        return VURO_PROG_ERROR;

    stream_node *s = last_stream(i);
    auto *g = as_group(s->groups.rightmost);
    // Both ends are read through g->last, so they must be taken before it is advanced; afterwards
    // they would come from a slot that is not yet filled.
    const vuro_vli u0 = stream_uncompressed_end(s);
    const vuro_vli c0 = stream_compressed_end(s);
    const uint32_t list_add = vuro_vli_size(unpadded_size) + vuro_vli_size(uncompressed_size);

    // Each operand is at most VURO_VLI_MAX, so the sums cannot wrap.
    if (u0 + uncompressed_size > VURO_VLI_MAX || c0 + unpadded_size > UNPADDED_SIZE_MAX)
        return VURO_DATA_ERROR;
    // This limit concerns the file with the last Stream's own Index field, hence the Stream's
    // counters. The next check uses the totals, because the whole Index must also fit in a single
    // Index field.
    if (file_size_with(i, s, vli_ceil4(c0 + unpadded_size), s->record_count + 1,
                       s->list_size + list_add) == VURO_VLI_UNKNOWN)
        return VURO_DATA_ERROR;
    if (index_field_size(i->record_count + 1, i->list_size + list_add) > VURO_BACKWARD_SIZE_MAX)
        return VURO_DATA_ERROR;

    // The next free slot is last + 1. When it does not exist, or the Stream has no group yet, a
    // new group is opened.
    if (g != nullptr && g->last + 1 < g->allocated) {
        ++g->last;
    } else {
        g = group_new(i->group_alloc, allocator);
        // Nothing has been modified up to this point, so a failed allocation leaves the Index as
        // it was.
        if (g == nullptr) return VURO_MEM_ERROR;
        g->allocated = i->group_alloc;
        g->last = 0;
        // The bases repeat the sums reached before this group. They serve as the search key and as
        // the starting point of record 0, which has no previous record to subtract.
        g->node.uncompressed_base = u0;
        g->node.compressed_base = c0;
        g->number_base = s->record_count + 1;
        i->group_alloc = INDEX_GROUP_SIZE;
        tree_append(&s->groups, &g->node, true);
    }

    index_record *r = group_records(g) + g->last;
    r->cum_uncompressed = u0 + uncompressed_size;
    r->cum_unpadded = c0 + unpadded_size;

    ++s->record_count;
    s->list_size += list_add;
    i->uncompressed_size += uncompressed_size;
    // Rounding each Block separately matches the layout, where every Block is padded to a multiple
    // of four before the next one.
    i->total_size += vli_ceil4(unpadded_size);
    ++i->record_count;
    i->list_size += list_add;
    return VURO_OK;
}

// ---- Concatenation and duplication ----------------------------------------------------------

namespace {

struct cat_shift {
    node_tree *dest_tree;
    vuro_vli uncompressed;
    vuro_vli compressed;
    vuro_vli block_number;
    uint32_t number;
};

// Moves a subtree of Stream nodes, last Stream first, to the left end of another tree while
// rewriting their keys into the new coordinates. Recursion depth is that of a balanced tree.
void cat_move_streams(tree_node *node, const cat_shift *shift) {
    if (node == nullptr) return;
    // tree_append clears both links of the node, so the children must be saved first.
    tree_node *left = node->left;
    tree_node *right = node->right;
    // Each node is put at the far left, so the last Stream must move first. Streams 1, 2, 3
    // arriving before 4 are inserted as 3, 2, 1.
    cat_move_streams(right, shift);

    stream_node *s = as_stream(node);
    s->node.uncompressed_base -= shift->uncompressed;
    s->node.compressed_base -= shift->compressed;
    s->block_number_base -= shift->block_number;
    s->number += shift->number;
    tree_append(shift->dest_tree, node, false);

    cat_move_streams(left, shift);
}

// Replaces the last group of s by a copy without unused slots.
vuro_ret trim_last_group(stream_node *s, const vuro_allocator *allocator) {
    record_group *old = as_group(s->groups.rightmost);
    // Nothing to do for a Stream without Blocks or when every slot is in use.
    if (old == nullptr || old->last + 1 >= old->allocated) return VURO_OK;

    const size_t records = old->last + 1;
    record_group *g = group_new(records, allocator);
    if (g == nullptr) return VURO_MEM_ERROR;
    // The header is copied along with the records, tree links included, so the copy already points
    // at its neighbours. What remains is to redirect the pointers that lead to the old group.
    std::memcpy(g, old, sizeof(record_group) + records * sizeof(index_record));
    g->allocated = records;

    // The rightmost node can only be a right child, so no test of the side is needed.
    if (g->node.parent != nullptr) g->node.parent->right = &g->node;
    if (g->node.left != nullptr) g->node.left->parent = &g->node;
    if (s->groups.root == &old->node) s->groups.root = &g->node;
    if (s->groups.leftmost == &old->node) s->groups.leftmost = &g->node;
    s->groups.rightmost = &g->node;

    coder_free(old, allocator);
    return VURO_OK;
}

} // namespace

extern "C" VURO_API vuro_ret vuro_index_cat(vuro_index *dest, vuro_index *src,
                                            const vuro_allocator *allocator) {
    // An Index cannot be appended to itself, as its nodes would be moved within the tree being
    // walked.
    if (dest == nullptr || src == nullptr || dest == src) return VURO_PROG_ERROR;

    const vuro_vli dest_file_size = vuro_index_file_size(dest);
    const vuro_vli src_file_size = vuro_index_file_size(src);
    if (vuro_vli(dest->streams.count) + src->streams.count > UINT32_MAX ||
        dest_file_size == VURO_VLI_UNKNOWN || src_file_size == VURO_VLI_UNKNOWN ||
        dest_file_size + src_file_size > VURO_VLI_MAX ||
        dest->uncompressed_size + src->uncompressed_size > VURO_VLI_MAX)
        return VURO_DATA_ERROR;
    // The combined Streams must still be expressible as one Index field. Both unpadded sizes are
    // added before rounding, so the fixed parts are counted twice and the test is slightly strict.
    if (vli_ceil4(index_size_unpadded(dest->record_count, dest->list_size) +
                  index_size_unpadded(src->record_count, src->list_size)) > VURO_BACKWARD_SIZE_MAX)
        return VURO_DATA_ERROR;

    // After the concatenation this Stream is no longer the last and receives no more Blocks, so
    // its spare slots would be wasted. It is the one step past the checks that can fail, and it
    // comes before any Stream moves, so on error both Indexes stay usable and the caller still
    // owns src.
    const vuro_ret ret = trim_last_group(last_stream(dest), allocator);
    if (ret != VURO_OK) return ret;

    // Must read dest while its last Stream is still known as such, since that Stream's check type
    // is not in dest's own mask.
    src->checks_mask |= vuro_index_checks(dest);

    // Makes room in front of src. With both origins at M, 1000 bytes in dest and 500 in src, the
    // origin drops to M - 1000, src's first Stream stays at M and now has offset 1000, and dest's
    // nodes are shifted down by 1000.
    src->uncompressed_origin -= dest->uncompressed_size;
    src->compressed_origin -= dest_file_size;
    src->block_number_origin -= dest->record_count;

    // The Stream count is captured before the move because tree_append raises it with each node.
    // The differences may wrap, but unsigned subtraction in cat_move_streams still lands on the
    // right coordinates.
    const cat_shift shift = {
        &src->streams,
        dest->uncompressed_origin - src->uncompressed_origin,
        dest->compressed_origin - src->compressed_origin,
        dest->block_number_origin - src->block_number_origin,
        src->streams.count,
    };
    cat_move_streams(dest->streams.root, &shift);

    src->uncompressed_size += dest->uncompressed_size;
    src->total_size += dest->total_size;
    src->record_count += dest->record_count;
    src->list_size += dest->list_size;

    *dest = *src;
    // Only the struct is released: all Streams and groups now belong to dest. The pointer src is
    // invalid after success.
    coder_free(src, allocator);
    return VURO_OK;
}

extern "C" VURO_API vuro_index *vuro_index_dup(const vuro_index *src,
                                               const vuro_allocator *allocator) {
    if (src == nullptr) return nullptr;
    auto *i = static_cast<vuro_index *>(coder_alloc(sizeof(vuro_index), allocator));
    if (i == nullptr) return nullptr;
    *i = *src;
    // The struct copy brought along src's tree pointers. They must be dropped before any failure
    // path, or vuro_index_end would free the source's Streams.
    tree_init(&i->streams);
    i->group_alloc = INDEX_GROUP_SIZE;

    // Goes from the last Stream to the first and prepends each copy, which reproduces the order.
    // Coordinates and numbers are copied as they are, since the origins are the same.
    for (const tree_node *n = src->streams.rightmost; n != nullptr;) {
        const stream_node *from = as_stream(n);
        stream_node *to = nullptr;
        if (from->record_count <= INDEX_GROUP_RECORDS_MAX)
            to = stream_new(from->node.uncompressed_base, from->node.compressed_base, from->number,
                            from->block_number_base, allocator);
        if (to == nullptr) {
            vuro_index_end(i, allocator);
            return nullptr;
        }
        to->record_count = from->record_count;
        to->list_size = from->list_size;
        to->stream_flags = from->stream_flags;
        to->stream_padding = from->stream_padding;
        // Insert first so that a failure below frees the node with the Index.
        tree_append(&i->streams, &to->node, false);

        if (from->record_count > 0) {
            const auto count = static_cast<size_t>(from->record_count);
            record_group *g = group_new(count, allocator);
            if (g == nullptr) {
                vuro_index_end(i, allocator);
                return nullptr;
            }
            g->node.uncompressed_base = 0;
            g->node.compressed_base = 0;
            g->number_base = 1;
            g->allocated = count;
            // The group is exactly full, so a later append to the copy opens a new group.
            g->last = count - 1;
            // Packing every record into one group makes locating a single binary search.
            index_record *out = group_records(g);
            // Records hold sums relative to the Stream, not to their group, so they can be joined
            // without adjusting them.
            for (const tree_node *gn = from->groups.leftmost; gn != nullptr; gn = tree_next(gn)) {
                const record_group *fg = as_group(gn);
                std::memcpy(out, group_records(fg), (fg->last + 1) * sizeof(index_record));
                out += fg->last + 1;
            }
            tree_append(&to->groups, &g->node, true);
        }

        // Predecessor of n: the mirror image of tree_next.
        if (n->left != nullptr) {
            n = n->left;
            while (n->right != nullptr)
                n = n->right;
        } else {
            while (n->parent != nullptr && n->parent->left == n)
                n = n->parent;
            n = n->parent;
        }
    }
    return i;
}

// ---- Iterator -------------------------------------------------------------------------------

namespace {

inline const vuro_index *iter_index(const vuro_index_iter *iter) {
    return static_cast<const vuro_index *>(iter->internal[ITER_INDEX].p);
}

// Fills the public fields from a position and records how to find the group again.
void iter_set_info(vuro_index_iter *iter, const stream_node *s, const record_group *g,
                   size_t record) {
    const vuro_index *i = iter_index(iter);

    iter->internal[ITER_STREAM].p = s;
    iter->internal[ITER_RECORD].s = record;
    // The last group of the last Stream may be replaced by a trimmed copy when this Index
    // becomes the destination of a concatenation, so it is never stored directly.
    if (g == nullptr) {
        iter->internal[ITER_GROUP].p = nullptr;
        iter->internal[ITER_METHOD].s = ITER_METHOD_LEFTMOST;
    } else if (&s->node != i->streams.rightmost || &g->node != s->groups.rightmost) {
        iter->internal[ITER_GROUP].p = g;
        iter->internal[ITER_METHOD].s = ITER_METHOD_NORMAL;
    } else if (&g->node != s->groups.leftmost) {
        // The last group was appended at the right and is a leaf, so it directly follows its
        // parent in order. Stepping on from the parent finds it again, even after it was replaced
        // by a trimmed copy or later appends rotated the tree.
        iter->internal[ITER_GROUP].p = g->node.parent;
        iter->internal[ITER_METHOD].s = ITER_METHOD_NEXT;
    } else {
        iter->internal[ITER_GROUP].p = nullptr;
        iter->internal[ITER_METHOD].s = ITER_METHOD_LEFTMOST;
    }

    // The stored number counts from the end, so this gives one-based numbers from the front: in
    // three Streams the first has 2 and becomes 3 - 2 = 1.
    iter->stream.number = i->streams.count - s->number;
    iter->stream.block_count = s->record_count;
    iter->stream.compressed_offset = s->node.compressed_base - i->compressed_origin;
    iter->stream.uncompressed_offset = s->node.uncompressed_base - i->uncompressed_origin;
    // Points into the Stream node itself, so it is usable only as long as that node exists.
    iter->stream.flags =
        s->stream_flags.version == STREAM_FLAGS_UNSET_VERSION ? nullptr : &s->stream_flags;
    iter->stream.padding = s->stream_padding;
    iter->stream.compressed_size = XZ_STREAM_HEADER_FOOTER_SIZE +
                                   index_field_size(s->record_count, s->list_size) +
                                   stream_compressed_end(s);
    iter->stream.uncompressed_size = stream_uncompressed_end(s);

    // For a Stream without Blocks the block fields are left untouched and carry no information
    // about this position.
    if (g == nullptr) return;

    const index_record *r = group_records(g);
    iter->block.number_in_stream = g->number_base + record;
    iter->block.number_in_file =
        iter->block.number_in_stream + (s->block_number_base - i->block_number_origin);

    // Start of the Block: the previous sum rounded up to four, or the group's base, which was
    // stored already rounded.
    const vuro_vli c =
        record == 0 ? g->node.compressed_base : vli_ceil4(r[record - 1].cum_unpadded);
    const vuro_vli u = record == 0 ? g->node.uncompressed_base : r[record - 1].cum_uncompressed;
    iter->block.uncompressed_size = r[record].cum_uncompressed - u;
    iter->block.unpadded_size = r[record].cum_unpadded - c;
    iter->block.total_size = vli_ceil4(iter->block.unpadded_size);
    // The sums count Blocks only, so the Stream Header in front of the first Block is added for an
    // offset within the Stream.
    iter->block.compressed_stream_offset = c + VURO_STREAM_HEADER_SIZE;
    iter->block.uncompressed_stream_offset = u;
    iter->block.compressed_file_offset =
        iter->block.compressed_stream_offset + iter->stream.compressed_offset;
    iter->block.uncompressed_file_offset = u + iter->stream.uncompressed_offset;
}

bool record_is_empty(const record_group *g, size_t record) {
    const index_record *r = group_records(g);
    const vuro_vli start = record == 0 ? g->node.uncompressed_base : r[record - 1].cum_uncompressed;
    return start == r[record].cum_uncompressed;
}

// Next Stream after s, skipping Streams without Blocks when skip_empty is set.
const stream_node *next_stream(const stream_node *s, bool skip_empty) {
    do {
        const tree_node *n = tree_next(&s->node);
        if (n == nullptr) return nullptr;
        s = as_stream(n);
    } while (skip_empty && s->groups.leftmost == nullptr);
    return s;
}

} // namespace

extern "C" VURO_API void vuro_index_iter_init(vuro_index_iter *iter, const vuro_index *i) {
    if (iter == nullptr) return;
    iter->internal[ITER_INDEX].p = i;
    vuro_index_iter_rewind(iter);
}

extern "C" VURO_API void vuro_index_iter_rewind(vuro_index_iter *iter) {
    if (iter == nullptr) return;
    // A null Stream means "before the first position"; vuro_index_iter_next tests this to start
    // over.
    iter->internal[ITER_STREAM].p = nullptr;
    iter->internal[ITER_GROUP].p = nullptr;
    iter->internal[ITER_RECORD].s = 0;
    iter->internal[ITER_METHOD].s = ITER_METHOD_NORMAL;
}

extern "C" VURO_API bool vuro_index_iter_next(vuro_index_iter *iter, vuro_index_iter_mode mode) {
    if (iter == nullptr || static_cast<uint32_t>(mode) > VURO_INDEX_ITER_NONEMPTY_BLOCK)
        return true;
    const vuro_index *i = iter_index(iter);
    if (i == nullptr) return true;

    const bool block_modes =
        mode == VURO_INDEX_ITER_BLOCK || mode == VURO_INDEX_ITER_NONEMPTY_BLOCK;
    const auto *s = static_cast<const stream_node *>(iter->internal[ITER_STREAM].p);
    const record_group *g = nullptr;
    size_t record = iter->internal[ITER_RECORD].s;

    // Stream mode leaves g null on purpose, so that the loop below goes straight to the next
    // Stream whatever Block was current.
    if (mode != VURO_INDEX_ITER_STREAM && s != nullptr) {
        switch (iter->internal[ITER_METHOD].s) {
        case ITER_METHOD_NORMAL:
            g = static_cast<const record_group *>(iter->internal[ITER_GROUP].p);
            break;
        case ITER_METHOD_NEXT:
            g = as_group(tree_next(static_cast<const tree_node *>(iter->internal[ITER_GROUP].p)));
            break;
        default:
            g = as_group(s->groups.leftmost);
            break;
        }
    }

    // On a fresh iterator the first position is itself the candidate, so the first pass must not
    // advance.
    bool fresh = s == nullptr;
    if (fresh) {
        s = as_stream(i->streams.leftmost);
        if (block_modes && s->groups.leftmost == nullptr) {
            s = next_stream(s, true);
            if (s == nullptr) return true;
        }
        g = as_group(s->groups.leftmost);
        record = 0;
    }

    for (;; fresh = false) {
        if (!fresh) {
            if (g != nullptr && record < g->last) {
                ++record;
            } else {
                record = 0;
                g = g == nullptr ? nullptr : as_group(tree_next(&g->node));
                if (g == nullptr) {
                    s = next_stream(s, block_modes);
                    // The iterator has not been written to yet, so reaching the end keeps its old
                    // position. A later call can continue from there if Blocks were appended
                    // meanwhile.
                    if (s == nullptr) return true;
                    g = as_group(s->groups.leftmost);
                }
            }
        }
        // record_is_empty needs a group; in this mode g is never null here because Streams without
        // Blocks were skipped.
        if (mode != VURO_INDEX_ITER_NONEMPTY_BLOCK || !record_is_empty(g, record)) break;
    }

    iter_set_info(iter, s, g, record);
    return false;
}

extern "C" VURO_API bool vuro_index_iter_locate(vuro_index_iter *iter, vuro_vli target) {
    if (iter == nullptr) return true;
    const vuro_index *i = iter_index(iter);
    // The bound also covers an Index without data, and guarantees that both tree searches below
    // find a node.
    if (i == nullptr || target >= i->uncompressed_size) return true;

    vuro_vli t = target + i->uncompressed_origin;
    const stream_node *s = as_stream(tree_locate(&i->streams, t));
    // Group keys are relative to their Stream, so the target is converted before the second
    // search.
    t -= s->node.uncompressed_base;
    const record_group *g = as_group(tree_locate(&s->groups, t));

    // First record that ends after the target; empty Blocks end where they start, so the
    // search passes over them.
    const index_record *r = group_records(g);
    // The wanted record is known to lie within left..right. With sums 100, 100, 250 and t = 100,
    // mid is 1, its sum is not above 100, and left becomes 2: the empty second Block is passed
    // over.
    size_t left = 0;
    size_t right = g->last;
    while (left < right) {
        const size_t mid = left + (right - left) / 2;
        if (r[mid].cum_uncompressed <= t)
            left = mid + 1;
        else
            right = mid;
    }

    iter_set_info(iter, s, g, left);
    return false;
}
